// BQL identifier mapping, event-time helpers and the economic calendar split
// into yearly requests sent in one batch.
#include "morvex.hpp"

using namespace pybind11::literals;

namespace {

mx::Id id_pd{"pd"}, id_dt{"dt"}, id_pytz{"pytz"}, id_re{"re"}, id_bql{"bql"}, id_bq{"bq"};
mx::Id id_invert_sign{"_invert_sign"}, id_convert_tz{"convert_tz"},
    id_round{"round_event_datetime"}, id_split{"_split_date_range"},
    id_on_error{"_on_request_error"};
mx::Id id_data{"data"}, id_func{"func"}, id_range{"range"}, id_request{"Request"},
    id_execute{"execute"}, id_get{"get"}, id_df{"df"}, id_reset_index{"reset_index"},
    id_rename{"rename"}, id_second{"second"}, id_timedelta{"timedelta"}, id_str{"str"},
    id_lower{"lower"}, id_isin{"isin"}, id_endswith{"endswith"}, id_isna{"isna"},
    id_any{"any"}, id_map{"map"}, id_where{"where"}, id_split_m{"split"}, id_iloc{"iloc"},
    id_to_datetime{"to_datetime"}, id_dt_acc{"dt"}, id_tz_localize{"tz_localize"},
    id_tz_convert{"tz_convert"}, id_timezone{"timezone"}, id_columns{"columns"},
    id_unique{"unique"}, id_tz{"tz"}, id_date{"date"}, id_time{"time"};

// seq[i] through the sequence protocol (a negative i counts from the end
// before the type sees it), unlike mx::item's plain subscript.
py::object seq_item(py::handle seq, Py_ssize_t i) {
    return mx::steal(PySequence_GetItem(seq.ptr(), i));
}

// int(v)
py::object host_int(py::handle v) { return mx::steal(PyNumber_Long(v.ptr())); }

// -------------------------------------------------------- mapping frames ----

py::object get_id_to_figi_mapping(mx::Call &c) {
    py::object bql = c.global(id_bql);
    py::object bq = c.global(id_bq);
    py::handle universe = c[0], figi_col = c[1], id_col = c[2], pcs = c[3];

    py::object figi_item = bq.attr(id_data).attr("ID_BB_GLOBAL")();
    py::dict outputs;
    outputs[figi_col] = figi_item;
    py::object request = bql.attr(id_request)(universe, outputs);
    py::object result = bq.attr(id_execute)(request);
    py::object df = result.attr(id_get)(figi_col).attr(id_df)().attr(id_reset_index)();

    py::object ids = df[py::str("ID")];
    py::object figis = df[figi_col];
    py::object mask;
    if (pcs.is_none()) {
        // The last blank-separated token, lower-cased, is the yellow key.
        // Lower-casing never makes or removes a blank, so testing the
        // lower-cased whole text is the same test.
        py::object low;
        bool text_only = true;
        try {
            low = ids.attr(id_str).attr(id_lower)();
            text_only = !mx::truth(low.attr(id_isna)().attr(id_any)());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            text_only = false;
        }
        if (!text_only) {
            // Fail on the first value that is not text, with the host's error.
            py::object values = ids.attr("tolist")();
            for (py::handle v : values)
                if (!PyUnicode_Check(v.ptr())) v.attr(id_split_m)(" ");
        }
        if (!low) {
            mask = ids.attr(id_isin)(py::list());  // no rows at all
        } else {
            mask = low.attr(id_isin)(mx::text_list({"curncy", "corp"})) |
                   low.attr(id_str).attr(id_endswith)(py::make_tuple(" curncy", " corp"));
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
            mask = ids.attr(id_isin)(members);
        } else {
            py::object partial = py::module_::import("functools").attr("partial");
            py::object contains = py::module_::import("operator").attr("contains");
            mask = ids.attr(id_map)(partial(contains, pcs)).attr("astype")("bool");
        }
    }
    // With no row to suffix the column stays as BQL gave it: a float column
    // (all missing, or no rows at all) has no text to append to.
    if (mx::truth(mask.attr(id_any)())) {
        py::object chosen = figis[mask];
        py::object builtin_str = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
        py::object suffixed = mx::add(chosen.attr(id_map)(builtin_str), py::str(".BGN"));
        mx::setitem(df, figi_col, figis.attr(id_where)(~mask, suffixed));
    }

    py::dict names;
    names["ID"] = id_col;
    return df.attr(id_rename)("columns"_a = names);
}

py::object get_figi_to_id_mapping(mx::Call &c) {
    py::object bql = c.global(id_bql);
    py::object bq = c.global(id_bq);
    py::handle universe = c[0], figi_col = c[1], id_col = c[2], data_item = c[3];

    py::object wanted = mx::steal(PyObject_GetAttr(bq.attr(id_data).ptr(), data_item.ptr()))();
    py::dict outputs;
    outputs[id_col] = wanted;
    py::object request = bql.attr(id_request)(universe, outputs);
    py::object df = bq.attr(id_execute)(request)
                        .attr(id_get)(id_col)
                        .attr(id_df)()
                        .attr(id_reset_index)();
    py::dict names;
    names["ID"] = figi_col;
    return df.attr(id_rename)("columns"_a = names);
}

// --------------------------------------------------------- time helpers ----

py::object invert_sign(mx::Call &c) {
    if (mx::equal(c[0], "-")) return py::str("+");
    if (mx::equal(c[0], "+")) return py::str("-");
    return py::none();
}

py::object convert_tz(mx::Call &c) {
    py::handle text = c[0];
    py::object re = c.global(id_re);
    py::object sign = seq_item(re.attr("findall")(R"(\-|\+)", text), 0);
    py::object inverted = c.global(id_invert_sign)(sign);
    py::object parts = re.attr(id_split_m)(R"(\-|\+|\:)", text);
    py::object hours = host_int(seq_item(parts, 1));

    // An offset with minutes has no Etc/GMT zone: keep all of it as a fixed
    // offset rather than shift every event by the dropped minutes.
    const Py_ssize_t nparts = PyObject_Length(parts.ptr());
    if (nparts < 0) throw py::error_already_set();
    if (nparts > 2) {
        py::object minutes;
        try {
            minutes = host_int(seq_item(parts, 2));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        if (minutes && mx::truth(minutes)) {
            py::object total = mx::add(hours * py::int_(60), minutes);
            if (mx::equal(sign, "-")) total = -total;
            return c.global(id_pytz).attr("FixedOffset")(total);
        }
    }
    py::object name =
        mx::steal(PyUnicode_FromFormat("Etc/GMT%S%S", inverted.ptr(), hours.ptr()));
    return c.global(id_pytz).attr(id_timezone)(name);
}

py::object round_event_datetime(mx::Call &c) {
    py::handle when = c[0];
    py::object sec = when.attr(id_second);
    int positive = PyObject_RichCompareBool(sec.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (!positive) return py::reinterpret_borrow<py::object>(when);
    py::object timedelta = c.global(id_dt).attr(id_timedelta);
    py::object delta = mx::truth(c[1]) ? timedelta("seconds"_a = -sec)
                                   : timedelta("seconds"_a = -sec, "minutes"_a = 1);
    return mx::add(when, delta);
}

// ------------------------------------------------------ economic calendar ----

py::object split_date_range(mx::Call &c) {
    py::handle bq = c[0];
    py::object dates = bq.attr(id_func).attr(id_range)(c[1], c[2]);
    py::object px = bq.attr(id_data).attr("px_last")("dates"_a = dates);
    py::object request = c.global(id_bql).attr(id_request)("JPY Curncy", px);
    py::object df = mx::item(bq.attr(id_execute)(request), 0).attr(id_df)();
    // pandas deprecates `inplace`; the sorted frame replaces BQL's own.
    df = df.attr("sort_values")("by"_a = "DATE", "ascending"_a = true);
    py::object values = df[py::str("DATE")].attr("tolist")();
    py::object first = seq_item(values, 0);
    const Py_ssize_t nvalues = PyObject_Length(values.ptr());
    if (nvalues < 0) throw py::error_already_set();
    py::object last = seq_item(values, nvalues - 1);
    py::object start_year = first.attr("year"), end_year = last.attr("year");
    int later = PyObject_RichCompareBool(end_year.ptr(), start_year.ptr(), Py_GT);
    if (later < 0) throw py::error_already_set();
    if (!later) {
        py::list one;
        one.append(end_year);
        return std::move(one);
    }
    py::object range = py::reinterpret_borrow<py::object>((PyObject *)&PyRange_Type);
    return mx::steal(PySequence_List(range(start_year, mx::add(end_year, py::int_(1))).ptr()));
}

py::object on_request_error(mx::Call &) { return py::none(); }

// Release times as zone-aware times of the event zone.  Naive times are
// read in the calendar's offset; times that carry a zone are converted.
py::object release_times(py::handle pd, py::handle column, py::handle calendar_tz,
                         py::handle event_tz) {
    py::object parsed = pd.attr(id_to_datetime)(column, "format"_a = "mixed");
    return parsed.attr(id_dt_acc).attr(id_tz_localize)(calendar_tz)
        .attr(id_dt_acc).attr(id_tz_convert)(event_tz);
}

// One release time that carries its own zone, for columns whose values do
// not share one zone and so have no vectorised conversion.
PyObject *convert_each = nullptr;

py::object convert_one(mx::Call &c) {
    return c.global(id_pd).attr(id_to_datetime)(c[2])
        .attr(id_tz_convert)(c[0]).attr(id_tz_convert)(c[1]);
}

py::object aware_release_times(py::handle pd, py::handle column, py::handle calendar_tz,
                               py::handle event_tz) {
    try {
        py::object parsed = pd.attr(id_to_datetime)(column, "format"_a = "mixed");
        return parsed.attr(id_dt_acc).attr(id_tz_convert)(calendar_tz)
            .attr(id_dt_acc).attr(id_tz_convert)(event_tz);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object partial = py::module_::import("functools").attr("partial");
    return column.attr(id_map)(partial(py::handle(convert_each), calendar_tz, event_tz));
}

py::object get_eco_calendar_data(mx::Call &c) {
    py::handle bq = c[0], universe = c[1], tickers = c[4], subtype = c[5], relevancy = c[6],
               view = c[7], event_timezone = c[8];
    const bool verbose = mx::truth(c[9]);

    if (verbose) mx::print(py::str("Splitting the date range ..."));
    py::object years = c.global(id_split)(bq, c[2], c[3]);

    py::list requests;
    for (py::handle year : years) {
        py::str y = py::str(year);
        if (verbose) mx::print(mx::add(py::str("getting data for year "), y));
        py::object dates = bq.attr(id_func).attr(id_range)(mx::add(y, py::str("-01-01")),
                                                           mx::add(y, py::str("-12-31")));
        py::object cal = bq.attr(id_data).attr("calendar")(
            "dates"_a = dates, "subtype"_a = subtype, "relevancy"_a = relevancy, "view"_a = view);
        if (!tickers.is_none()) {
            py::object condition = cal[py::str("ticker")].attr("in_")(tickers);
            cal = cal.attr("matches")(condition);
        }
        py::dict outputs;
        outputs["Calendar"] = cal;
        py::dict preferences;
        preferences["addcols"] = mx::text_list({"surprise", "subtype"});
        requests.append(
            c.global(id_bql).attr(id_request)(universe, outputs, "preferences"_a = preferences));
    }

    py::object answers = bq.attr("execute_many")(requests,
                                                 "on_request_error"_a = c.global(id_on_error));
    // Every answer is in hand before the first is read: a lazy batch runs
    // all its requests before any entry is taken.
    py::object received = mx::steal(PySequence_List(answers.ptr()));
    py::list frames;
    for (py::handle answer : received) frames.append(mx::item(answer, 0).attr(id_df)());
    py::object pd = c.global(id_pd);
    py::object df = pd.attr("concat")(frames, "axis"_a = 0);
    df = df.attr("dropna")("subset"_a = mx::text_list({"ACTUAL"}));
    if (event_timezone.is_none()) return df;

    if (!mx::contains(df.attr(id_columns), py::str("TIMEZONE"))) {
        PyErr_SetString(PyExc_Exception,
                        "'TIMEZONE' column not found. Please set 'view' parameter to 'extended'.");
        throw py::error_already_set();
    }
    py::object offset = seq_item(df[py::str("TIMEZONE")].attr(id_unique)(), 0);
    py::object calendar_tz = c.global(id_convert_tz)(offset);
    py::object event_tz = c.global(id_pytz).attr(id_timezone)(event_timezone);

    py::str column("event_datetime");
    py::object released = df[py::str("RELEASE_DATE_TIME")];
    try {
        mx::setitem(df, column, release_times(pd, released, calendar_tz, event_tz));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        mx::setitem(df, column, aware_release_times(pd, released, calendar_tz, event_tz));
    }
    py::object when = df[column].attr(id_map)(c.global(id_round));
    mx::setitem(df, column, when);
    mx::setitem(df, py::str("event_date"), when.attr(id_dt_acc).attr(id_date));
    mx::setitem(df, py::str("event_time"), when.attr(id_dt_acc).attr(id_time));
    py::object tz_of = py::module_::import("operator").attr("attrgetter")("tz");
    mx::setitem(df, py::str("event_timezone"), when.attr(id_map)(tz_of));
    return df;
}

const char *kCalendarDoc =
    "funciton to request eco calendar for a long range\n"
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
    "    pytz timeonze. Convert the RELEASE_DATE_TIME to specified timezone by adding "
    "additional columns including: event_datetime, event_date, event_time, event_timezone. "
    "default to None. \n"
    "    ";

}  // namespace

MX_MODULE(querlin, "BQL identifier mapping, event times and economic calendars.") {
    m.attr("os") = py::module_::import("os");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("dt") = py::module_::import("datetime");
    m.attr("pytz") = py::module_::import("pytz");
    m.attr("re") = py::module_::import("re");
    m.attr("Union") = py::module_::import("typing").attr("Union");

    py::object flag = m.attr("os").attr("getenv")("SHOW_WARNINGS", "0");
    const bool show = mx::equal(flag, "1");
    m.attr("SHOW_WARNINGS") = py::bool_(show);

    // any failure of the import, an interrupt included, leaves the module
    // without BQL
    mx::optional_import(
        [&] {
            py::object bql = py::module_::import("bql");
            m.attr("bql") = bql;
            m.attr("bq") = bql.attr("Service")();
        },
        show, "[bqia] 'bql' is not installed.", PyExc_BaseException);

    convert_each = mx::function(m, mx::Sig("_convert_release_time")
                                       .arg("calendar_tz").arg("event_tz").arg("value"),
                                convert_one)
                       .release()
                       .ptr();

    mx::def(m,
            mx::Sig("_split_date_range").arg("bq").arg("start").arg("end")
                .doc("function to split the input date range into sub-ranges\n    "),
            split_date_range);
    mx::def(m, mx::Sig("_on_request_error").varargs("args"), on_request_error);
    mx::def(m, mx::Sig("_invert_sign").arg("sign"), invert_sign);
    mx::def(m,
            mx::Sig("convert_tz").arg("custom_timezone")
                .doc("convert the eco calendar output timezone (i.e. GMT+08:00)\n"
                     "to the pytz timezone obj (i.e. Etc/GMT-8)"),
            convert_tz);
    mx::def(m,
            mx::Sig("round_event_datetime").arg("datetime_obj").opt("round_down", py::bool_(true))
                .doc("function to round event_datetime to minutes\n    "),
            round_event_datetime);
    mx::def(m,
            mx::Sig("get_eco_calendar_data")
                .arg("bq").arg("universe").arg("start").arg("end")
                .opt("tickers", py::none())
                .opt("subtype", py::str("all"))
                .opt("relevancy", py::str("medium"))
                .opt("view", py::str("extended"))
                .opt("event_timezone", py::none())
                .opt("verbose", py::bool_(false))
                .doc(kCalendarDoc),
            get_eco_calendar_data);
    mx::def(m,
            mx::Sig("get_id_to_figi_mapping")
                .arg("universe")
                .opt("figi_col_name", py::str("figi"))
                .opt("id_col_name", py::str("parsekey"))
                .opt("tickers_to_add_pcs", py::none())
                .doc("function to map input id to figi\n    "),
            get_id_to_figi_mapping);
    mx::def(m,
            mx::Sig("get_figi_to_id_mapping")
                .arg("universe")
                .opt("figi_col_name", py::str("figi"))
                .opt("id_col_name", py::str("short_name"))
                .opt("id_data_item", py::str("name"))
                .doc("function to map figi to parsekey\n    "),
            get_figi_to_id_mapping);
}
