// Dataset models over dated vendor snapshots in object storage: supply-chain
// relations (with ticker and FIGI conversion through BQL) and economist
// estimates, plus two date helpers.
#include "morvex.hpp"

#include <cstring>

namespace {

using mx::Check;
using mx::Result;

mx::Id id_pd{"pd"};
mx::Id id_boto3{"boto3"};
mx::Id id_pa{"pa"};
mx::Id id_pq{"pq"};
mx::Id id_tqdm{"tqdm"};
mx::Id id_bisect{"bisect"};
mx::Id id_datetime{"datetime"};
mx::Id id_timedelta{"timedelta"};
mx::Id id_list_s3_objects{"list_s3_objects"};
mx::Id id_read_from_s3{"read_from_s3"};
mx::Id id_ticker_to_figi{"ticker_to_figi"};
mx::Id id_figi_to_ticker{"figi_to_ticker"};
mx::Id id_require_boto3{"_require_boto3"};
mx::Id id_require_pyarrow{"_require_pyarrow"};
mx::Id id_max{"max"};
mx::Id id_range{"range"};

// attributes, methods and keywords
mx::Id a_data{"data"};
mx::Id a_bq{"bq"};
mx::Id a_dataset{"dataset"};
mx::Id a_dataset_name{"dataset_name"};
mx::Id a_dataset_names{"dataset_names"};
mx::Id a_bucket{"bucket"};
mx::Id a_folder_path{"folder_path"};
mx::Id a_file_path{"file_path"};
mx::Id a_file_date{"file_date"};
mx::Id a_file_path_func{"file_path_func"};
mx::Id a_prefix{"prefix"};
mx::Id a_data_format{"data_format"};
mx::Id a_by_chunks{"by_chunks"};
mx::Id a_chunksize{"chunksize"};
mx::Id a_column{"column"};
mx::Id a_columns{"columns"};
mx::Id a_key{"key"};
mx::Id a_axis{"axis"};
mx::Id a_days{"days"};
mx::Id a_drop{"drop"};
mx::Id a_filters{"filters"};
mx::Id a_get_distinct{"get_distinct"};
mx::Id a_load_snapshot{"_load_snapshot"};
mx::Id a_reset_index{"reset_index"};
mx::Id a_isin{"isin"};
mx::Id a_get{"get"};
mx::Id a_to_datetime{"to_datetime"};
mx::Id a_date{"date"};
mx::Id a_dt{"dt"};
mx::Id a_loc{"loc"};
mx::Id a_strptime{"strptime"};
mx::Id a_strftime{"strftime"};
mx::Id a_weekday{"weekday"};
mx::Id a_bisect_right{"bisect_right"};
mx::Id a_execute{"execute"};
mx::Id a_df{"df"};
mx::Id a_to_dict{"to_dict"};
mx::Id a_concat{"concat"};
mx::Id a_values{"values"};
mx::Id a_items{"items"};
mx::Id a_tolist{"tolist"};
mx::Id a_map{"map"};
mx::Id a_resource{"resource"};
mx::Id a_Object{"Object"};
mx::Id a_read{"read"};
mx::Id a_ParquetFile{"ParquetFile"};
mx::Id a_BufferReader{"BufferReader"};
mx::Id a_num_row_groups{"num_row_groups"};
mx::Id a_set_description{"set_description"};
mx::Id a_read_row_group{"read_row_group"};
mx::Id a_to_pylist{"to_pylist"};
mx::Id a_rename{"rename"};
mx::Id a_read_parquet{"read_parquet"};

mx::Id t_slash{"/"};
mx::Id t_dash{"-"};
mx::Id t_empty{""};
mx::Id t_blank{" "};
mx::Id t_close{")"};
mx::Id t_ymd{"%Y%m%d"};
mx::Id t_s3{"s3"};
mx::Id t_scheme{"s3://"};
mx::Id t_csv_gz{"csv.gz"};
mx::Id t_eq{"=="};
mx::Id t_supplier{"supplier"};
mx::Id t_customer{"customer"};
mx::Id t_competitor{"competitor"};
mx::Id t_figi_query{"get(ID_BB_GLOBAL) for("};
mx::Id t_ticker_query{"get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for("};
mx::Id t_splc_root{"alt_data/supply_chain/dl/datasets/"};
mx::Id t_snapshots{"/snapshots/"};
mx::Id t_distributions{"/distributions/"};
mx::Id t_csv_gz_suffix{".csv.gz"};
mx::Id k_Body{"Body"};
mx::Id c_start{"RELTNSHP_START_DT"};
mx::Id c_end{"RELTNSHP_END_DT"};
mx::Id c_figi{"ID_BB_GLOBAL"};
mx::Id c_relationship{"RELATIONSHIP"};
mx::Id c_related_figi{"RELATED_FIGI"};
mx::Id c_survey{"economistSurveyTimestamp"};
mx::Id c_snapshot_date{"dlSnapshotDate"};
mx::Id c_column0{"column0"};
mx::Id c_event_ticker{"event_ticker"};
mx::Id c_TICKER{"TICKER"};
mx::Id c_EXCH_CODE{"EXCH_CODE"};
mx::Id c_MARKET_SECTOR_DES{"MARKET_SECTOR_DES"};

// the host's own timedelta and bisect_right, as the module bound them
mx::Own own_timedelta;
mx::Own own_bisect_right;

// a & b, a | b: masks combined as pandas combines them
py::object bit_and(py::handle a, py::handle b) { return mx::steal(PyNumber_And(a.ptr(), b.ptr())); }
py::object bit_or(py::handle a, py::handle b) { return mx::steal(PyNumber_Or(a.ptr(), b.ptr())); }

// frame[mask] numbered from 0 again
py::object select(py::handle frame, py::handle mask) {
    py::object rows = frame[mask];
    return mx::call_method(rows, a_reset_index, mx::kw(a_drop, py::handle(Py_True)));
}

// the calendar date of a bound: pandas' parse of it, time of day dropped
py::object calendar_date(py::handle pd, py::handle text) {
    return mx::call_method(mx::call_method(pd, a_to_datetime, text), a_date);
}

// The snapshot date to load: the latest listed one, or the caller's date
// without dashes, which must be listed (an assertion, as `python -O` skips it).
py::object choose_snapshot(mx::Call &c, py::handle dates, py::handle as_of_date) {
    py::object latest = mx::call(c.global(id_max), dates);
    if (as_of_date.is_none()) return latest;
    // None or exactly a str: declared by both callers
    py::object date =
        mx::steal(PyUnicode_Replace(as_of_date.ptr(), t_dash.get(), t_empty.get(), -1));
    if (mx::assertions_enabled() && !mx::contains(dates, date))
        mx::raise(PyExc_AssertionError,
                  mx::concat({date, py::str(" is not valid. Valid snapshot dates: "),
                              py::str(dates), py::str(".")}));
    return date;
}

// ------------------------------------------------------------ functions ----

MX_FUNCTION(_require_pyarrow, (), .returns("None")) {
    if (c.global(id_pa).is_none() || c.global(id_pq).is_none())
        mx::raise(PyExc_ModuleNotFoundError,
                  py::str("pyarrow is required for source='s3'. Install with: pip install "
                          "pyarrow  or  pip install morvex-data[s3]"));
    return py::none();
}

MX_FUNCTION(_require_boto3, (), .returns("None")) {
    if (c.global(id_boto3).is_none())
        mx::raise(PyExc_ModuleNotFoundError,
                  py::str("boto3 is required for source='s3'. Install with: pip install boto3  "
                          "or  pip install morvex-data[s3]"));
    return py::none();
}

MX_FUNCTION(get_next_friday, (date_string),
            .arg("date_string", Check::Str, "str")
            .returns("str", Result::Str)
            .doc("Calculates the date of the next Friday from a given date string.\n"
                 "\n"
                 "Args:\n"
                 "    date_string (str): A date string in the format 'yyyymmdd'.\n"
                 "\n"
                 "Returns:\n"
                 "    str: The date of the next Friday in 'yyyymmdd' format.")) {
    py::object day = mx::call_method(c.global(id_datetime), a_strptime, date_string, t_ymd);
    py::object weekday = mx::call_method(day, a_weekday);
    py::object days;
    int overflow = 0;
    const long w = PyLong_CheckExact(weekday.ptr())
                       ? PyLong_AsLongAndOverflow(weekday.ptr(), &overflow)
                       : -1;
    if (!overflow && w >= 0 && w <= 6) {
        // what the steps below give for a weekday number, without the objects
        days = py::int_(w == 4 ? 7 : (11 - w) % 7);
    } else {
        // `(4 - date.weekday() + 7) % 7`, then `== 0` gives 7, on Python objects
        // as the statements run them: any number works, anything else raises there.
        py::object four = py::int_(4), seven = py::int_(7);
        py::object n = mx::steal(PyNumber_Subtract(four.ptr(), weekday.ptr()));
        n = mx::add(n, seven);
        days = mx::steal(PyNumber_Remainder(n.ptr(), seven.ptr()));
        if (mx::truth(mx::compare(days, py::int_(0), Py_EQ))) days = seven;
    }
    py::object timedelta = c.global(id_timedelta);
    // Fast path (the bench's get_next_friday row): the host's timedelta takes
    // the days first, and by position its constructor builds no keyword dict.
    py::object step = own_timedelta.held_by(timedelta) ? mx::call(timedelta, days)
                                                        : mx::call(timedelta, mx::kw(a_days, days));
    return mx::call_method(mx::add(day, step), a_strftime, t_ymd);
}

// date_list[bisect_right(date_list, target) - 1], or None when that is 0.
py::object closest_in_list(py::handle date_list, py::handle target) {
    PyObject *list = date_list.ptr();
    Py_ssize_t lo = 0, hi = PyList_GET_SIZE(list);
    while (lo < hi) {
        Py_ssize_t mid = static_cast<Py_ssize_t>((static_cast<size_t>(lo) + hi) / 2);
        if (mid >= PyList_GET_SIZE(list)) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            throw py::error_already_set();
        }
        PyObject *item = PyList_GET_ITEM(list, mid);
        bool before;
        if (PyUnicode_CheckExact(item)) {
            // text against text (the target is exactly a str): str's own
            // comparison, which runs no Python code, so no hold is needed
            before = PyUnicode_Compare(target.ptr(), item) < 0;
        } else {
            py::object held = mx::borrow(item);
            before = mx::less(target, held);
        }
        if (before) hi = mid;
        else lo = mid + 1;
    }
    if (lo <= 0) return py::none();
    if (lo <= PyList_GET_SIZE(list)) return mx::borrow(PyList_GET_ITEM(list, lo - 1));
    return mx::item(date_list, lo - 1);
}

MX_FUNCTION(find_closest_earlier_date, (target_date_str, date_list),
            .arg("target_date_str", Check::Str, "str")
            .arg("date_list", Check::List, "list[str]")
            .returns("Optional[str]", Result::OptStr)
            .doc("Finds the closest date in a sorted list that is earlier than the target date.\n"
                 "\n"
                 "Args:\n"
                 "    target_date_str (str): The target date in 'yyyymmdd' string format.\n"
                 "    date_list (list[str]): A sorted list of dates in 'yyyymmdd' string format.\n"
                 "\n"
                 "Returns:\n"
                 "    str | None: The closest date string that is earlier, or None if no such "
                 "date exists.")) {
    py::object bisect = c.global(id_bisect);
    // Fast path (the bench's find_closest_earlier_date row): a plain module's
    // attribute that the module type itself lacks is its dict's entry, so
    // the dict is read directly, as the interpreter's LOAD_ATTR does.
    PyObject *fn = mx::detail::module_entry(bisect.ptr(), a_bisect_right);
    if (!fn && PyErr_Occurred()) throw py::error_already_set();
    // The host's bisect_right itself is run here, step for step as its C
    // code runs: the same comparisons, each item held while compared by
    // Python code, a list that shrank meanwhile raising as its subscript does.
    if (fn && own_bisect_right.held_by(fn)) return closest_in_list(date_list, target_date_str);
    // held: the call may rebind bisect.bisect_right, releasing the module's reference
    py::object at = fn ? mx::call(mx::borrow(fn), date_list, target_date_str)
                       : mx::call_method(bisect, a_bisect_right, date_list, target_date_str);
    // exactly a list: declared above; one that shrank meanwhile raises as the subscript does
    if (PyLong_CheckExact(at.ptr())) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(at.ptr(), &overflow);
        if (overflow < 0 || (!overflow && i <= 0)) return py::none();
        if (!overflow && i <= PyList_GET_SIZE(date_list.ptr()))
            return mx::borrow(PyList_GET_ITEM(date_list.ptr(), static_cast<Py_ssize_t>(i - 1)));
    }
    // `date_list[insert_point - 1] if insert_point > 0 else None` on whatever
    // bisect_right answered, with the comparison's and the subscript's own errors
    py::object zero = py::int_(0);
    if (!mx::truth(mx::compare(at, zero, Py_GT))) return py::none();
    py::object before = mx::steal(PyNumber_Subtract(at.ptr(), py::int_(1).ptr()));
    return mx::steal(PyObject_GetItem(date_list.ptr(), before.ptr()));
}

// One text stands for a list that holds it.
py::object as_list(py::handle ids) {
    if (!PyUnicode_CheckExact(ids.ptr())) return mx::borrow(ids.ptr());
    py::list one;
    one.append(ids);
    return one;
}

MX_FUNCTION(ticker_to_figi, (tickers, bq),
            .arg("tickers", "Union[List[str], str]")
            .arg("bq", "bql_Service")
            .returns("Dict[str, str]", Result::Dict)
            .doc("Convert parsekey tickers to FIGI codes.\n"
                 "\n"
                 "Args:\n"
                 "    tickers: The tickers that need to be converted to FIGI codes.\n"
                 "    bq     : BQL service.\n"
                 "\n"
                 "Return:\n"
                 "    The dictionary of parsekey:FIGI.")) {
    py::str query = mx::concat({t_figi_query.h(), py::str(as_list(tickers)), t_close.h()});
    py::object result = mx::call_method(bq, a_execute, query);
    py::object frame = mx::call_method(mx::item(result, 0), a_df);
    py::object figis = frame[c_figi.h()];
    return mx::call_method(figis, a_to_dict);
}

MX_FUNCTION(figi_to_ticker, (figis, bq),
            .arg("figis", "Union[List[str], str]")
            .arg("bq", "bql_Service")
            .returns("Dict[str, str]", Result::Dict)
            .doc("Convert FIGI codes to parsekey tickers.\n"
                 "\n"
                 "Args:\n"
                 "    figis: The FIGI codes that need to be converted to parsekey tickers.\n"
                 "    bq   : BQL service.\n"
                 "\n"
                 "Return:\n"
                 "    The dictionary of FIGI:parsekey.")) {
    py::str query = mx::concat({t_ticker_query.h(), py::str(as_list(figis)), t_close.h()});
    py::object result = mx::call_method(bq, a_execute, query);
    py::list frames;
    for (py::handle item : result) frames.append(mx::call_method(item, a_df));
    py::object frame =
        mx::call_method(c.global(id_pd), a_concat, frames, mx::kw(a_axis, py::int_(1)));
    py::object key = frame[c_TICKER.h()];
    for (mx::Id *col : {&c_EXCH_CODE, &c_MARKET_SECTOR_DES}) {
        key = mx::add(key, t_blank);
        key = mx::add(key, py::object(frame[col->h()]));
    }
    mx::setitem(frame, py::str("parsekey"), key);
    py::object parsekeys = frame[py::str("parsekey")];
    return mx::call_method(parsekeys, a_to_dict);
}

// -------------------------------------------------------------- Vessiq ----

MX_METHOD(Vessiq, _load_snapshot, (self), .arg("self")) { return py::none(); }

MX_METHOD(Vessiq, get_data, (self, as_of_date),
          .arg("self")
          .arg("as_of_date", Check::Str, "str")
          .returns("pd.DataFrame")) {
    return py::none();
}

// ---------------------------------------------------------------- SPLC ----

MX_METHOD(SPLC, file_path_func, (self, dataset_name, file_date),
          .lambda()
          .arg("self")
          .arg("dataset_name")
          .arg("file_date")) {
    py::str name(dataset_name);
    return mx::concat({t_splc_root.h(), name, t_snapshots.h(), py::str(file_date),
                       t_distributions.h(), name, t_csv_gz_suffix.h()});
}

MX_METHOD(SPLC, __init__, (self, as_of_date, dataset, bq),
          .arg("self")
          .opt("as_of_date", py::none(), Check::OptStr, "str")
          .opt("dataset", py::str("supplier"), Check::Str, "str")
          .opt("bq", py::none(), "Optional[bql_Service]")) {
    py::object names = mx::getattr(self, a_dataset_names);
    py::object name = mx::call_method(names, a_get, dataset);
    if (name.is_none())
        mx::raise(PyExc_ValueError,
                  mx::concat({py::str("`dataset`="), dataset,
                              py::str(" is invalid. Only `suppliers` or `customers` or "
                                      "`competitors` are allowed.")}));
    self.attr(a_dataset.h()) = dataset;
    self.attr(a_dataset_name.h()) = name;
    self.attr(a_bq.h()) = bq;
    mx::call_method(self, a_load_snapshot, as_of_date);
    return py::none();
}

MX_METHOD(SPLC, get_distinct, (self),
          .arg("self")
          .returns("List[Any]", Result::List)) {
    py::object list_s3_objects = c.global(id_list_s3_objects);
    py::object name = mx::getattr(self, a_dataset_name);
    py::object bucket = mx::getattr(self, a_bucket);
    py::object folder = mx::getattr(self, a_folder_path);
    py::object keys = mx::call(list_s3_objects, mx::kw(a_folder_path, name),
                               mx::kw(a_bucket, bucket), mx::kw(a_prefix, folder));
    py::list dates;
    for (py::handle key : keys) {
        // `*_, date, *_ = key.split("/")` with the date the seventh part
        py::object parts = mx::steal(PyUnicode_Split(key.ptr(), t_slash.get(), -1));
        dates.append(mx::unpack(parts, 7, true)[6]);
    }
    return dates;
}

MX_METHOD(SPLC, _load_snapshot, (self, as_of_date),
          .arg("self")
          .opt("as_of_date", py::none(), Check::OptStr, "str")
          .doc("Retrieve the latest snapshot.\n        ")) {
    py::object dates = mx::call_method(self, a_get_distinct);
    py::object date = choose_snapshot(c, dates, as_of_date);
    py::object name = mx::getattr(self, a_dataset_name);
    py::object key = mx::call_method(self, a_file_path_func, mx::kw(a_dataset_name, name),
                                     mx::kw(a_file_date, date));
    py::object read_from_s3 = c.global(id_read_from_s3);
    py::object bucket = mx::getattr(self, a_bucket);
    py::object frame = mx::call(read_from_s3, mx::kw(a_file_path, key),
                                mx::kw(a_data_format, t_csv_gz), mx::kw(a_bucket, bucket),
                                mx::kw(a_prefix, t_empty), mx::kw(a_by_chunks, py::handle(Py_True)),
                                mx::kw(a_chunksize, py::int_(100000)));
    py::object to_datetime = mx::getattr(c.global(id_pd), a_to_datetime);
    py::object every_row = py::slice(py::none(), py::none(), py::none());
    for (mx::Id *col : {&c_start, &c_end}) {
        py::object column = mx::getattr(frame, a_loc)[py::make_tuple(every_row, col->h())];
        mx::setitem(frame, col->h(),
                    mx::getattr(mx::getattr(mx::call(to_datetime, column), a_dt), a_date));
    }
    self.attr(a_data.h()) = frame;
    return py::none();
}

MX_METHOD(SPLC, get_data, (self, tickers, start, end),
          .arg("self")
          .arg("tickers", Check::List, "List[str]")
          .arg("start", Check::Str, "str")
          .arg("end", Check::Str, "str")
          .returns("pd.DataFrame")) {
    py::object pd = c.global(id_pd);
    py::object frame = mx::getattr(self, a_data);
    // left to right, as the expression `(a <= s) | (b >= e)` runs
    py::object starts = frame[c_start.h()];
    py::object began = mx::compare(starts, calendar_date(pd, start), Py_LE);
    py::object ends_col = frame[c_end.h()];
    py::object ends = mx::compare(ends_col, calendar_date(pd, end), Py_GE);
    frame = select(frame, bit_or(began, ends));

    py::object dataset = mx::getattr(self, a_dataset);
    py::object bq = mx::getattr(self, a_bq);
    if (bq.is_none()) return frame;

    py::object to_figi = mx::call(c.global(id_ticker_to_figi), tickers, bq);
    py::object figis = mx::steal(PySequence_List(mx::call_method(to_figi, a_values).ptr()));

    if (mx::equal(dataset, t_supplier) || mx::equal(dataset, t_customer)) {
        py::object held = mx::call_method(frame[c_figi.h()], a_isin, figis);
        py::object kinds = frame[c_relationship.h()];
        py::object kind = mx::compare(kinds, mx::str_upper(dataset), Py_EQ);
        frame = select(frame, bit_and(held, kind));
    } else if (mx::equal(dataset, t_competitor)) {
        frame = select(frame, mx::call_method(frame[c_figi.h()], a_isin, figis));
    }

    py::object related =
        mx::steal(PySequence_List(mx::call_method(frame[c_related_figi.h()], a_tolist).ptr()));
    py::object to_ticker = mx::call(c.global(id_figi_to_ticker), related, bq);

    // FIGI -> requested identifier; of two identifiers with one FIGI the later wins
    py::dict inverse;
    for (py::handle kv : mx::call_method(to_figi, a_items)) inverse[mx::item(kv, 1)] = mx::item(kv, 0);
    mx::setitem(frame, py::str("TICKER"), mx::call_method(frame[c_figi.h()], a_map, inverse));
    mx::setitem(frame, py::str("RELATED_TICKER"),
                mx::call_method(frame[c_related_figi.h()], a_map, to_ticker));
    return frame;
}

// -------------------------------------------------------------- ECOEST ----

MX_METHOD(ECOEST, __init__, (self, as_of_date),
          .arg("self")
          .opt("as_of_date", py::none(), Check::OptStr, "str")) {
    mx::call_method(self, a_load_snapshot, as_of_date);
    return py::none();
}

MX_METHOD(ECOEST, get_distinct, (self, column, bucket, key),
          .arg("self")
          .arg("column", Check::Str, "str")
          .arg("bucket", Check::Str, "str")
          .arg("key", Check::Str, "str")
          .returns("List[Any]", Result::List)) {
    mx::call(c.global(id_require_boto3));
    mx::call(c.global(id_require_pyarrow));
    py::object resource = mx::call_method(c.global(id_boto3), a_resource, t_s3);
    py::object reply = mx::call_method(mx::call_method(resource, a_Object, bucket, key), a_get);
    py::object body = mx::call_method(reply[k_Body.h()], a_read);
    py::object buffer = mx::call_method(c.global(id_pa), a_BufferReader, body);
    py::object file = mx::call_method(c.global(id_pq), a_ParquetFile, buffer);
    py::object seen = mx::steal(PySet_New(nullptr));
    py::list columns;
    columns.append(column);
    py::object groups = mx::call(c.global(id_range), mx::getattr(file, a_num_row_groups));
    py::object bar = mx::call(c.global(id_tqdm), groups);
    py::object describe = mx::getattr(bar, a_set_description);
    py::object read_group = mx::getattr(file, a_read_row_group);
    py::object one = py::int_(1);
    for (py::handle i : bar) {
        mx::call(describe,
                 mx::concat({py::str("Retrieving snapshot dates "), py::str(mx::add(i, one))}));
        py::object table = mx::call(read_group, i, mx::kw(a_columns, columns));
        py::object values = mx::call_method(mx::call_method(table, a_column, column), a_to_pylist);
        if (mx::cpython::set_update(seen.ptr(), values.ptr()) < 0) throw py::error_already_set();
    }
    return mx::steal(PySequence_List(seen.ptr()));
}

MX_METHOD(ECOEST, _load_snapshot, (self, as_of_date),
          .arg("self")
          .opt("as_of_date", py::none(), Check::OptStr, "str")
          .doc("Retrieve the latest snapshot.\n        ")) {
    py::object bucket = mx::getattr(self, a_bucket);
    py::object file_path = mx::getattr(self, a_file_path);
    py::object raw = mx::call_method(self, a_get_distinct, mx::kw(a_column, c_snapshot_date),
                                     mx::kw(a_bucket, bucket), mx::kw(a_key, file_path));
    py::list dates;
    for (py::handle v : raw) dates.append(mx::call_method(v, a_strftime, t_ymd));
    py::object date = choose_snapshot(c, dates, as_of_date);
    py::object pd = c.global(id_pd);
    py::list filters;
    filters.append(py::make_tuple(c_snapshot_date.h(), t_eq.h(),
                                  mx::call_method(pd, a_to_datetime, date)));
    py::str where = mx::concat({t_scheme.h(), py::str(bucket), t_slash.h(), py::str(file_path)});
    self.attr(a_data.h()) = mx::call_method(pd, a_read_parquet, where, mx::kw(a_filters, filters));
    return py::none();
}

MX_METHOD(ECOEST, get_data, (self, tickers, start, end),
          .arg("self")
          .arg("tickers", Check::List, "List[str]")
          .opt("start", py::none(), Check::OptStr, "str")
          .opt("end", py::none(), Check::OptStr, "str")
          .returns("pd.DataFrame")) {
    py::object frame = mx::getattr(self, a_data);
    if (!start.is_none() || !end.is_none()) {
        py::object pd = c.global(id_pd);
        py::object when = frame[c_survey.h()];
        py::object kept;
        if (!start.is_none()) kept = mx::compare(when, calendar_date(pd, start), Py_GE);
        if (!end.is_none()) {
            py::object upto = mx::compare(when, calendar_date(pd, end), Py_LE);
            kept = kept ? bit_and(kept, upto) : upto;
        }
        frame = select(frame, kept);
    }
    py::dict names;
    names[c_column0.h()] = c_event_ticker.h();
    frame = mx::call_method(frame, a_rename, mx::kw(a_columns, names));
    // exactly a list: declared above
    if (PyList_GET_SIZE(tickers.ptr()) > 0)
        frame = select(frame, mx::call_method(frame[c_event_ticker.h()], a_isin, tickers));
    return frame;
}

}  // namespace

MX_MODULE(vessiq, "Snapshot dataset models in object storage: supply-chain relations and "
                  "economist estimates.") {
    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    m.attr("pd") = py::module_::import("pandas");
    mx::bind_from(m, "typing", {"Dict", "List", "Any", "Union", "Optional"});
    mx::bind_from(m, "datetime", {"datetime", "timedelta"});
    {
        // the positional call is the keyword one only for the host's own class
        py::object td = m.attr("timedelta");
        if (PyType_Check(td.ptr()) &&
            std::strcmp(reinterpret_cast<PyTypeObject *>(td.ptr())->tp_name, "datetime.timedelta") == 0)
            own_timedelta.set(td);
    }
    mx::bind_from(m, "tqdm", {"tqdm"});
    m.attr("bisect") = py::module_::import("bisect");
    mx::optional_import(
        [&] {
            // only _bisect's C function is run in place
            py::object host = py::getattr(m.attr("bisect"), "bisect_right", py::none());
            if (host.is(py::module_::import("_bisect").attr("bisect_right")))
                own_bisect_right.set(host);
        },
        false, "", PyExc_ImportError);
    mx::bind_from(m, "abc", {"ABC", "abstractmethod"});
    m.attr("warnings") = py::module_::import("warnings");
    mx::bind_from(m, ".tobrel", {"list_s3_objects"});
    mx::bind_from(m, ".tobrel", {"read_from_s3"});

    const bool show = mx::read_show_warnings(m, os);

    if (!mx::optional_import(
            [&] {
                py::module_ bql = py::module_::import("bql");
                m.attr("bql") = bql;
                m.attr("bql_Service") = bql.attr("Service");
                m.attr("bq") = bql.attr("Service")();
            },
            show, "'bql' is not installed."))
        m.attr("bql_Service") = py::none();
    if (!mx::optional_import([&] { m.attr("boto3") = py::module_::import("boto3"); }, show,
                             "'boto3' is not installed."))
        m.attr("boto3") = py::none();
    if (!mx::optional_import(
            [&] {
                m.attr("pa") = py::module_::import("pyarrow");
                m.attr("pq") = py::module_::import("pyarrow.parquet");
            },
            show, "'pyarrow' is not installed.")) {
        m.attr("pa") = py::none();
        m.attr("pq") = py::none();
    }

    mx::define_functions(m);

    py::object abc_meta = py::module_::import("abc").attr("ABCMeta");

    py::dict base_ns;
    base_ns["__doc__"] = py::str("\n    A base class for S3 data models.\n    ");
    for (auto item : mx::class_methods(m, "Vessiq")) base_ns[item.first] = item.second;
    py::object vessiq = mx::make_abc(m, "Vessiq", py::make_tuple(m.attr("ABC")), base_ns,
                                     {"_load_snapshot", "get_data"});
    m.attr("Vessiq") = vessiq;

    py::dict splc_ns;
    splc_ns["__doc__"] = py::str("Supply Chain/Competitor APIs.");
    splc_ns["bucket"] = py::str("bquant-dataplatform-equity");
    splc_ns["folder_path"] = py::str("alt_data/supply_chain/dl/datasets");
    py::dict names;
    names["supplier"] = py::str("supplyChainHistoryV2");
    names["customer"] = py::str("supplyChainHistoryV2");
    names["competitor"] = py::str("supplyChainCompetitorsHistory");
    splc_ns["dataset_names"] = names;
    for (auto item : mx::class_methods(m, "SPLC")) splc_ns[item.first] = item.second;
    m.attr("SPLC") = mx::make_class(m, "SPLC", py::make_tuple(vessiq), splc_ns, abc_meta);

    py::dict eco_ns;
    eco_ns["__doc__"] = py::str("Economist estimates APIs.");
    eco_ns["bucket"] = py::str("bquant-dataplatform-macro");
    eco_ns["file_path"] = py::str(
        "economistEstimates/economistEstimatesHistory/current_economistEstimatesHistory.parquet");
    for (auto item : mx::class_methods(m, "ECOEST")) eco_ns[item.first] = item.second;
    m.attr("ECOEST") = mx::make_class(m, "ECOEST", py::make_tuple(vessiq), eco_ns, abc_meta);
}
