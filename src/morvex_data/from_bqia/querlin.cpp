// BQL identifier mapping, event-time helpers and the economic calendar split
// into yearly requests sent in one batch.
#include "morvex.hpp"

#include <datetime.h>

#include <climits>

namespace {

// module globals read at call time
mx::Id id_pd{"pd"}, id_dt{"dt"}, id_pytz{"pytz"}, id_re{"re"}, id_bql{"bql"}, id_bq{"bq"};
mx::Id id_invert_sign{"_invert_sign"}, id_convert_tz{"convert_tz"},
    id_round{"round_event_datetime"}, id_split{"_split_date_range"},
    id_on_error{"_on_request_error"};
// modules imported at call time
mx::Id id_functools{"functools"}, id_partial{"partial"}, id_operator{"operator"},
    id_contains{"contains"}, id_attrgetter{"attrgetter"};
// attributes and keywords
mx::Id id_data{"data"}, id_func{"func"}, id_range{"range"}, id_Request{"Request"},
    id_Service{"Service"}, id_execute{"execute"}, id_execute_many{"execute_many"},
    id_get{"get"}, id_df{"df"}, id_reset_index{"reset_index"}, id_rename{"rename"},
    id_second{"second"}, id_seconds{"seconds"}, id_minutes{"minutes"},
    id_timedelta{"timedelta"}, id_str{"str"}, id_lower{"lower"}, id_isin{"isin"},
    id_endswith{"endswith"}, id_isna{"isna"}, id_any{"any"}, id_map{"map"}, id_where{"where"},
    id_split_m{"split"}, id_findall{"findall"}, id_compile{"compile"}, id_to_datetime{"to_datetime"},
    id_tz_localize{"tz_localize"}, id_tz_convert{"tz_convert"}, id_timezone{"timezone"},
    id_FixedOffset{"FixedOffset"}, id_columns{"columns"}, id_unique{"unique"}, id_tz{"tz"},
    id_date{"date"}, id_time{"time"}, id_year{"year"}, id_tolist{"tolist"},
    id_astype{"astype"}, id_ID_BB_GLOBAL{"ID_BB_GLOBAL"}, id_px_last{"px_last"},
    id_dates{"dates"}, id_sort_values{"sort_values"}, id_by{"by"}, id_ascending{"ascending"},
    id_calendar{"calendar"}, id_subtype{"subtype"}, id_relevancy{"relevancy"}, id_view{"view"},
    id_in_{"in_"}, id_matches{"matches"}, id_preferences{"preferences"},
    id_on_request_error{"on_request_error"}, id_concat{"concat"}, id_axis{"axis"},
    id_dropna{"dropna"}, id_subset{"subset"}, id_format{"format"}, id_dtype{"dtype"},
    id_kind{"kind"};
// texts
mx::Id id_ID{"ID"}, id_DATE{"DATE"}, id_TIMEZONE{"TIMEZONE"},
    id_RELEASE{"RELEASE_DATE_TIME"}, id_event_datetime{"event_datetime"},
    id_event_date{"event_date"}, id_event_time{"event_time"},
    id_event_timezone{"event_timezone"}, id_ticker{"ticker"}, id_JPY{"JPY Curncy"},
    id_mixed{"mixed"}, id_bool{"bool"}, id_blank{" "}, id_BGN{".BGN"}, id_minus{"-"},
    id_plus{"+"}, id_O{"O"}, id_sign_pattern{R"(\-|\+)"}, id_part_pattern{R"(\-|\+|\:)"};

// seq[i] through the sequence protocol (a negative i counts from the end
// before the type sees it), unlike mx::item's plain subscript.
py::object seq_item(py::handle seq, Py_ssize_t i) {
    return mx::steal(PySequence_GetItem(seq.ptr(), i));
}

// int(v)
py::object host_int(py::handle v) { return mx::steal(PyNumber_Long(v.ptr())); }

// -o
py::object negative(py::handle o) { return mx::steal(PyNumber_Negative(o.ptr())); }

py::handle builtin(PyTypeObject &t) { return reinterpret_cast<PyObject *>(&t); }

// ------------------------------------------------------ economic calendar ----

MX_FUNCTION(_split_date_range, (bq, start, end),
            .arg("bq").arg("start").arg("end")
            .doc("function to split the input date range into sub-ranges\n    ")) {
    py::object dates = mx::call_method(mx::getattr(bq, id_func), id_range, start, end);
    py::object px = mx::call_method(mx::getattr(bq, id_data), id_px_last, mx::kw(id_dates, dates));
    py::object request = mx::call_method(c.global(id_bql), id_Request, id_JPY, px);
    py::object df =
        mx::call_method(mx::item(mx::call_method(bq, id_execute, request), 0), id_df);
    // pandas deprecates `inplace`; the sorted frame replaces BQL's own.
    df = mx::call_method(df, id_sort_values, mx::kw(id_by, id_DATE),
                         mx::kw(id_ascending, Py_True));
    py::object values = mx::call_method(df[id_DATE.h()], id_tolist);
    py::object first = seq_item(values, 0);
    const Py_ssize_t nvalues = mx::len(values);
    py::object last = seq_item(values, nvalues - 1);
    py::object start_year = mx::getattr(first, id_year), end_year = mx::getattr(last, id_year);
    int later = PyObject_RichCompareBool(end_year.ptr(), start_year.ptr(), Py_GT);
    if (later < 0) throw py::error_already_set();
    if (!later) {
        py::list one;
        one.append(end_year);
        return one;
    }
    py::object years =
        mx::call(builtin(PyRange_Type), start_year, mx::add(end_year, py::int_(1)));
    return mx::steal(PySequence_List(years.ptr()));
}

MX_FUNCTION(_on_request_error, (), .varargs("args")) { return py::none(); }

// --------------------------------------------------------- time helpers ----

MX_FUNCTION(_invert_sign, (sign), .arg("sign")) {
    if (mx::equal(sign, id_minus)) return mx::borrow(id_plus.get());
    if (mx::equal(sign, id_plus)) return mx::borrow(id_minus.get());
    return py::none();
}

// re.findall and re.split as the module found them, and the two patterns
// compiled: while `re` still hands out those functions, their call is the
// compiled pattern's method, without the trip through re's cache in Python.
mx::Own re_findall, re_split;
PyObject *sign_pattern = nullptr, *part_pattern = nullptr;  // held for the process

py::object find_signs(py::handle re, py::handle text) {
    py::object findall = mx::getattr(re, id_findall);
    if (re_findall.held_by(findall)) return mx::call_method(sign_pattern, id_findall, text);
    return mx::call(findall, id_sign_pattern, text);
}

py::object split_parts(py::handle re, py::handle text) {
    py::object split = mx::getattr(re, id_split_m);
    if (re_split.held_by(split)) return mx::call_method(part_pattern, id_split_m, text);
    return mx::call(split, id_part_pattern, text);
}

MX_FUNCTION(convert_tz, (custom_timezone),
            .arg("custom_timezone")
            .doc("convert the eco calendar output timezone (i.e. GMT+08:00)\n"
                 "to the pytz timezone obj (i.e. Etc/GMT-8)")) {
    py::object re = c.global(id_re);
    py::object sign = seq_item(find_signs(re, custom_timezone), 0);
    py::object inverted = mx::call(c.global(id_invert_sign), sign);
    py::object parts = split_parts(re, custom_timezone);
    py::object hours = host_int(seq_item(parts, 1));

    // An offset with minutes has no Etc/GMT zone: keep all of it as a fixed
    // offset rather than shift every event by the dropped minutes.
    const Py_ssize_t nparts = mx::len(parts);
    if (nparts > 2) {
        py::object minutes;
        try {
            minutes = host_int(seq_item(parts, 2));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        if (minutes && mx::truth(minutes)) {
            py::object total = mx::add(hours * py::int_(60), minutes);
            if (mx::equal(sign, id_minus)) total = negative(total);
            return mx::call_method(c.global(id_pytz), id_FixedOffset, total);
        }
    }
    py::object name =
        mx::steal(PyUnicode_FromFormat("Etc/GMT%S%S", inverted.ptr(), hours.ptr()));
    return mx::call_method(c.global(id_pytz), id_timezone, name);
}

MX_FUNCTION(round_event_datetime, (datetime_obj, round_down),
            .arg("datetime_obj")
            .opt("round_down", py::bool_(true))
            .doc("function to round event_datetime to minutes\n    ")) {
    // a plain datetime's `second` is its own field
    py::object sec = PyDateTime_CheckExact(datetime_obj.ptr())
                         ? mx::steal(PyLong_FromLong(PyDateTime_DATE_GET_SECOND(datetime_obj.ptr())))
                         : mx::getattr(datetime_obj, id_second);
    int positive = PyObject_RichCompareBool(sec.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (!positive) return mx::borrow(datetime_obj.ptr());
    py::object timedelta = mx::getattr(c.global(id_dt), id_timedelta);
    const bool down = mx::truth(round_down);
    // timedelta(seconds=-s[, minutes=1]) of a small int, made without the
    // keyword call while `dt.timedelta` is the type itself
    if (timedelta.ptr() == reinterpret_cast<PyObject *>(PyDateTimeAPI->DeltaType) &&
        PyLong_CheckExact(sec.ptr())) {
        int overflow = 0;
        const long s = PyLong_AsLongAndOverflow(sec.ptr(), &overflow);
        if (!overflow && s < INT_MAX - 60) {
            const int back = down ? -static_cast<int>(s) : 60 - static_cast<int>(s);
            return mx::add(datetime_obj, mx::steal(PyDelta_FromDSU(0, back, 0)));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object back = negative(sec);
    py::object delta = down ? mx::call(timedelta, mx::kw(id_seconds, back))
                            : mx::call(timedelta, mx::kw(id_seconds, back),
                                       mx::kw(id_minutes, py::int_(1)));
    return mx::add(datetime_obj, delta);
}

// Release times as zone-aware times of the event zone.  Naive times are
// read in the calendar's offset; times that carry a zone are converted.
py::object release_times(py::handle pd, py::handle column, py::handle calendar_tz,
                         py::handle event_tz) {
    py::object parsed = mx::call_method(pd, id_to_datetime, column, mx::kw(id_format, id_mixed));
    py::object local = mx::call_method(mx::getattr(parsed, id_dt), id_tz_localize, calendar_tz);
    return mx::call_method(mx::getattr(local, id_dt), id_tz_convert, event_tz);
}

// One release time that carries its own zone, for columns whose values do
// not share one zone and so have no vectorised conversion.
PyObject *convert_each = nullptr;

MX_CALLABLE(_convert_release_time, (calendar_tz, event_tz, value),
            .arg("calendar_tz").arg("event_tz").arg("value")) {
    py::object stamp = mx::call_method(c.global(id_pd), id_to_datetime, value);
    return mx::call_method(mx::call_method(stamp, id_tz_convert, calendar_tz), id_tz_convert,
                           event_tz);
}

py::object each_release_time(mx::Call &c, py::handle column, py::handle calendar_tz,
                             py::handle event_tz) {
    py::object partial = mx::import_from(id_functools, id_partial, c.globals);
    return mx::call_method(column, id_map,
                           mx::call(partial, convert_each, calendar_tz, event_tz));
}

py::object aware_release_times(mx::Call &c, py::handle pd, py::handle column,
                               py::handle calendar_tz, py::handle event_tz) {
    try {
        py::object parsed =
            mx::call_method(pd, id_to_datetime, column, mx::kw(id_format, id_mixed));
        py::object local = mx::call_method(mx::getattr(parsed, id_dt), id_tz_convert, calendar_tz);
        return mx::call_method(mx::getattr(local, id_dt), id_tz_convert, event_tz);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return each_release_time(c, column, calendar_tz, event_tz);
}

// A release time of None where to_datetime(None) is None (pandas 2): value by
// value it has neither tz_localize nor tz_convert, so both ways fail on it,
// while the column-wide parse would make it NaT.
bool none_left_unparsed(py::handle pd, py::handle column) {
    if (!mx::equal(mx::getattr(mx::getattr(column, id_dtype), id_kind), id_O)) return false;
    bool none = false;
    for (py::handle v : mx::call_method(column, id_tolist))
        if (v.is_none()) {
            none = true;
            break;
        }
    return none && mx::call_method(pd, id_to_datetime, py::none()).is_none();
}

MX_FUNCTION(get_eco_calendar_data,
            (bq, universe, start, end, tickers, subtype, relevancy, view, event_timezone,
             verbose),
            .arg("bq").arg("universe").arg("start").arg("end")
            .opt("tickers", py::none())
            .opt("subtype", py::str("all"))
            .opt("relevancy", py::str("medium"))
            .opt("view", py::str("extended"))
            .opt("event_timezone", py::none())
            .opt("verbose", py::bool_(false))
            .doc("funciton to request eco calendar for a long range\n"
                 "\n"
                 "Params:\n"
                 "----------------\n"
                 "bq:\n"
                 "    bql service\n"
                 "    \n"
                 "universe:\n"
                 "    bql universe \n"
                 "    \n"
                 "start, end: str\n"
                 "    start date, end date in yyyy-mm-dd format\n"
                 "    \n"
                 "tickers: list\n"
                 "    list of eco tickers to match. default to None.\n"
                 "    \n"
                 "subtype, relevancy, view: str\n"
                 "    BQL eco calendar parameters\n"
                 "    \n"
                 "event_timezone: str\n"
                 "    pytz timeonze. Convert the RELEASE_DATE_TIME to specified timezone by "
                 "adding additional columns including: event_datetime, event_date, event_time, "
                 "event_timezone. default to None. \n"
                 "    ")) {
    const bool talk = mx::truth(verbose);

    if (talk) mx::print(py::str("Splitting the date range ..."));
    py::object years = mx::call(c.global(id_split), bq, start, end);

    py::list requests;
    for (py::handle year : years) {
        py::str y = py::str(year);
        if (talk) mx::print(mx::add(py::str("getting data for year "), y));
        py::object dates = mx::call_method(mx::getattr(bq, id_func), id_range,
                                           mx::add(y, py::str("-01-01")),
                                           mx::add(y, py::str("-12-31")));
        py::object cal = mx::call_method(mx::getattr(bq, id_data), id_calendar,
                                         mx::kw(id_dates, dates), mx::kw(id_subtype, subtype),
                                         mx::kw(id_relevancy, relevancy), mx::kw(id_view, view));
        if (!tickers.is_none()) {
            py::object condition = mx::call_method(cal[id_ticker.h()], id_in_, tickers);
            cal = mx::call_method(cal, id_matches, condition);
        }
        py::dict outputs;
        outputs["Calendar"] = cal;
        py::dict preferences;
        preferences["addcols"] = mx::text_list({"surprise", "subtype"});
        requests.append(mx::call_method(c.global(id_bql), id_Request, universe, outputs,
                                        mx::kw(id_preferences, preferences)));
    }

    py::object answers = mx::call_method(bq, id_execute_many, requests,
                                         mx::kw(id_on_request_error, c.global(id_on_error)));
    // Every answer is in hand before the first is read: a lazy batch runs
    // all its requests before any entry is taken.
    py::object received = mx::steal(PySequence_List(answers.ptr()));
    py::list frames;
    for (py::handle answer : received) frames.append(mx::call_method(mx::item(answer, 0), id_df));
    py::object pd = c.global(id_pd);
    py::object df = mx::call_method(pd, id_concat, frames, mx::kw(id_axis, py::int_(0)));
    df = mx::call_method(df, id_dropna, mx::kw(id_subset, mx::text_list({"ACTUAL"})));
    if (event_timezone.is_none()) return df;

    if (!mx::contains(mx::getattr(df, id_columns), id_TIMEZONE))
        mx::raise(PyExc_Exception,
                  py::str("'TIMEZONE' column not found. Please set 'view' parameter to "
                          "'extended'."));
    py::object offset = seq_item(mx::call_method(df[id_TIMEZONE.h()], id_unique), 0);
    py::object calendar_tz = mx::call(c.global(id_convert_tz), offset);
    py::object event_tz = mx::call_method(c.global(id_pytz), id_timezone, event_timezone);

    py::handle column = id_event_datetime;
    py::object released = df[id_RELEASE.h()];
    bool each = false;
    try {
        each = none_left_unparsed(pd, released);
        if (!each) mx::setitem(df, column, release_times(pd, released, calendar_tz, event_tz));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        mx::setitem(df, column, aware_release_times(c, pd, released, calendar_tz, event_tz));
    }
    // the first way fails value by value on such a None: the second way's values
    if (each) mx::setitem(df, column, each_release_time(c, released, calendar_tz, event_tz));
    py::object when = mx::call_method(df[column], id_map, c.global(id_round));
    mx::setitem(df, column, when);
    mx::setitem(df, id_event_date.h(), mx::getattr(mx::getattr(when, id_dt), id_date));
    mx::setitem(df, id_event_time.h(), mx::getattr(mx::getattr(when, id_dt), id_time));
    py::object tz_of = mx::call(mx::import_from(id_operator, id_attrgetter, c.globals), id_tz);
    mx::setitem(df, id_event_timezone.h(), mx::call_method(when, id_map, tz_of));
    return df;
}

// -------------------------------------------------------- mapping frames ----

MX_FUNCTION(get_id_to_figi_mapping, (universe, figi_col_name, id_col_name, tickers_to_add_pcs),
            .arg("universe")
            .opt("figi_col_name", py::str("figi"))
            .opt("id_col_name", py::str("parsekey"))
            .opt("tickers_to_add_pcs", py::none())
            .doc("function to map input id to figi\n    ")) {
    py::object bql = c.global(id_bql);
    py::object bq = c.global(id_bq);

    py::dict outputs;
    outputs[figi_col_name] = mx::call_method(mx::getattr(bq, id_data), id_ID_BB_GLOBAL);
    py::object request = mx::call_method(bql, id_Request, universe, outputs);
    py::object result = mx::call_method(bq, id_execute, request);
    py::object df = mx::call_method(
        mx::call_method(mx::call_method(result, id_get, figi_col_name), id_df), id_reset_index);

    py::object ids = df[id_ID.h()];
    py::object figis = df[figi_col_name];
    py::object mask;
    py::handle pcs = tickers_to_add_pcs;
    if (pcs.is_none()) {
        // The last blank-separated token, lower-cased, is the yellow key.
        // Lower-casing never makes or removes a blank, so testing the
        // lower-cased whole text is the same test.
        py::object low;
        bool text_only = true;
        try {
            low = mx::call_method(mx::getattr(ids, id_str), id_lower);
            text_only = !mx::truth(mx::call_method(mx::call_method(low, id_isna), id_any));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            text_only = false;
        }
        if (!text_only) {
            // Fail on the first value that is not text, with the host's error.
            py::object values = mx::call_method(ids, id_tolist);
            for (py::handle v : values)
                if (!PyUnicode_Check(v.ptr())) mx::call_method(v, id_split_m, id_blank);
        }
        if (!low) {
            mask = mx::call_method(ids, id_isin, py::list());  // no rows at all
        } else {
            mask = mx::call_method(low, id_isin, mx::text_list({"curncy", "corp"})) |
                   mx::call_method(mx::getattr(low, id_str), id_endswith,
                                   mx::tuple_of({py::str(" curncy"), py::str(" corp")}));
        }
    } else {
        // Plain text members of a plain container: a hash lookup answers the
        // host's `in` exactly; anything else asks the container itself.
        bool plain = PyList_CheckExact(pcs.ptr()) || PyTuple_CheckExact(pcs.ptr()) ||
                     PyAnySet_CheckExact(pcs.ptr()) || PyDict_CheckExact(pcs.ptr());
        py::list members;
        if (plain) {
            for (py::handle v : pcs) {
                if (!PyUnicode_CheckExact(v.ptr())) {
                    plain = false;
                    break;
                }
                members.append(v);
            }
        }
        if (plain) {
            mask = mx::call_method(ids, id_isin, members);
        } else {
            py::object partial = mx::import_from(id_functools, id_partial, c.globals);
            py::object contains = mx::import_from(id_operator, id_contains, c.globals);
            mask = mx::call_method(mx::call_method(ids, id_map, mx::call(partial, contains, pcs)),
                                   id_astype, id_bool);
        }
    }
    // The rule's values are assigned as a list, so that pandas infers the
    // column from them as it infers the Series the row-wise apply builds.
    // Without rows the column stays as BQL gave it.
    py::object values;
    if (mx::truth(mx::call_method(mask, id_any))) {
        py::object chosen = figis[mask];
        py::object suffixed =
            mx::add(mx::call_method(chosen, id_map, builtin(PyUnicode_Type)), id_BGN);
        values = mx::call_method(mx::call_method(figis, id_where, ~mask, suffixed), id_tolist);
    } else {
        const Py_ssize_t nrows = mx::len(figis);
        if (nrows > 0) values = mx::call_method(figis, id_tolist);   // every FIGI as it was
    }
    if (values) mx::setitem(df, figi_col_name, values);

    py::dict names;
    names[id_ID.h()] = id_col_name;
    return mx::call_method(df, id_rename, mx::kw(id_columns, names));
}

MX_FUNCTION(get_figi_to_id_mapping, (universe, figi_col_name, id_col_name, id_data_item),
            .arg("universe")
            .opt("figi_col_name", py::str("figi"))
            .opt("id_col_name", py::str("short_name"))
            .opt("id_data_item", py::str("name"))
            .doc("function to map figi to parsekey\n    ")) {
    py::object bql = c.global(id_bql);
    py::object bq = c.global(id_bq);

    // the data item is named by the caller: no interned name to look it up by
    py::object make =
        mx::steal(PyObject_GetAttr(mx::getattr(bq, id_data).ptr(), id_data_item.ptr()));
    py::dict outputs;
    outputs[id_col_name] = mx::call(make);
    py::object request = mx::call_method(bql, id_Request, universe, outputs);
    py::object df = mx::call_method(
        mx::call_method(mx::call_method(mx::call_method(bq, id_execute, request), id_get,
                                        id_col_name),
                        id_df),
        id_reset_index);
    py::dict names;
    names[id_ID.h()] = figi_col_name;
    return mx::call_method(df, id_rename, mx::kw(id_columns, names));
}

}  // namespace

MX_MODULE(querlin, "BQL identifier mapping, event times and economic calendars.") {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("dt") = py::module_::import("datetime");
    m.attr("pytz") = py::module_::import("pytz");
    py::module_ re = py::module_::import("re");
    m.attr("re") = re;
    re_findall.set(mx::getattr(re, id_findall));
    re_split.set(mx::getattr(re, id_split_m));
    sign_pattern = mx::call_method(re, id_compile, id_sign_pattern).release().ptr();
    part_pattern = mx::call_method(re, id_compile, id_part_pattern).release().ptr();
    mx::bind_from(m, "typing", {"Union"});

    const bool show = mx::read_show_warnings(m, os);

    // any failure of the import, an interrupt included, leaves the module
    // without BQL
    mx::optional_import(
        [&] {
            py::object bql = py::module_::import("bql");
            m.attr("bql") = bql;
            m.attr("bq") = mx::call_method(bql, id_Service);
        },
        show, "[bqia] 'bql' is not installed.", PyExc_BaseException);

    convert_each = mx::callable(m, "_convert_release_time").release().ptr();
    mx::define_functions(m);
}
