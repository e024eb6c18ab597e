// BQuant intraday bars: identifier mapping through BQL, futures roll
// configuration, the bars themselves and windows of minutes around events.
#include "morvex.hpp"

#include <datetime.h>

#include <algorithm>

namespace {

// module globals read at call time
mx::Id id_timedelta{"timedelta"}, id_pd{"pd"}, id_bq{"bq"}, id_bql{"bql"}, id_bqia{"bqia"},
    id_DateOffset{"DateOffset"};
mx::Id id_get_id_mapping{"get_id_mapping"}, id_get_roll_config{"get_roll_config"},
    id_set_intraday_config{"set_intraday_config"}, id_figi_to_id{"get_figi_to_id_mapping"},
    id_round{"round_event_datetime"}, id_get_event_metadata{"get_event_metadata"};
// attributes and keywords
mx::Id id_keys{"keys"}, id_values{"values"}, id_items{"items"}, id_set_index{"set_index"},
    id_reset_index{"reset_index"}, id_join{"join"}, id_map{"map"}, id_columns{"columns"},
    id_repeat{"repeat"}, id_array{"array"}, id_take{"take"}, id_dtype{"dtype"},
    id_isna{"isna"}, id_any{"any"}, id_api{"api"}, id_types{"types"},
    id_infer_dtype{"infer_dtype"}, id_skipna{"skipna"}, id_Series{"Series"},
    id_DataFrame{"DataFrame"}, id_data{"data"}, id_univ{"univ"}, id_list{"list"},
    id_id_bb_global{"id_bb_global"}, id_droppe{"droppe"}, id_Request{"Request"},
    id_Service{"Service"}, id_execute{"execute"}, id_df{"df"}, id_rename{"rename"},
    id_merge{"merge"}, id_left{"left"}, id_left_on{"left_on"}, id_right{"right"},
    id_right_on{"right_on"}, id_ne{"__ne__"}, id_ge{"__ge__"}, id_getitem{"__getitem__"},
    id_where{"where"}, id_tolist{"tolist"}, id_drop{"drop"}, id_axis{"axis"},
    id_FuturesRollConfig{"FuturesRollConfig"}, id_FuturesRollFactory{"FuturesRollFactory"},
    id_set_config{"set_config"}, id_extend{"extend"}, id_get_bars{"get_bars"},
    id_securities{"securities"}, id_security_id_type{"security_id_type"}, id_start{"start"},
    id_end{"end"}, id_tz{"tz"}, id_downsample_freq{"downsample_freq"}, id_unique{"unique"},
    id_id_col_name{"id_col_name"}, id_id_data_item{"id_data_item"}, id_to_dict{"to_dict"},
    id_kind{"kind"}, id_min{"min"}, id_max{"max"}, id_tile{"tile"}, id_astype{"astype"},
    id_to_timedelta{"to_timedelta"}, id_unit{"unit"}, id_as_unit{"as_unit"}, id_dt{"dt"},
    id_minutes{"minutes"}, id_factorize{"factorize"}, id_CategoricalDtype{"CategoricalDtype"},
    id_categories{"categories"}, id_codes{"codes"}, id_drop_duplicates{"drop_duplicates"},
    id_sort_values{"sort_values"}, id_to_numpy{"to_numpy"}, id_Timestamp{"Timestamp"},
    id_NaT{"NaT"}, id_how{"how"}, id_dropna{"dropna"}, id_subset{"subset"}, id_by{"by"};
// modules imported at call time
mx::Id id_functools{"functools"}, id_partial{"partial"};
// texts
mx::Id id_figi{"figi"}, id_pcs{"pcs"}, id_parsekey{"parsekey"}, id_short_name{"short_name"},
    id_name{"name"}, id_parsekyable_des{"parsekyable_des"}, id_security{"security"},
    id_string{"string"}, id_object{"object"}, id_int64{"int64"}, id_min_unit{"min"},
    id_stable{"stable"}, id_M{"M"}, id_code{"code"}, id_when{"when"}, id_empty{""},
    id_dot{"."}, id_datetime{"datetime"}, id_EVENT_NAME{"EVENT_NAME"},
    id_event_datetime{"event_datetime"}, id_security_id_mapping{"security_id_mapping"},
    id_futures_roll_factory{"futures_roll_factory"}, id_enabled_packages{"enabled_packages"};

// The items of `values` (any iterable), held where no Python code can reach
// them: a dunder or callback that runs while they are read finds no list of
// ours to change, so each item stays as it was read.
std::vector<py::object> held_items(py::handle values) {
    py::object copy = mx::steal(PySequence_List(values.ptr()));
    std::vector<py::object> out;
    out.reserve(static_cast<size_t>(mx::size(copy)));
    mx::for_each(copy, [&](py::handle x) { out.push_back(mx::borrow(x.ptr())); });
    return out;
}

// d[key] = value for a dict of our own, the key's hash cached in its text
void set_key(py::dict &d, mx::Id &key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key.get(), value.ptr()) < 0) throw py::error_already_set();
}

// ------------------------------------------------------- configuration ----

// Every value of the column is text, none missing.
bool all_text(py::handle pd, py::handle column) {
    if (mx::truth(mx::call_method(mx::call_method(column, id_isna), id_any))) return false;
    py::object types = mx::getattr(mx::getattr(pd, id_api), id_types);
    py::object kind =
        mx::call_method(types, id_infer_dtype, column, mx::kw(id_skipna, Py_False));
    return mx::equal(kind, id_string);
}

MX_FUNCTION(get_id_mapping, (dict_sec_pcs),
            .arg("dict_sec_pcs")
            .doc("Function to get id mapping\n"
                 "\n"
                 "Params:\n"
                 "------------\n"
                 "dict_sec_pcs: dict\n"
                 "    Dictionary of the input securities (non-futures).\n"
                 "    Key is the custom name (user-defined) of the security.\n"
                 "    Value is a tuple of (parsekey, pcs which is optional)\n"
                 "\n"
                 "Returns:\n"
                 "    DataFrame contains: custom, figi, parsekey")) {
    py::list customs, parsekeys, sources;
    for (py::handle k : mx::call_method(dict_sec_pcs, id_keys)) customs.append(k);
    for (py::handle v : mx::call_method(dict_sec_pcs, id_values)) parsekeys.append(mx::item(v, 0));
    for (py::handle v : mx::call_method(dict_sec_pcs, id_values)) sources.append(mx::item(v, 1));

    py::object pd = c.global(id_pd);
    py::dict data;
    data["custom"] = customs;
    data["parsekey"] = parsekeys;
    data["pcs"] = sources;
    if (customs.empty()) {
        // Empty lists would make float columns that BQL's text keys cannot
        // be merged on; no securities is an empty mapping, not an error.
        py::object text_column =
            mx::call_method(pd, id_Series, py::list(), mx::kw(id_dtype, id_object));
        for (const char *k : {"custom", "parsekey", "pcs"}) data[k] = text_column;
    }
    py::object wanted = mx::call_method(pd, id_DataFrame, mx::kw(id_data, data));

    py::object bq = c.global(id_bq);
    py::object universe = mx::call_method(mx::getattr(bq, id_univ), id_list, parsekeys);
    py::dict outputs;
    outputs[id_figi.h()] = mx::call_method(
        mx::call_method(mx::getattr(bq, id_data), id_id_bb_global), id_droppe);
    py::object request = mx::call_method(c.global(id_bql), id_Request, universe, outputs);
    py::object answer = mx::call_method(
        mx::call_method(mx::item(mx::call_method(bq, id_execute, request), 0), id_df),
        id_reset_index);
    py::dict names;
    names["ID"] = id_parsekey.h();
    answer = mx::call_method(answer, id_rename, mx::kw(id_columns, names));

    py::object merged =
        mx::call_method(pd, id_merge, mx::kw(id_left, wanted), mx::kw(id_left_on, id_parsekey),
                        mx::kw(id_right, answer), mx::kw(id_right_on, id_parsekey));
    py::object figi = merged[id_figi.h()];
    py::object pcs = merged[id_pcs.h()];
    py::object priced = mx::call_method(pcs, id_ne, id_empty);
    // The row rule's values, assigned as a list: pandas infers the column
    // from them as it infers the Series the row-wise apply builds.
    py::object values;
    if (mx::truth(mx::call_method(priced, id_any))) {
        py::object chosen = merged[priced];
        if (all_text(pd, pcs) && all_text(pd, chosen[id_figi.h()])) {
            py::object suffixed = mx::add(mx::add(chosen[id_figi.h()], id_dot), chosen[id_pcs.h()]);
            values = mx::call_method(mx::call_method(figi, id_where, ~priced, suffixed), id_tolist);
        } else {
            // Column-wide addition skips missing values; row by row, a value
            // that is not text fails with the host's own TypeError.
            py::list out;
            const std::vector<py::object> figis = held_items(mx::call_method(figi, id_tolist));
            const std::vector<py::object> sources = held_items(mx::call_method(pcs, id_tolist));
            const size_t n = std::min(figis.size(), sources.size());
            for (size_t i = 0; i < n; ++i) {
                if (mx::truth(mx::compare(sources[i], id_empty, Py_NE)))
                    out.append(mx::add(mx::add(figis[i], id_dot), sources[i]));
                else
                    out.append(figis[i]);
            }
            values = std::move(out);
        }
    } else if (mx::len(figi) > 0) {
        values = mx::call_method(figi, id_tolist);   // every row keeps its FIGI
    }
    // A mapping without rows stays as the merge made it.
    if (values) mx::setitem(merged, id_figi.h(), values);
    return mx::call_method(merged, id_drop, id_pcs, mx::kw(id_axis, py::int_(1)));
}

MX_FUNCTION(get_roll_config, (dict_fut),
            .arg("dict_fut")
            .doc("Function to get the FuturesRollConfig\n"
                 "\n"
                 "Params:\n"
                 "------------\n"
                 "dict_fut: dict\n"
                 "    Dictionary of the input futures.\n"
                 "    Key is the custom name (user-defined) of the future roll.\n"
                 "    Value is a tuple of (future_root, yellow_key, roll_offset)\n"
                 "\n"
                 "Returns:\n"
                 "    FuturesRollFactory")) {
    py::dict rolls;
    py::object items = mx::steal(PyObject_GetIter(mx::call_method(dict_fut, id_items).ptr()));
    while (PyObject *next = PyIter_Next(items.ptr())) {
        // each pair let go once unpacked, as the for statement does: a dict's
        // iterator then hands out the same tuple again
        auto [key, value] = mx::unpack<2>(mx::steal(next));
        auto [future_root, yellow_key, roll_offset] = mx::unpack<3>(value);
        py::object make = mx::getattr(c.global(id_bqia), id_FuturesRollConfig);
        py::object offset = mx::call(c.global(id_DateOffset), roll_offset);
        rolls[key] = mx::call(make, future_root, yellow_key, offset);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return mx::call_method(c.global(id_bqia), id_FuturesRollFactory, rolls);
}

py::list packages_default() { return mx::text_list({"equity", "macro", "fixed-income"}); }

MX_FUNCTION(set_intraday_config, (id_mapping, roll_config, packages),
            .opt("id_mapping", py::none())
            .opt("roll_config", py::none())
            .opt("packages", packages_default())
            .doc("function to set bqintraday config")) {
    py::dict config;
    if (!id_mapping.is_none()) set_key(config, id_security_id_mapping, id_mapping);
    if (!roll_config.is_none()) set_key(config, id_futures_roll_factory, roll_config);
    set_key(config, id_enabled_packages, packages);
    mx::call_method(c.global(id_bqia), id_set_config, config);
    return py::none();
}

// One FIGI's description: BQL's value, or the FIGI itself where BQL gave
// None; a FIGI that BQL did not answer is the mapping's own error.
PyObject *describe_each = nullptr;   // held for the process

MX_CALLABLE(_describe, (found, figi), .arg("found").arg("figi")) {
    py::object value = mx::steal(PyObject_GetItem(found.ptr(), figi.ptr()));
    return value.is_none() ? mx::borrow(figi.ptr()) : value;
}

// The description of each FIGI, as a function of the FIGI for Series.map.
// A plain dict, as to_dict() gives it, is answered from a dict of the
// descriptions made at once; any other mapping is asked FIGI by FIGI.
py::object description_map(mx::Call &c, py::handle table, mx::Id &column) {
    py::object found =
        mx::call_method(mx::call_method(table, id_set_index, id_figi)[column.h()], id_to_dict);
    if (!PyDict_CheckExact(found.ptr())) {
        py::object partial = mx::import_from(id_functools, id_partial, c.globals);
        return mx::call(partial, describe_each, found);
    }
    // The pairs are held first: storing one may run a key's __hash__ or
    // __eq__, which may change the dict that to_dict() gave.
    std::vector<std::pair<py::object, py::object>> pairs;
    pairs.reserve(static_cast<size_t>(PyDict_GET_SIZE(found.ptr())));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(found.ptr(), &pos, &key, &value))
        pairs.emplace_back(mx::borrow(key), mx::borrow(value));
    py::dict values;
    for (const auto &[k, v] : pairs)
        if (PyDict_SetItem(values.ptr(), k.ptr(), v.is_none() ? k.ptr() : v.ptr()) < 0)
            throw py::error_already_set();
    return mx::getattr(values, id_getitem);
}

py::object spx_default() {
    py::dict spx;
    spx["spx"] = mx::tuple_of({py::str("spx index"), py::str("")});
    return spx;
}

MX_FUNCTION(get_intraday_bars,
            (dict_sec_pcs, dict_fut, start, end, security_id_type, downsample_freq, tz, packages,
             add_description),
            .opt("dict_sec_pcs", spx_default())
            .opt("dict_fut", py::none())
            .opt("start", py::str("2024-06-01"))
            .opt("end", py::str("2024-07-01"))
            .opt("security_id_type", py::str("custom"))
            .opt("downsample_freq", py::none())
            .opt("tz", py::none())
            .opt("packages", packages_default())
            .opt("add_description", py::bool_(true))) {
    py::list securities;
    py::object mapping = py::none(), factory = py::none();
    if (!dict_sec_pcs.is_none()) {
        mapping = mx::call(c.global(id_get_id_mapping), dict_sec_pcs);
        py::object ids = mapping[security_id_type];
        mx::call_method(securities, id_extend, ids);
    }
    if (!dict_fut.is_none()) {
        factory = mx::call(c.global(id_get_roll_config), dict_fut);
        mx::call_method(securities, id_extend, mx::call_method(dict_fut, id_keys));
    }
    mx::call(c.global(id_set_intraday_config), mapping, factory, packages);
    py::object bars = mx::call_method(
        c.global(id_bqia), id_get_bars, mx::kw(id_securities, securities),
        mx::kw(id_security_id_type, security_id_type), mx::kw(id_start, start),
        mx::kw(id_end, end), mx::kw(id_tz, tz), mx::kw(id_downsample_freq, downsample_freq));
    if (!mx::truth(add_description)) return bars;

    py::object security = bars[id_security.h()];
    py::object figis = mx::call_method(mx::call_method(security, id_unique), id_tolist);
    py::object lookup = c.global(id_figi_to_id);
    // Each map is made as soon as its answer is in, before the next request.
    py::object short_names = description_map(
        c,
        mx::call(lookup, figis, mx::kw(id_id_col_name, id_short_name),
                 mx::kw(id_id_data_item, id_name)),
        id_short_name);
    py::object parsekeys = description_map(
        c,
        mx::call(lookup, figis, mx::kw(id_id_col_name, id_parsekey),
                 mx::kw(id_id_data_item, id_parsekyable_des)),
        id_parsekey);
    // A FIGI that BQL did not answer is a KeyError.
    mx::setitem(bars, id_short_name.h(), mx::call_method(security, id_map, short_names));
    mx::setitem(bars, id_parsekey.h(), mx::call_method(security, id_map, parsekeys));
    return bars;
}

// -------------------------------------------------------- event windows ----

py::list grid_columns() {
    return mx::text_list({"EVENT_NAME", "event_datetime", "datetime", "time_diff"});
}

py::object empty_grid(py::handle pd) {
    return mx::call_method(pd, id_DataFrame, py::list(), mx::kw(id_columns, grid_columns()));
}

using Held = std::vector<py::object>;

// The grid rows of the first `n` (event, release time) pairs, made one by one
// as the loop makes them, so that their values, the dtypes pandas infers
// from them and the first error are the loop's own.
py::object literal_grid(py::handle pd, py::handle timedelta, const Held &names,
                        const Held &times, size_t n, py::handle window) {
    py::list rows;
    for (size_t i = 0; i < n; ++i) {
        const py::object &event = names[i], &t = times[i];
        for (py::handle m : window) {
            py::object at = mx::add(t, mx::call(timedelta, mx::kw(id_minutes, m)));
            rows.append(mx::tuple_of({event, t, std::move(at), mx::borrow(m.ptr())}));
        }
    }
    return mx::call_method(pd, id_DataFrame, rows, mx::kw(id_columns, grid_columns()));
}

// The same grid by whole columns, for release times that are all pandas
// Timestamps (or NaT), whose sum with a timedelta is the column sum; null
// where the columns could come out otherwise than the rows would give them.
py::object column_grid(py::handle pd, py::handle np, py::handle timedelta, const Held &names,
                       const Held &times, size_t count, py::handle window, Py_ssize_t width) {
    // pandas infers a column from the set of its values: the pairs alone give
    // the name and release-time columns the rows would give
    py::list pair_rows;
    for (size_t i = 0; i < count; ++i) pair_rows.append(mx::tuple_of({names[i], times[i]}));
    py::object pairs = mx::call_method(
        pd, id_DataFrame, pair_rows,
        mx::kw(id_columns, mx::text_list({"EVENT_NAME", "event_datetime"})));
    py::object starts = pairs[id_event_datetime.h()];
    if (!mx::equal(mx::getattr(mx::getattr(starts, id_dtype), id_kind), id_M)) return py::object();

    // The sums at both ends of the window give the bar-time column's dtype
    // (a timedelta makes a Timestamp at least microseconds) and fail first
    // where any sum leaves the bounds of its unit.
    py::object lo = mx::add(mx::call_method(starts, id_min),
                            mx::call(timedelta, mx::kw(id_minutes, mx::item(window, 0))));
    py::object hi = mx::add(mx::call_method(starts, id_max),
                            mx::call(timedelta, mx::kw(id_minutes, mx::item(window, -1))));
    py::list ends;
    ends.append(mx::tuple_of({std::move(lo)}));
    ends.append(mx::tuple_of({std::move(hi)}));
    py::object probe = mx::call_method(pd, id_DataFrame, ends,
                                       mx::kw(id_columns, mx::text_list({"datetime"})));
    py::object kind = mx::getattr(probe[id_datetime.h()], id_dtype);
    if (!mx::equal(mx::getattr(kind, id_kind), id_M)) return py::object();

    py::object offsets = mx::call_method(np, id_array, mx::steal(PySequence_List(window.ptr())),
                                         mx::kw(id_dtype, id_int64));
    py::object diffs = mx::call_method(np, id_tile, offsets, py::int_(count));
    py::object base = mx::call_method(starts, id_astype, kind);
    py::object unit = mx::getattr(mx::getattr(base, id_dt), id_unit);
    py::object steps = mx::call_method(
        mx::call_method(pd, id_to_timedelta, diffs, mx::kw(id_unit, id_min_unit)), id_as_unit,
        unit);

    py::object repeat = py::int_(width);
    py::dict grid;
    grid[id_EVENT_NAME.h()] =
        mx::getattr(mx::call_method(pairs[id_EVENT_NAME.h()], id_repeat, repeat), id_array);
    grid[id_event_datetime.h()] = mx::getattr(mx::call_method(starts, id_repeat, repeat), id_array);
    grid[id_datetime.h()] =
        mx::add(mx::getattr(mx::call_method(base, id_repeat, repeat), id_array),
                mx::getattr(steps, id_array));
    grid["time_diff"] = diffs;
    return mx::call_method(pd, id_DataFrame, grid);
}

MX_FUNCTION(get_event_metadata, (df_calendar, pre_event_window, post_event_window),
            .arg("df_calendar")
            .opt("pre_event_window", py::int_(-5))
            .opt("post_event_window", py::int_(10))) {
    py::object pd = c.global(id_pd);
    py::object np = py::module_::import("numpy");

    // Distinct (event, release time) pairs, events in first-seen order and
    // each event's release times in first-seen order; unnamed rows match no
    // event, as an equality test against a missing name matches nothing.
    py::object named = df_calendar[id_EVENT_NAME.h()];
    py::object factorized = mx::call_method(pd, id_factorize, named);
    py::object codes = mx::item(factorized, 0), events = mx::item(factorized, 1);
    const Py_ssize_t nrows = mx::len(codes);
    if (nrows == 0) return empty_grid(pd);
    // Each distinct value, a missing name too, has its release times read.
    py::object when = df_calendar[id_event_datetime.h()];
    if (!mx::truth(mx::call_method(mx::add(codes, py::int_(1)), id_any))) return empty_grid(pd);
    // A grid built from rows holds an event's plain value, never a category.
    int categorical = PyObject_IsInstance(mx::getattr(events, id_dtype).ptr(),
                                          mx::getattr(pd, id_CategoricalDtype).ptr());
    if (categorical < 0) throw py::error_already_set();
    if (categorical)
        events = mx::call_method(mx::getattr(events, id_categories), id_take,
                                 mx::getattr(events, id_codes));

    // The release times as a Series, which the frame keeps as it is: from a
    // bare array pandas would read host datetimes (and None) as Timestamps.
    py::dict columns;
    columns[id_code.h()] = codes;
    columns[id_when.h()] = mx::call_method(when, id_reset_index, mx::kw(id_drop, Py_True));
    py::object pairs = mx::call_method(pd, id_DataFrame, columns);
    pairs = mx::call_method(pairs[mx::call_method(pairs[id_code.h()], id_ge, py::int_(0))],
                            id_drop_duplicates);
    pairs = mx::call_method(pairs, id_sort_values, id_code, mx::kw(id_kind, id_stable));
    py::object pair_codes = mx::call_method(pairs[id_code.h()], id_to_numpy);
    // read by index below, while rounding and timedelta run
    const Held names =
        held_items(mx::call_method(mx::call_method(events, id_take, pair_codes), id_tolist));
    const Held times = held_items(mx::call_method(pairs[id_when.h()], id_tolist));
    const Held code_list = held_items(mx::call_method(pair_codes, id_tolist));
    const size_t count = std::min({code_list.size(), times.size(), names.size()});

    // Event by event, as the loop goes: an event's release times are rounded
    // before its rows are made, and the window is first taken at the first
    // event's first row.
    py::object round = c.global(id_round);
    py::object stamp_type = mx::getattr(pd, id_Timestamp), nat = mx::getattr(pd, id_NaT);
    Held rounded;
    rounded.reserve(count);
    py::object window;
    auto take_window = [&] {
        if (window) return;
        py::object stop = mx::add(post_event_window, py::int_(1));
        window = mx::call(py::handle((PyObject *)&PyRange_Type), pre_event_window, stop);
    };
    bool stamps = true;
    size_t event_start = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && !mx::equal(code_list[i], code_list[i - 1])) {
            event_start = i;
            take_window();
        }
        py::object t;
        try {
            t = mx::call(round, times[i]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception) || event_start == 0) throw;
            // the rows of the events before this one came first
            literal_grid(pd, c.global(id_timedelta), names, rounded, event_start, window);
            throw;
        }
        stamps = stamps && (Py_TYPE(t.ptr()) == (PyTypeObject *)stamp_type.ptr() || t.is(nat));
        rounded.push_back(std::move(t));
    }
    take_window();
    const Py_ssize_t width = mx::len(window);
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

MX_FUNCTION(filter_bars_around_events,
            (df_bars, df_calendar, pre_event_window, post_event_window),
            .arg("df_bars")
            .arg("df_calendar")
            .opt("pre_event_window", py::int_(-5))
            .opt("post_event_window", py::int_(10))) {
    py::object grid = mx::call(c.global(id_get_event_metadata), df_calendar, pre_event_window,
                               post_event_window);
    py::object by_minute = mx::call_method(grid, id_set_index, id_datetime);
    py::object bars = mx::call_method(df_bars, id_set_index, id_datetime);
    py::object joined = mx::call_method(
        mx::call_method(by_minute, id_join, bars, mx::kw(id_how, id_left)), id_reset_index);
    // Each step rebinds the frame: pandas deprecates `inplace`, and these
    // intermediate frames are ours alone.
    joined = mx::call_method(joined, id_dropna, mx::kw(id_subset, mx::text_list({"key"})));

    py::list order;
    for (py::handle col : mx::getattr(by_minute, id_columns)) order.append(col);
    order.append(id_datetime.h());
    for (py::handle col : mx::getattr(bars, id_columns)) order.append(col);
    joined = joined[order];
    joined = mx::call_method(
        joined, id_sort_values,
        mx::kw(id_by, mx::text_list({"EVENT_NAME", "event_datetime", "key", "datetime"})));
    joined = mx::call_method(joined, id_reset_index, mx::kw(id_drop, Py_True));

    py::list keys = mx::text_list({"EVENT_NAME", "event_datetime"});
    py::object left = mx::call_method(joined, id_set_index, keys);
    py::object right =
        mx::call_method(mx::call_method(df_calendar, id_reset_index), id_set_index, keys);
    return mx::call_method(mx::call_method(left, id_join, right, mx::kw(id_how, id_left)),
                           id_reset_index);
}

}  // namespace

MX_MODULE(barlume, "BQuant intraday bars, futures roll configuration and event windows.") {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("dt") = py::module_::import("datetime");
    m.attr("pytz") = py::module_::import("pytz");
    m.attr("re") = py::module_::import("re");
    mx::bind_from(m, "pandas.tseries.offsets", {"BusinessDay", "DateOffset"});
    mx::bind_from(m, "datetime", {"timedelta"});

    const bool show = mx::read_show_warnings(m, os);

    // any failure of these imports, an interrupt included, leaves the module
    // without them
    mx::optional_import(
        [&] { m.attr("bqia") = py::module_::import("bloomberg.bquant.intraday"); }, show,
        "[bqia] 'bqia' is not installed.", PyExc_BaseException);
    mx::optional_import(
        [&] {
            py::object bql = py::module_::import("bql");
            m.attr("bql") = bql;
            m.attr("bq") = mx::call_method(bql, id_Service);
        },
        show, "'bql' is not installed.", PyExc_BaseException);

    mx::bind_from(m, ".querlin", {"get_figi_to_id_mapping", "round_event_datetime"});
    describe_each = mx::callable(m, "_describe").release().ptr();

    m.attr("PACKAGES") = mx::text_list({"macro", "equity", "fixed-income"});

    mx::define_functions(m);
}
