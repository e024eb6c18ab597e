// BQuant intraday bars: identifier mapping through BQL, futures roll
// configuration, the bars themselves and windows of minutes around events.
#include "morvex.hpp"

#include <datetime.h>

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
            py::object figis = figi.attr("tolist")(), sources = pcs.attr("tolist")();
            py::str dot(".");
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(figis.ptr()); i < n; ++i) {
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

py::object get_event_metadata(mx::Call &c) {
    py::handle calendar = c[0];
    py::object pd = c.global(id_pd);
    py::object np = py::module_::import("numpy");

    // Distinct (event, release time) pairs, events in first-seen order and
    // each event's release times in first-seen order; unnamed rows match no
    // event, as an equality test against a missing name matches nothing.
    py::object factorized = pd.attr("factorize")(calendar[py::str("EVENT_NAME")]);
    py::object codes = mx::item(factorized, 0), events = mx::item(factorized, 1);
    if (!mx::truth(mx::add(codes, py::int_(1)).attr("any")())) return empty_grid(pd);
    // A grid built from rows holds an event's plain value, never a category.
    int categorical =
        PyObject_IsInstance(events.attr(id_dtype).ptr(), pd.attr("CategoricalDtype").ptr());
    if (categorical < 0) throw py::error_already_set();
    if (categorical)
        events = events.attr("categories").attr(id_take)(events.attr("codes"));

    py::dict columns;
    columns["code"] = codes;
    columns["when"] = calendar[py::str("event_datetime")].attr(id_array);
    py::object pairs = pd.attr("DataFrame")(columns);
    pairs = pairs[pairs[py::str("code")].attr("__ge__")(0)].attr("drop_duplicates")();
    pairs = pairs.attr("sort_values")("code", "kind"_a = "stable");
    py::object rounded = pairs[py::str("when")].attr(id_map)(c.global(id_round));

    py::object stop = mx::add(c[2], py::int_(1));
    py::object window = py::reinterpret_borrow<py::object>((PyObject *)&PyRange_Type)(c[1], stop);
    const Py_ssize_t width = PyObject_Length(window.ptr());
    const Py_ssize_t count = PyObject_Length(pairs.ptr());
    if (width < 0 || count < 0) throw py::error_already_set();
    if (width == 0) return empty_grid(pd);

    py::object offsets = np.attr("array")(py::list(window), "dtype"_a = "int64");
    py::object diffs = np.attr("tile")(offsets, count);
    py::object names = events.attr(id_take)(pairs[py::str("code")].attr("to_numpy")())
                           .attr(id_repeat)(width).attr(id_array);
    py::object starts = rounded.attr(id_repeat)(width).attr(id_array);

    py::object stamps;
    py::object timedelta = c.global(id_timedelta);
    std::string kind = py::str(rounded.attr(id_dtype));
    bool host_timedelta = timedelta.ptr() == (PyObject *)PyDateTimeAPI->DeltaType;
    if (host_timedelta && kind.rfind("datetime64", 0) == 0) {
        py::object steps = pd.attr("to_timedelta")(diffs, "unit"_a = "min")
                               .attr("as_unit")(rounded.attr("dt").attr("unit"));
        stamps = mx::add(starts, steps.attr(id_array));
    } else {
        // Not a datetime column: add each minute offset by the host's rules.
        py::list deltas;
        for (py::handle m : window) deltas.append(timedelta("minutes"_a = m));
        py::object delta_col =
            np.attr("tile")(np.attr("array")(deltas, "dtype"_a = "object"), count);
        py::object base = np.attr("asarray")(starts, "dtype"_a = "object");
        stamps = pd.attr("Series")(mx::add(base, delta_col)).attr(id_array);
        starts = pd.attr("Series")(base).attr(id_array);
    }

    py::dict grid;
    grid["EVENT_NAME"] = names;
    grid["event_datetime"] = starts;
    grid["datetime"] = stamps;
    grid["time_diff"] = diffs;
    return pd.attr("DataFrame")(grid);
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
