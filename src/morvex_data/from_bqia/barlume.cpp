// BQuant intraday bars: identifier mapping through BQL, futures roll
// configuration, the bars themselves and windows of minutes around events.
#include "morvex.hpp"

#include <datetime.h>

#include <algorithm>

using namespace pybind11::literals;

namespace {

mx::Id id_timedelta{"timedelta"}, id_pd{"pd"}, id_bq{"bq"}, id_bql{"bql"}, id_bqia{"bqia"}, id_DateOffset{"DateOffset"};
mx::Id id_get_id_mapping{"get_id_mapping"}, id_get_roll_config{"get_roll_config"},
    id_set_intraday_config{"set_intraday_config"}, id_figi_to_id{"get_figi_to_id_mapping"},
    id_round{"round_event_datetime"}, id_get_event_metadata{"get_event_metadata"};
mx::Id id_keys{"keys"}, id_values{"values"}, id_items{"items"}, id_set_index{"set_index"},
    id_reset_index{"reset_index"}, id_join{"join"}, id_map{"map"}, id_columns{"columns"},
    id_repeat{"repeat"}, id_array{"array"}, id_take{"take"}, id_dtype{"dtype"};

// The host's `a, b, c = value`, with its messages.
std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIter_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    while (out.size() <= n) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        out.push_back(py::reinterpret_steal<py::object>(v));
    }
    if (out.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n,
                     out.size());
        throw py::error_already_set();
    }
    if (out.size() > n) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    return out;
}

// ------------------------------------------------------- configuration ----

// Every value of the column is text, none missing.
bool all_text(py::handle pd, py::handle column) {
    if (mx::truth(column.attr("isna")().attr("any")())) return false;
    py::object kind = pd.attr("api").attr("types").attr("infer_dtype")(column, "skipna"_a = false);
    return mx::equal(kind, "string");
}

py::object get_id_mapping(mx::Call &c) {
    py::handle spec = c[0];
    py::list customs, parsekeys, sources;
    for (py::handle k : spec.attr(id_keys)()) customs.append(k);
    for (py::handle v : spec.attr(id_values)()) parsekeys.append(mx::item(v, 0));
    for (py::handle v : spec.attr(id_values)()) sources.append(mx::item(v, 1));

    py::object pd = c.global(id_pd);
    py::dict data;
    data["custom"] = customs;
    data["parsekey"] = parsekeys;
    data["pcs"] = sources;
    if (customs.empty()) {
        // Empty lists would make float columns that BQL's text keys cannot
        // be merged on; no securities is an empty mapping, not an error.
        py::object text_column = pd.attr("Series")(py::list(), "dtype"_a = "object");
        for (const char *k : {"custom", "parsekey", "pcs"}) data[k] = text_column;
    }
    py::object wanted = pd.attr("DataFrame")("data"_a = data);

    py::object bq = c.global(id_bq);
    py::object universe = bq.attr("univ").attr("list")(parsekeys);
    py::dict outputs;
    outputs["figi"] = bq.attr("data").attr("id_bb_global")().attr("droppe")();
    py::object request = c.global(id_bql).attr("Request")(universe, outputs);
    py::object answer =
        mx::item(bq.attr("execute")(request), 0).attr("df")().attr(id_reset_index)();
    py::dict names;
    names["ID"] = "parsekey";
    answer = answer.attr("rename")("columns"_a = names);

    py::object merged = pd.attr("merge")("left"_a = wanted, "left_on"_a = "parsekey",
                                         "right"_a = answer, "right_on"_a = "parsekey");
    py::object figi = merged[py::str("figi")];
    py::object pcs = merged[py::str("pcs")];
    py::object priced = pcs.attr("__ne__")("");
    if (mx::truth(priced.attr("any")())) {
        py::object chosen = merged[priced];
        if (all_text(pd, pcs) && all_text(pd, chosen[py::str("figi")])) {
            py::object suffixed =
                mx::add(mx::add(chosen[py::str("figi")], py::str(".")), chosen[py::str("pcs")]);
            mx::setitem(merged, py::str("figi"), figi.attr("where")(~priced, suffixed));
        } else {
            // Column-wide addition skips missing values; row by row, a value
            // that is not text fails with the host's own TypeError.
            py::list out;
            // Lists of our own: a value's __ne__ may change the ones tolist() gave.
            py::object figis = mx::steal(PySequence_List(figi.attr("tolist")().ptr()));
            py::object sources = mx::steal(PySequence_List(pcs.attr("tolist")().ptr()));
            py::str dot(".");
            const Py_ssize_t n =
                std::min(PyList_GET_SIZE(figis.ptr()), PyList_GET_SIZE(sources.ptr()));
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::handle f = PyList_GET_ITEM(figis.ptr(), i);
                py::handle p = PyList_GET_ITEM(sources.ptr(), i);
                if (mx::truth(mx::compare(p, py::str(""), Py_NE)))
                    out.append(mx::add(mx::add(f, dot), p));
                else
                    out.append(f);
            }
            mx::setitem(merged, py::str("figi"), out);
        }
    }
    return merged.attr("drop")("pcs", "axis"_a = 1);
}

py::object get_roll_config(mx::Call &c) {
    py::dict rolls;
    for (py::handle kv : c[0].attr(id_items)()) {
        std::vector<py::object> pair = unpack(kv, 2);
        std::vector<py::object> fut = unpack(pair[1], 3);
        py::object make = c.global(id_bqia).attr("FuturesRollConfig");
        py::object offset = c.global(id_DateOffset)(fut[2]);
        rolls[pair[0]] = make(fut[0], fut[1], offset);
    }
    return c.global(id_bqia).attr("FuturesRollFactory")(rolls);
}

py::object set_intraday_config(mx::Call &c) {
    py::dict config;
    if (!c.is_none(0)) config["security_id_mapping"] = c[0];
    if (!c.is_none(1)) config["futures_roll_factory"] = c[1];
    config["enabled_packages"] = c[2];
    c.global(id_bqia).attr("set_config")(config);
    return py::none();
}

// A description map: each FIGI's BQL value, or the FIGI itself where BQL
// gave None.
py::object description_map(py::handle table, const char *column) {
    py::object found =
        table.attr(id_set_index)("figi")[py::str(column)].attr("to_dict")();
    py::dict values;
    for (auto kv : py::reinterpret_borrow<py::dict>(found))
        values[kv.first] = kv.second.is_none() ? kv.first : kv.second;
    return std::move(values);
}

py::object get_intraday_bars(mx::Call &c) {
    py::handle sec_spec = c[0], fut_spec = c[1], id_type = c[4];
    py::list securities;
    py::object mapping = py::none(), factory = py::none();
    if (!sec_spec.is_none()) {
        mapping = c.global(id_get_id_mapping)(sec_spec);
        securities.attr("extend")(mapping[id_type]);
    }
    if (!fut_spec.is_none()) {
        factory = c.global(id_get_roll_config)(fut_spec);
        securities.attr("extend")(fut_spec.attr(id_keys)());
    }
    c.global(id_set_intraday_config)(mapping, factory, c[7]);
    py::object bars = c.global(id_bqia).attr("get_bars")(
        "securities"_a = securities, "security_id_type"_a = id_type, "start"_a = c[2],
        "end"_a = c[3], "tz"_a = c[6], "downsample_freq"_a = c[5]);
    if (!mx::truth(c[8])) return bars;

    py::object security = bars[py::str("security")];
    py::object figis = security.attr("unique")().attr("tolist")();
    py::object lookup = c.global(id_figi_to_id);
    // Each map is made as soon as its answer is in, before the next request.
    py::object short_names = description_map(
        lookup(figis, "id_col_name"_a = "short_name", "id_data_item"_a = "name"), "short_name");
    py::object parsekeys = description_map(
        lookup(figis, "id_col_name"_a = "parsekey", "id_data_item"_a = "parsekyable_des"),
        "parsekey");
    // A FIGI that BQL did not answer is a KeyError.
    mx::setitem(bars, py::str("short_name"),
                security.attr(id_map)(short_names.attr("__getitem__")));
    mx::setitem(bars, py::str("parsekey"), security.attr(id_map)(parsekeys.attr("__getitem__")));
    return bars;
}

// -------------------------------------------------------- event windows ----

const char *kGridColumns[] = {"EVENT_NAME", "event_datetime", "datetime", "time_diff"};

py::object empty_grid(py::handle pd) {
    return pd.attr("DataFrame")(py::list(),
                                "columns"_a = mx::text_list({kGridColumns[0], kGridColumns[1],
                                                             kGridColumns[2], kGridColumns[3]}));
}

// The grid rows of the first `n` (event, release time) pairs, made one by one
// as the loop makes them, so that their values, the dtypes pandas infers
// from them and the first error are the loop's own.
py::object literal_grid(py::handle pd, py::handle timedelta, py::handle names,
                        py::handle times, Py_ssize_t n, py::handle window) {
    py::list rows;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object event = mx::borrow(PyList_GET_ITEM(names.ptr(), i));
        py::object t = mx::borrow(PyList_GET_ITEM(times.ptr(), i));
        for (py::handle m : window)
            rows.append(py::make_tuple(event, t, mx::add(t, timedelta("minutes"_a = m)), m));
    }
    return pd.attr("DataFrame")(rows, "columns"_a = mx::text_list({kGridColumns[0],
                                                                   kGridColumns[1],
                                                                   kGridColumns[2],
                                                                   kGridColumns[3]}));
}

// The same grid by whole columns, for release times that are all pandas
// Timestamps (or NaT), whose sum with a timedelta is the column sum; null
// where the columns could come out otherwise than the rows would give them.
py::object column_grid(py::handle pd, py::handle np, py::handle timedelta, py::handle names,
                       py::handle times, Py_ssize_t count, py::handle window, Py_ssize_t width) {
    // pandas infers a column from the set of its values: the pairs alone give
    // the name and release-time columns the rows would give
    py::list pair_rows;
    for (Py_ssize_t i = 0; i < count; ++i)
        pair_rows.append(py::make_tuple(mx::borrow(PyList_GET_ITEM(names.ptr(), i)),
                                        mx::borrow(PyList_GET_ITEM(times.ptr(), i))));
    py::object pairs = pd.attr("DataFrame")(
        pair_rows, "columns"_a = mx::text_list({kGridColumns[0], kGridColumns[1]}));
    py::object starts = pairs[py::str(kGridColumns[1])];
    if (!mx::equal(starts.attr(id_dtype).attr("kind"), "M")) return py::object();

    // The sums at both ends of the window give the bar-time column's dtype
    // (a timedelta makes a Timestamp at least microseconds) and fail first
    // where any sum leaves the bounds of its unit.
    py::object lo = mx::add(starts.attr("min")(), timedelta("minutes"_a = mx::item(window, 0)));
    py::object hi = mx::add(starts.attr("max")(), timedelta("minutes"_a = mx::item(window, -1)));
    py::list ends;
    ends.append(py::make_tuple(lo));
    ends.append(py::make_tuple(hi));
    py::object probe =
        pd.attr("DataFrame")(ends, "columns"_a = mx::text_list({kGridColumns[2]}));
    py::object kind = probe[py::str(kGridColumns[2])].attr(id_dtype);
    if (!mx::equal(kind.attr("kind"), "M")) return py::object();

    py::object offsets =
        np.attr("array")(mx::steal(PySequence_List(window.ptr())), "dtype"_a = "int64");
    py::object diffs = np.attr("tile")(offsets, count);
    py::object base = starts.attr("astype")(kind);
    py::object steps =
        pd.attr("to_timedelta")(diffs, "unit"_a = "min").attr("as_unit")(base.attr("dt").attr("unit"));

    py::dict grid;
    grid[kGridColumns[0]] = pairs[py::str(kGridColumns[0])].attr(id_repeat)(width).attr(id_array);
    grid[kGridColumns[1]] = starts.attr(id_repeat)(width).attr(id_array);
    grid[kGridColumns[2]] = mx::add(base.attr(id_repeat)(width).attr(id_array), steps.attr(id_array));
    grid[kGridColumns[3]] = diffs;
    return pd.attr("DataFrame")(grid);
}

py::object get_event_metadata(mx::Call &c) {
    py::handle calendar = c[0];
    py::object pd = c.global(id_pd);
    py::object np = py::module_::import("numpy");

    // Distinct (event, release time) pairs, events in first-seen order and
    // each event's release times in first-seen order; unnamed rows match no
    // event, as an equality test against a missing name matches nothing.
    py::object factorized = pd.attr("factorize")(calendar[py::str("EVENT_NAME")]);
    py::object codes = mx::item(factorized, 0), events = mx::item(factorized, 1);
    const Py_ssize_t nrows = PyObject_Length(codes.ptr());
    if (nrows < 0) throw py::error_already_set();
    if (nrows == 0) return empty_grid(pd);
    // Each distinct value, a missing name too, has its release times read.
    py::object when = calendar[py::str("event_datetime")];
    if (!mx::truth(mx::add(codes, py::int_(1)).attr("any")())) return empty_grid(pd);
    // A grid built from rows holds an event's plain value, never a category.
    int categorical =
        PyObject_IsInstance(events.attr(id_dtype).ptr(), pd.attr("CategoricalDtype").ptr());
    if (categorical < 0) throw py::error_already_set();
    if (categorical)
        events = events.attr("categories").attr(id_take)(events.attr("codes"));

    py::dict columns;
    columns["code"] = codes;
    columns["when"] = when.attr(id_array);
    py::object pairs = pd.attr("DataFrame")(columns);
    pairs = pairs[pairs[py::str("code")].attr("__ge__")(0)].attr("drop_duplicates")();
    pairs = pairs.attr("sort_values")("code", "kind"_a = "stable");
    py::object pair_codes = pairs[py::str("code")].attr("to_numpy")();
    // lists of our own, read by index below
    py::object names =
        mx::steal(PySequence_List(events.attr(id_take)(pair_codes).attr("tolist")().ptr()));
    py::object times = mx::steal(PySequence_List(pairs[py::str("when")].attr("tolist")().ptr()));
    py::object code_list = mx::steal(PySequence_List(pair_codes.attr("tolist")().ptr()));
    const Py_ssize_t count = std::min({PyList_GET_SIZE(code_list.ptr()),
                                       PyList_GET_SIZE(times.ptr()), PyList_GET_SIZE(names.ptr())});

    // Event by event, as the loop goes: an event's release times are rounded
    // before its rows are made, and the window is first taken at the first
    // event's first row.
    py::object round = c.global(id_round);
    py::object stamp_type = pd.attr("Timestamp"), nat = pd.attr("NaT");
    py::list rounded;
    py::object window;
    auto take_window = [&] {
        if (window) return;
        py::object stop = mx::add(c[2], py::int_(1));
        window = mx::borrow((PyObject *)&PyRange_Type)(c[1], stop);
    };
    bool stamps = true;
    Py_ssize_t event_start = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle code = PyList_GET_ITEM(code_list.ptr(), i);
        if (i > 0 && !mx::equal(code, PyList_GET_ITEM(code_list.ptr(), i - 1))) {
            event_start = i;
            take_window();
        }
        py::object t;
        try {
            t = round(mx::borrow(PyList_GET_ITEM(times.ptr(), i)));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception) || event_start == 0) throw;
            // the rows of the events before this one came first
            literal_grid(pd, c.global(id_timedelta), names, rounded, event_start, window);
            throw;
        }
        stamps = stamps && (Py_TYPE(t.ptr()) == (PyTypeObject *)stamp_type.ptr() || t.is(nat));
        rounded.append(t);
    }
    take_window();
    const Py_ssize_t width = PyObject_Length(window.ptr());
    if (width < 0) throw py::error_already_set();
    if (width == 0) return empty_grid(pd);

    py::object timedelta = c.global(id_timedelta);
    if (stamps && timedelta.ptr() == (PyObject *)PyDateTimeAPI->DeltaType) {
        try {
            py::object grid =
                column_grid(pd, np, timedelta, names, rounded, count, window, width);
            if (grid) return grid;
        } catch (py::error_already_set &e) {
            // the rows give the loop's own error, or its answer
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return literal_grid(pd, timedelta, names, rounded, count, window);
}

py::object filter_bars_around_events(mx::Call &c) {
    py::object grid = c.global(id_get_event_metadata)(c[1], c[2], c[3]);
    py::object by_minute = grid.attr(id_set_index)("datetime");
    py::object bars = c[0].attr(id_set_index)("datetime");
    py::object joined = by_minute.attr(id_join)(bars, "how"_a = "left").attr(id_reset_index)();
    // Each step rebinds the frame: pandas deprecates `inplace`, and these
    // intermediate frames are ours alone.
    joined = joined.attr("dropna")("subset"_a = mx::text_list({"key"}));

    py::list order;
    for (py::handle col : by_minute.attr(id_columns)) order.append(col);
    order.append(py::str("datetime"));
    for (py::handle col : bars.attr(id_columns)) order.append(col);
    joined = joined[order];
    joined = joined.attr("sort_values")(
        "by"_a = mx::text_list({"EVENT_NAME", "event_datetime", "key", "datetime"}));
    joined = joined.attr(id_reset_index)("drop"_a = true);

    py::list keys = mx::text_list({"EVENT_NAME", "event_datetime"});
    py::object left = joined.attr(id_set_index)(keys);
    py::object right = c[1].attr(id_reset_index)().attr(id_set_index)(keys);
    return left.attr(id_join)(right, "how"_a = "left").attr(id_reset_index)();
}

const char *kIdMappingDoc =
    "Function to get id mapping\n"
    "\n"
    "Params:\n"
    "------------\n"
    "dict_sec_pcs: dict\n"
    "    Dictionary of the input securities (non-futures).\n"
    "    Key is the custom name (user-defined) of the security.\n"
    "    Value is a tuple of (parsekey, pcs which is optional)\n"
    "\n"
    "Returns:\n"
    "    DataFrame contains: custom, figi, parsekey";

const char *kRollConfigDoc =
    "Function to get the FuturesRollConfig\n"
    "\n"
    "Params:\n"
    "------------\n"
    "dict_fut: dict\n"
    "    Dictionary of the input futures.\n"
    "    Key is the custom name (user-defined) of the future roll.\n"
    "    Value is a tuple of (future_root, yellow_key, roll_offset)\n"
    "\n"
    "Returns:\n"
    "    FuturesRollFactory";

py::list packages_default() { return mx::text_list({"equity", "macro", "fixed-income"}); }

}  // namespace

MX_MODULE(barlume, "BQuant intraday bars, futures roll configuration and event windows.") {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    m.attr("os") = py::module_::import("os");
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("dt") = py::module_::import("datetime");
    m.attr("pytz") = py::module_::import("pytz");
    m.attr("re") = py::module_::import("re");
    py::module_ offsets = py::module_::import("pandas.tseries.offsets");
    m.attr("BusinessDay") = offsets.attr("BusinessDay");
    m.attr("DateOffset") = offsets.attr("DateOffset");
    m.attr("timedelta") = py::module_::import("datetime").attr("timedelta");

    py::object flag = m.attr("os").attr("getenv")("SHOW_WARNINGS", "0");
    const bool show = mx::equal(flag, "1");
    m.attr("SHOW_WARNINGS") = py::bool_(show);

    // any failure of these imports, an interrupt included, leaves the module
    // without them
    mx::optional_import(
        [&] { m.attr("bqia") = py::module_::import("bloomberg.bquant.intraday"); }, show,
        "[bqia] 'bqia' is not installed.", PyExc_BaseException);
    mx::optional_import(
        [&] {
            py::object bql = py::module_::import("bql");
            m.attr("bql") = bql;
            m.attr("bq") = bql.attr("Service")();
        },
        show, "'bql' is not installed.", PyExc_BaseException);

    // from .querlin import get_figi_to_id_mapping, round_event_datetime
    {
        py::str name = m.attr("__name__");
        py::object package = name.attr("rpartition")(".")[py::int_(0)];
        py::dict context;
        context["__name__"] = name;
        context["__package__"] = package;
        py::list wanted = mx::text_list({"get_figi_to_id_mapping", "round_event_datetime"});
        PyObject *sibling = PyImport_ImportModuleLevel("querlin", context.ptr(), nullptr,
                                                       wanted.ptr(), 1);
        if (!sibling) throw py::error_already_set();
        py::object querlin = py::reinterpret_steal<py::object>(sibling);
        for (py::handle w : wanted) {
            PyObject *v = PyObject_GetAttr(querlin.ptr(), w.ptr());
            if (!v) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %R from %R", w.ptr(),
                             querlin.attr("__name__").ptr());
                throw py::error_already_set();
            }
            m.attr(w) = py::reinterpret_steal<py::object>(v);
        }
    }

    m.attr("PACKAGES") = mx::text_list({"macro", "equity", "fixed-income"});

    mx::def(m, mx::Sig("get_id_mapping").arg("dict_sec_pcs").doc(kIdMappingDoc), get_id_mapping);
    mx::def(m, mx::Sig("get_roll_config").arg("dict_fut").doc(kRollConfigDoc), get_roll_config);
    mx::def(m,
            mx::Sig("set_intraday_config")
                .opt("id_mapping", py::none())
                .opt("roll_config", py::none())
                .opt("packages", packages_default())
                .doc("function to set bqintraday config"),
            set_intraday_config);
    py::dict spx;
    spx["spx"] = py::make_tuple("spx index", "");
    mx::def(m,
            mx::Sig("get_intraday_bars")
                .opt("dict_sec_pcs", spx)
                .opt("dict_fut", py::none())
                .opt("start", py::str("2024-06-01"))
                .opt("end", py::str("2024-07-01"))
                .opt("security_id_type", py::str("custom"))
                .opt("downsample_freq", py::none())
                .opt("tz", py::none())
                .opt("packages", packages_default())
                .opt("add_description", py::bool_(true)),
            get_intraday_bars);
    mx::def(m,
            mx::Sig("get_event_metadata")
                .arg("df_calendar")
                .opt("pre_event_window", py::int_(-5))
                .opt("post_event_window", py::int_(10)),
            get_event_metadata);
    mx::def(m,
            mx::Sig("filter_bars_around_events")
                .arg("df_bars")
                .arg("df_calendar")
                .opt("pre_event_window", py::int_(-5))
                .opt("post_event_window", py::int_(10)),
            filter_bars_around_events);
}
