// Time rules of the frame contract: frequency codes and the Yahoo one-minute
// limits, exchange zones guessed from tickers, the `morvex_meta` record and
// the normalisation of daily and intraday time levels.
#include "morvex.hpp"

#include <cstring>

namespace {

// Module globals, read at every call so a rebinding reaches later calls.
mx::Id id_pd{"pd"};
mx::Id id_DAILY_FREQ{"DAILY_FREQ"};
mx::Id id_YF_INTERVAL_MAP{"YF_INTERVAL_MAP"};
mx::Id id_YAHOO_1M_MAX_DAYS{"YAHOO_1M_MAX_DAYS"};
mx::Id id_YAHOO_1M_LOOKBACK_DAYS{"YAHOO_1M_LOOKBACK_DAYS"};
mx::Id id_is_intraday_freq{"is_intraday_freq"};
mx::Id id_infer_exchange_tz{"infer_exchange_tz"};
mx::Id id_resolve_ticker_exchange_tz{"resolve_ticker_exchange_tz"};
mx::Id id_make_morvex_meta{"make_morvex_meta"};
mx::Id id_process_intraday_timestamps{"process_intraday_timestamps"};

// Attribute and key names used on every call.
mx::Id id_Timestamp{"Timestamp"};
mx::Id id_Timedelta{"Timedelta"};
mx::Id id_DatetimeIndex{"DatetimeIndex"};
mx::Id id_TimedeltaIndex{"TimedeltaIndex"};
mx::Id id_DataFrame{"DataFrame"};
mx::Id id_MultiIndex{"MultiIndex"};
mx::Id id_Index{"Index"};
mx::Id id_Series{"Series"};
mx::Id id_to_datetime{"to_datetime"};
mx::Id id_normalize{"normalize"};
mx::Id id_now{"now"};
mx::Id id_date{"date"};
mx::Id id_days{"days"};
mx::Id id_tz{"tz"};
mx::Id id_dt{"dt"};
mx::Id id_tz_localize{"tz_localize"};
mx::Id id_tz_convert{"tz_convert"};
mx::Id id_index{"index"};
mx::Id id_names{"names"};
mx::Id id_attrs{"attrs"};
mx::Id id_reset_index{"reset_index"};
mx::Id id_set_index{"set_index"};
mx::Id id_set_levels{"set_levels"};
mx::Id id_set_axis{"set_axis"};
mx::Id id_levels{"levels"};
mx::Id id_codes{"codes"};
mx::Id id_sortorder{"sortorder"};
mx::Id id_remove_unused_levels{"remove_unused_levels"};
mx::Id id_hasnans{"hasnans"};
mx::Id id_is_monotonic_increasing{"is_monotonic_increasing"};
mx::Id id_min{"min"};
mx::Id id_columns{"columns"};
mx::Id id_dtype{"dtype"};
mx::Id id_kind{"kind"};
mx::Id id_is_unique{"is_unique"};
mx::Id id_get_level_values{"get_level_values"};
mx::Id id_from_arrays{"from_arrays"};
mx::Id id_rename{"rename"};
mx::Id id_morvex_meta{"morvex_meta"};
mx::Id id_freq{"freq"};
mx::Id id_index_semantics{"index_semantics"};
mx::Id id_output_tz{"output_tz"};
mx::Id id_exchange_tz{"exchange_tz"};
mx::Id id_frame_schema{"frame_schema"};
mx::Id id_name{"name"};
mx::Id id_axis{"axis"};
mx::Id id_ambiguous{"ambiguous"};
mx::Id id_nonexistent{"nonexistent"};
mx::Id id_numpy{"numpy"};
mx::Id id_StringDtype{"StringDtype"};
mx::Id id_DatetimeTZDtype{"DatetimeTZDtype"};

mx::Id id_D{"D"};
mx::Id id_DATE{"DATE"};
mx::Id id_DATETIME{"DATETIME"};
mx::Id id_UTC{"UTC"};
mx::Id id_infer{"infer"};
mx::Id id_shift_forward{"shift_forward"};

using mx::Check;
using mx::Result;

// Only the exact text "UTC" asks for UTC wall time.
inline bool is_utc(py::handle tz) {
    if (!PyUnicode_CheckExact(tz.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(tz.ptr(), "UTC") == 0;
}

// ----------------------------------------------------- frequency codes ----

MX_FUNCTION(is_intraday_freq, (freq),
            .arg("freq", Check::OptStr, "Optional[str]")
            .returns("bool")) {
    if (freq.is_none()) return py::bool_(false);
    py::str upper = mx::str_upper(freq);
    py::object daily = c.global(id_DAILY_FREQ);
    bool is_daily = mx::equal(upper, daily) || mx::equal(upper, id_D);
    return py::bool_(!is_daily);
}

MX_FUNCTION(index_time_level, (freq),
            .arg("freq", Check::OptStr, "Optional[str]")
            .returns("str", Result::Str)) {
    py::object r = mx::call(c.global(id_is_intraday_freq), freq);
    return mx::borrow(mx::truth(r) ? id_DATETIME.get() : id_DATE.get());
}

MX_FUNCTION(yf_interval_for_freq, (freq),
            .arg("freq", Check::Str, "str")
            .returns("str", Result::Str)) {
    py::str key = mx::str_upper(freq);
    py::object map = c.global(id_YF_INTERVAL_MAP);
    if (!mx::contains(map, key)) {
        py::object allowed = mx::steal(PySequence_List(map.ptr()));
        if (PyList_Sort(allowed.ptr()) < 0) throw py::error_already_set();
        py::object msg = mx::steal(PyUnicode_FromFormat(
            "Unsupported intraday freq `%U` for Yahoo. Allowed: %S", freq.ptr(), allowed.ptr()));
        mx::raise(PyExc_ValueError, msg);
    }
    return mx::steal(PyObject_GetItem(map.ptr(), key.ptr()));
}

MX_FUNCTION(validate_yahoo_1m_range, (start, end, now),
            .arg("start", Check::Str, "str")
            .arg("end", Check::Str, "str")
            .kwonly()
            .opt("now", py::none(), "Optional[pd.Timestamp]")
            .returns("None")
            .doc("Guard Yahoo 1m requests: max ~7 days per call, within last ~60 days.")) {
    py::object pd = c.global(id_pd);
    py::object Timestamp = mx::getattr(pd, id_Timestamp);
    py::object start_ts = mx::call(Timestamp, start);
    py::object end_ts = mx::call(Timestamp, end);
    if (mx::less(end_ts, start_ts)) {
        mx::raise(PyExc_ValueError, mx::steal(PyUnicode_FromFormat(
            "end (%U) must be on or after start (%U)", end.ptr(), start.ptr())));
    }

    py::object start_day = mx::call_method(start_ts, id_normalize);
    py::object end_day = mx::call_method(end_ts, id_normalize);
    py::object diff = mx::steal(PyNumber_Subtract(end_day.ptr(), start_day.ptr()));
    py::object one = py::int_(1);
    py::object span = mx::add(mx::getattr(diff, id_days), one);
    py::object max_days = c.global(id_YAHOO_1M_MAX_DAYS);
    int too_long = PyObject_RichCompareBool(span.ptr(), max_days.ptr(), Py_GT);
    if (too_long < 0) throw py::error_already_set();
    if (too_long) {
        mx::raise(PyExc_ValueError, mx::steal(PyUnicode_FromFormat(
            "Yahoo Finance 1m data is limited to %U days per request; requested span is %U "
            "days (%U to %U).",
            mx::format(max_days).ptr(), mx::format(span).ptr(), start.ptr(), end.ptr())));
    }

    py::object ref = now.is_none() ? mx::call_method(Timestamp, id_now) : mx::borrow(now.ptr());
    py::object lookback = c.global(id_YAHOO_1M_LOOKBACK_DAYS);
    py::object delta = mx::call_method(pd, id_Timedelta, mx::kw(id_days, lookback));
    py::object cutoff =
        mx::steal(PyNumber_Subtract(mx::call_method(ref, id_normalize).ptr(), delta.ptr()));
    if (mx::less(start_day, cutoff)) {
        py::object cutoff_date = mx::call_method(cutoff, id_date);
        mx::raise(PyExc_ValueError, mx::steal(PyUnicode_FromFormat(
            "Yahoo Finance 1m data is only available within the last %U days; start %U is "
            "before %U.",
            mx::format(lookback).ptr(), start.ptr(), mx::format(cutoff_date).ptr())));
    }
    return py::none();
}

// ------------------------------------------------------ exchange zones ----

mx::Id tz_hong_kong{"Asia/Hong_Kong"};
mx::Id tz_new_york{"America/New_York"};
mx::Id tz_shanghai{"Asia/Shanghai"};
mx::Id tz_singapore{"Asia/Singapore"};
mx::Id tz_tokyo{"Asia/Tokyo"};
mx::Id tz_kuala_lumpur{"Asia/Kuala_Lumpur"};
mx::Id tz_toronto{"America/Toronto"};
mx::Id tz_sydney{"Australia/Sydney"};
mx::Id tz_chicago{"America/Chicago"};

struct PrefixZone {
    char a, b;
    mx::Id *zone;
};
const PrefixZone kPrefixZones[] = {
    {'H', 'K', &tz_hong_kong}, {'U', 'S', &tz_new_york},     {'S', 'H', &tz_shanghai},
    {'S', 'Z', &tz_shanghai},  {'C', 'N', &tz_shanghai},     {'S', 'G', &tz_singapore},
    {'J', 'P', &tz_tokyo},     {'M', 'Y', &tz_kuala_lumpur}, {'C', 'A', &tz_toronto},
    {'A', 'U', &tz_sydney},
};
// The Chicago markers are ".NAME." and " NAME "; each begins at a full stop
// or a blank, as do the Hong Kong and US markers.
const char *const kChicagoNames[] = {"CBOT", "CME", "NYMEX", "COMEX"};

// The zone rules in one pass over the code points of the ticker.  `Fold`
// upper-cases ASCII letters on the fly (the ticker is ASCII); otherwise the
// text is already Python's upper-cased form.  Every marker is ASCII, so code
// points outside ASCII never match one.
template <class T, bool Fold>
mx::Id *zone_rules(const T *s, size_t n) {
    auto at = [s](size_t i) -> Py_UCS4 {
        Py_UCS4 ch = s[i];
        if (Fold && ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
        return ch;
    };
    auto matches = [&](size_t i, const char *lit) {
        for (; *lit; ++lit, ++i)
            if (i >= n || at(i) != static_cast<unsigned char>(*lit)) return false;
        return true;
    };
    size_t dot = 0;
    while (dot < n && s[dot] != '.') ++dot;
    if (dot == 2 && dot < n) {
        const Py_UCS4 a = at(0), b = at(1);
        for (const PrefixZone &p : kPrefixZones)
            if (a == static_cast<Py_UCS4>(p.a) && b == static_cast<Py_UCS4>(p.b)) return p.zone;
    }
    bool hk = false, us = false;
    for (size_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = s[i];
        if (ch != '.' && ch != ' ') continue;
        for (const char *name : kChicagoNames) {
            if (matches(i + 1, name)) {
                const size_t end = i + 1 + std::strlen(name);
                if (end < n && s[end] == ch) return &tz_chicago;
            }
        }
        if (ch == '.') {
            hk = hk || matches(i + 1, "HK");
        } else {
            hk = hk || matches(i + 1, "HK ");
            us = us || matches(i + 1, "US ");
        }
    }
    if (hk) return &tz_hong_kong;
    if (us) return &tz_new_york;
    return nullptr;
}

MX_FUNCTION(infer_exchange_tz, (ticker),
            .arg("ticker", Check::Str, "str")
            .returns("Optional[str]", Result::OptStr)
            .doc("Best-effort exchange timezone from ticker naming conventions.")) {
    PyObject *text = ticker.ptr();  // exactly a str: declared above
    mx::Id *zone;
    if (PyUnicode_IS_ASCII(text)) {
        zone = zone_rules<Py_UCS1, true>(PyUnicode_1BYTE_DATA(text),
                                          static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    } else {
        // other text through str.upper itself ("ﬀ" upper-cases to "FF")
        py::str upper = mx::str_upper(ticker);
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(upper.ptr()));
        const void *data = PyUnicode_DATA(upper.ptr());
        switch (PyUnicode_KIND(upper.ptr())) {
        case PyUnicode_1BYTE_KIND:
            zone = zone_rules<Py_UCS1, false>(static_cast<const Py_UCS1 *>(data), n);
            break;
        case PyUnicode_2BYTE_KIND:
            zone = zone_rules<Py_UCS2, false>(static_cast<const Py_UCS2 *>(data), n);
            break;
        default:
            zone = zone_rules<Py_UCS4, false>(static_cast<const Py_UCS4 *>(data), n);
            break;
        }
    }
    if (!zone) return py::none();
    return mx::borrow(zone->get());
}

MX_FUNCTION(resolve_ticker_exchange_tz, (ticker, timestamps),
            .arg("ticker", Check::Str, "str")
            .arg("timestamps", "pd.DatetimeIndex")
            .returns("Optional[str]", Result::OptStr)
            .doc("Exchange IANA zone for a ticker: index tz when aware, else ticker heuristics.")) {
    PyObject *tz = nullptr;
    if (mx::cpython::lookup_attr(timestamps.ptr(), id_tz.get(), &tz) < 0)
        throw py::error_already_set();
    bool aware = tz && tz != Py_None;
    Py_XDECREF(tz);
    if (aware) {
        py::object again = mx::getattr(timestamps, id_tz);
        return mx::steal(PyObject_Str(again.ptr()));
    }
    return mx::call(c.global(id_infer_exchange_tz), ticker);
}

MX_FUNCTION(lookup_ticker_exchange_tz, (ticker, exchange_tz, timestamps),
            .arg("ticker", Check::Str, "str")
            .opt("exchange_tz", py::none(), "Optional[Union[str, Dict[str, str]]]")
            .opt("timestamps", py::none(), "Optional[pd.DatetimeIndex]")
            .returns("Optional[str]", Result::OptStr)
            .doc("Resolve exchange zone for one ticker from explicit param or heuristics.")) {
    if (PyDict_Check(exchange_tz.ptr())) {
        if (PyDict_CheckExact(exchange_tz.ptr())) {
            PyObject *v = PyDict_GetItemWithError(exchange_tz.ptr(), ticker.ptr());
            if (v) return mx::borrow(v);
            if (PyErr_Occurred()) throw py::error_already_set();
        } else {
            if (mx::contains(exchange_tz, ticker))
                return mx::steal(PyObject_GetItem(exchange_tz.ptr(), ticker.ptr()));
        }
    } else if (mx::truth(exchange_tz)) {
        if (PyUnicode_CheckExact(exchange_tz.ptr())) return mx::borrow(exchange_tz.ptr());
        return mx::steal(PyObject_Str(exchange_tz.ptr()));
    }
    if (!timestamps.is_none())
        return mx::call(c.global(id_resolve_ticker_exchange_tz), ticker, timestamps);
    return mx::call(c.global(id_infer_exchange_tz), ticker);
}

MX_FUNCTION(summarize_exchange_tz_meta, (exchange_tz_by_ticker),
            .arg("exchange_tz_by_ticker", Check::Dict, "Dict[str, str]")
            .returns("Optional[Union[str, Dict[str, str]]]")
            .doc("Collapse per-ticker zones to a string when all tickers share one zone.")) {
    PyObject *d = exchange_tz_by_ticker.ptr();
    if (PyDict_GET_SIZE(d) == 0) return py::none();  // exactly a dict: declared above
    // set(d.values()) as the values iterator walks the dict: a value's
    // __hash__ may change it, which ends the walk with the iterator's errors.
    const Py_ssize_t size = PyDict_GET_SIZE(d);
    py::object distinct = mx::steal(PySet_New(nullptr));
    Py_ssize_t pos = 0, left = size;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value)) {
        if (left-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            throw py::error_already_set();
        }
        py::object held = mx::borrow(value);
        if (PySet_Add(distinct.ptr(), held.ptr()) < 0) throw py::error_already_set();
        if (PyDict_GET_SIZE(d) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
        }
    }
    if (PySet_GET_SIZE(distinct.ptr()) == 1) {
        py::object it = mx::steal(PyObject_GetIter(distinct.ptr()));
        return mx::steal(PyIter_Next(it.ptr()));
    }
    return mx::steal(PyDict_Copy(d));
}

// ------------------------------------------------ metadata record -------

MX_FUNCTION(make_morvex_meta, (freq, index_semantics, output_tz, exchange_tz, frame_schema),
            .arg("freq", Check::Str, "str")
            .kwonly()
            .arg("index_semantics", Check::Str, "str")
            .opt("output_tz", py::none(), Check::OptStr, "Optional[str]")
            .opt("exchange_tz", py::none(), "Optional[Union[str, Dict[str, str]]]")
            .opt("frame_schema", py::none(), Check::OptStr, "Optional[str]")
            .returns("Dict[str, Any]", Result::Dict)) {
    py::dict meta;
    meta[id_freq.h()] = freq;
    meta[id_index_semantics.h()] = index_semantics;
    meta[id_output_tz.h()] = output_tz;
    if (!exchange_tz.is_none()) meta[id_exchange_tz.h()] = exchange_tz;
    if (!frame_schema.is_none()) meta[id_frame_schema.h()] = frame_schema;
    return meta;
}

MX_FUNCTION(attach_morvex_meta, (df),
            .arg("df", "pd.DataFrame")
            .varkw("kwargs")
            .returns("pd.DataFrame")) {
    // Built before the frame is touched: a failing build leaves attrs alone.
    py::object meta = mx::call_kwargs(c.global(id_make_morvex_meta), c.kwargs());
    py::object attrs = mx::getattr(df, id_attrs);
    if (PyObject_SetItem(attrs.ptr(), id_morvex_meta.get(), meta.ptr()) < 0)
        throw py::error_already_set();
    return mx::borrow(df.ptr());
}

// ------------------------------------------------------- time levels ----

// pandas' own route: every level through a column and back.
py::object normalize_daily_literal(py::handle pd, py::handle df, py::handle date_level) {
    py::object out = mx::call_method(df, id_reset_index);
    py::object col = mx::call_method(pd, id_to_datetime, out[date_level]);
    if (!mx::getattr(mx::getattr(col, id_dt), id_tz).is_none())
        col = mx::call_method(mx::getattr(col, id_dt), id_tz_localize, py::none());
    col = mx::call_method(mx::getattr(col, id_dt), id_normalize);
    mx::setitem(out, date_level, col);
    py::object names =
        mx::steal(PySequence_List(mx::getattr(mx::getattr(df, id_index), id_names).ptr()));
    return mx::call_method(out, id_set_index, names);
}

// A dtype the column round trip of reset_index/set_index gives back as it
// was: numpy dtypes but object, pandas' text dtype and zoned datetimes.
bool round_trips(py::handle pd, py::handle np_dtype, py::handle dtype) {
    // Object labels are inferred afresh by set_index (texts become str).
    if (PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject *>(np_dtype.ptr())))
        return !mx::equal(mx::getattr(dtype, id_kind), "O");
    for (mx::Id *name : {&id_StringDtype, &id_DatetimeTZDtype}) {
        py::object t = mx::getattr(pd, *name);
        int ok = PyObject_IsInstance(dtype.ptr(), t.ptr());
        if (ok < 0) throw py::error_already_set();
        if (ok) return true;
    }
    return false;
}

// The index the literal route would build, made from the levels alone, or a
// null object where that could differ: anything but a plain frame with rows
// and a MultiIndex of two or more named, distinct levels, text column labels
// and levels that come back from a column as they were.  set_index factorizes
// every column afresh, so its levels hold only the values in use, sorted,
// without missing values or a frequency; the shortcut drops unused values and
// otherwise takes only levels that are already in that form.
py::object normalize_daily_levels(const mx::Call &c, py::handle pd, py::handle df,
                                  py::handle date_level) {
    if (Py_TYPE(df.ptr()) != reinterpret_cast<PyTypeObject *>(mx::getattr(pd, id_DataFrame).ptr()))
        return py::object();
    py::object idx = mx::getattr(df, id_index);
    if (Py_TYPE(idx.ptr()) !=
        reinterpret_cast<PyTypeObject *>(mx::getattr(pd, id_MultiIndex).ptr()))
        return py::object();
    // The literal route asks the frame for its length too (set_index), so
    // whatever len() raises is the call's error.
    const Py_ssize_t nrows = mx::len(df);
    if (nrows == 0) return py::object();
    if (!mx::getattr(idx, id_sortorder).is_none()) return py::object();

    // Every name a text, none twice, one of them date_level.  The list is
    // read item by item as it is now: Python code that runs below may reach it.
    py::object names = mx::steal(PySequence_List(mx::getattr(idx, id_names).ptr()));
    py::object seen = mx::steal(PySet_New(nullptr));
    Py_ssize_t nlevels = 0, pos = -1;
    bool plain = true;
    mx::for_each(names, [&](py::handle name) {
        if (!PyUnicode_CheckExact(name.ptr())) return plain = false;
        const int dup = PySet_Contains(seen.ptr(), name.ptr());
        if (dup < 0) throw py::error_already_set();
        if (dup) return plain = false;
        if (PySet_Add(seen.ptr(), name.ptr()) < 0) throw py::error_already_set();
        if (mx::equal(name, date_level)) pos = nlevels;
        ++nlevels;
        return true;
    });
    // One level comes back from set_index as a flat index, not a MultiIndex.
    if (!plain || pos < 0 || nlevels < 2) return py::object();

    py::object columns = mx::getattr(df, id_columns);
    if (Py_TYPE(columns.ptr()) != reinterpret_cast<PyTypeObject *>(mx::getattr(pd, id_Index).ptr()))
        return py::object();
    // Column labels of another kind change their index type once the level
    // names join them in reset_index.
    py::object col_dtype = mx::getattr(columns, id_dtype);
    py::object col_kind = mx::getattr(col_dtype, id_kind);
    if (!mx::equal(col_kind, "O")) return py::object();
    // An empty column index is inferred afresh from the level names that
    // pass through it (pandas 3 makes it str).
    const Py_ssize_t ncols = mx::len(columns);
    if (ncols == 0) return py::object();
    bool clash = false;
    mx::for_each(names, [&](py::handle name) { return !(clash = mx::contains(columns, name)); });
    if (clash) return py::object();

    {
        py::object np_dtype = mx::import_from(id_numpy, id_dtype, c.globals);
        py::object levels = mx::getattr(idx, id_levels);
        for (Py_ssize_t i = 0; i < nlevels; ++i) {
            py::object level = mx::steal(PySequence_GetItem(levels.ptr(), i));
            if (!round_trips(pd, np_dtype, mx::getattr(level, id_dtype))) return py::object();
        }
        py::object level = mx::steal(PySequence_GetItem(levels.ptr(), pos));
        if (!mx::equal(mx::getattr(mx::getattr(level, id_dtype), id_kind), "M")) return py::object();
    }

    idx = mx::call_method(idx, id_remove_unused_levels);
    py::object levels = mx::getattr(idx, id_levels);
    py::object codes = mx::getattr(idx, id_codes);
    // Every level made before the list that holds them exists.
    std::vector<py::object> rebuilt;
    rebuilt.reserve(static_cast<size_t>(nlevels));
    for (Py_ssize_t i = 0; i < nlevels; ++i) {
        py::object level = mx::steal(PySequence_GetItem(levels.ptr(), i));
        if (mx::truth(mx::getattr(level, id_hasnans))) return py::object();
        py::object kind = mx::getattr(mx::getattr(level, id_dtype), id_kind);
        if (i == pos) {
            if (!mx::getattr(level, id_tz).is_none())
                level = mx::call_method(level, id_tz_localize, py::none());
            level = mx::call_method(level, id_normalize);
            // A missing date stays missing (code -1) on both routes.
        } else {
            // A missing label comes back from the column as NaN, which
            // changes the dtype of an integer or boolean level.
            py::object level_codes = mx::steal(PySequence_GetItem(codes.ptr(), i));
            if (mx::less(mx::call_method(level_codes, id_min), py::int_(0))) return py::object();
        }
        if (!mx::truth(mx::getattr(level, id_is_monotonic_increasing)) ||
            !mx::truth(mx::getattr(level, id_is_unique)))
            return py::object();
        // set_index gives levels without a frequency
        if (mx::equal(kind, "M"))
            level = mx::call_method(pd, id_DatetimeIndex, level, mx::kw(id_freq, py::none()));
        else if (mx::equal(kind, "m"))
            level = mx::call_method(pd, id_TimedeltaIndex, level, mx::kw(id_freq, py::none()));
        rebuilt.push_back(std::move(level));
    }

    py::object new_idx = mx::call_method(idx, id_set_levels, mx::list_of(std::move(rebuilt)));
    return mx::call_method(df, id_set_axis, new_idx, mx::kw(id_axis, py::int_(0)));
}

MX_FUNCTION(normalize_daily_index, (df, date_level),
            .arg("df", "pd.DataFrame")
            .opt("date_level", py::str("DATE"), Check::Str, "str")
            .returns("pd.DataFrame")
            .doc("Ensure daily index level is naive calendar dates (no timezone).")) {
    py::object pd = c.global(id_pd);
    py::object fast = normalize_daily_levels(c, pd, df, date_level);
    if (fast) return fast;
    return normalize_daily_literal(pd, df, date_level);
}

MX_FUNCTION(process_intraday_timestamps, (timestamps, exchange_tz, output_tz),
            .arg("timestamps", "pd.DatetimeIndex")
            .kwonly()
            .opt("exchange_tz", py::none(), Check::OptStr, "Optional[str]")
            .opt("output_tz", py::none(), Check::OptStr, "Optional[str]")
            .returns("pd.DatetimeIndex")
            .doc("Normalize intraday timestamps per the index/timezone contract.")) {
    py::object pd = c.global(id_pd);
    py::object DatetimeIndex = mx::getattr(pd, id_DatetimeIndex);
    py::object ts = mx::call(DatetimeIndex, mx::call_method(pd, id_to_datetime, timestamps));
    const bool utc = is_utc(output_tz);
    if (!mx::getattr(ts, id_tz).is_none()) {
        if (utc) ts = mx::call_method(ts, id_tz_convert, id_UTC);
        return mx::call_method(ts, id_tz_localize, py::none());
    }
    if (!utc) return ts;
    // None or exactly a str: declared above
    if (exchange_tz.is_none() || PyUnicode_GET_LENGTH(exchange_tz.ptr()) == 0) {
        mx::raise(PyExc_ValueError,
            py::str("exchange_tz is required for output_tz='UTC' when timestamps are naive"));
    }
    ts = mx::call_method(ts, id_tz_localize, exchange_tz, mx::kw(id_ambiguous, id_infer),
                         mx::kw(id_nonexistent, id_shift_forward));
    ts = mx::call_method(ts, id_tz_convert, id_UTC);
    return mx::call_method(ts, id_tz_localize, py::none());
}

MX_FUNCTION(convert_intraday_time_values, (values, exchange_tz, output_tz),
            .arg("values")
            .kwonly()
            .opt("exchange_tz", py::none(), Check::OptStr, "Optional[str]")
            .opt("output_tz", py::none(), Check::OptStr, "Optional[str]")
            .doc("Convert a naive intraday timestamp column/series when "
                 "``output_tz='UTC'``.")) {
    if (!is_utc(output_tz)) return mx::borrow(values.ptr());
    py::object pd = c.global(id_pd);
    py::object process = c.global(id_process_intraday_timestamps);
    py::object converted =
        mx::call(process, mx::call_method(pd, id_DatetimeIndex, values),
                 mx::kw(id_exchange_tz, exchange_tz), mx::kw(id_output_tz, output_tz));
    py::object Series = mx::getattr(pd, id_Series);
    return mx::call(Series, converted, mx::kw(id_index, mx::getattr(values, id_index)));
}

MX_FUNCTION(apply_intraday_index_level, (df, level_name, exchange_tz, output_tz),
            .arg("df", "pd.DataFrame")
            .arg("level_name", Check::Str, "str")
            .kwonly()
            .opt("exchange_tz", py::none(), Check::OptStr, "Optional[str]")
            .opt("output_tz", py::none(), Check::OptStr, "Optional[str]")
            .returns("pd.DataFrame")) {
    py::object pd = c.global(id_pd);
    py::object process = c.global(id_process_intraday_timestamps);
    py::object idx = mx::getattr(df, id_index);
    py::object converted =
        mx::call(process, mx::call_method(idx, id_get_level_values, level_name),
                 mx::kw(id_exchange_tz, exchange_tz), mx::kw(id_output_tz, output_tz));
    py::object multi = mx::getattr(pd, id_MultiIndex);
    int is_multi = PyObject_IsInstance(idx.ptr(), multi.ptr());
    if (is_multi < 0) throw py::error_already_set();
    py::object new_idx;
    if (is_multi) {
        py::object names = mx::steal(PySequence_List(mx::getattr(idx, id_names).ptr()));
        // `for i, name in enumerate(names)`: a name's __eq__ may reach the list.
        std::vector<py::object> arrays;
        mx::for_each(names, [&](py::handle name) {
            const Py_ssize_t i = static_cast<Py_ssize_t>(arrays.size());
            arrays.push_back(mx::equal(name, level_name)
                                 ? converted
                                 : mx::call_method(idx, id_get_level_values, py::int_(i)));
        });
        new_idx = mx::call_method(multi, id_from_arrays, mx::list_of(std::move(arrays)),
                                 mx::kw(id_names, names));
    } else {
        new_idx = mx::call_method(converted, id_rename, mx::getattr(idx, id_name));
    }
    return mx::call_method(df, id_set_axis, new_idx, mx::kw(id_axis, py::int_(0)));
}

}  // namespace

MX_MODULE(_horalune, "Shared time/index helpers for historical data channels.") {
    mx::bind_from(m, "typing", {"Any", "Dict", "Optional", "Union"});
    m.attr("pd") = py::module_::import("pandas");

    m.attr("DAILY_FREQ") = py::str("1D");
    py::dict yf;
    for (const char *code : {"1M", "2M", "5M", "15M", "30M", "60M", "90M", "1H"}) {
        std::string value(code);
        value.back() = static_cast<char>(value.back() - 'A' + 'a');
        yf[code] = py::str(value);
    }
    m.attr("YF_INTERVAL_MAP") = yf;
    mx::define_functions(m, "yf_interval_for_freq");

    m.attr("YAHOO_1M_MAX_DAYS") = py::int_(7);
    m.attr("YAHOO_1M_LOOKBACK_DAYS") = py::int_(60);
    mx::define_functions(m);
}
