// Dataset models over dated vendor snapshots in object storage: supply-chain
// relations (with ticker and FIGI conversion through BQL) and economist
// estimates, plus two date helpers.
#include "morvex.hpp"

namespace {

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

mx::Id a_data{"data"};
mx::Id a_bq{"bq"};
mx::Id a_dataset{"dataset"};
mx::Id a_dataset_name{"dataset_name"};
mx::Id a_dataset_names{"dataset_names"};
mx::Id a_bucket{"bucket"};
mx::Id a_folder_path{"folder_path"};
mx::Id a_file_path{"file_path"};
mx::Id a_reset_index{"reset_index"};
mx::Id a_isin{"isin"};

mx::Id t_slash{"/"};
mx::Id t_dash{"-"};
mx::Id t_empty{""};
mx::Id t_ymd{"%Y%m%d"};
mx::Id c_start{"RELTNSHP_START_DT"};
mx::Id c_end{"RELTNSHP_END_DT"};
mx::Id c_figi{"ID_BB_GLOBAL"};
mx::Id c_relationship{"RELATIONSHIP"};
mx::Id c_related_figi{"RELATED_FIGI"};
mx::Id c_survey{"economistSurveyTimestamp"};
mx::Id c_event_ticker{"event_ticker"};

// a & b, a | b: masks combined as pandas combines them
py::object bit_and(py::handle a, py::handle b) { return mx::steal(PyNumber_And(a.ptr(), b.ptr())); }
py::object bit_or(py::handle a, py::handle b) { return mx::steal(PyNumber_Or(a.ptr(), b.ptr())); }

// frame[mask] numbered from 0 again
py::object select(py::handle frame, py::handle mask) {
    return frame[mask].attr(a_reset_index.h())(py::arg("drop") = true);
}

// the calendar date of a bound: pandas' parse of it, time of day dropped
py::object calendar_date(py::handle pd, py::handle text) {
    return pd.attr("to_datetime")(text).attr("date")();
}

// The snapshot date to load: the latest listed one, or the caller's date
// without dashes, which must be listed (an assertion, as `python -O` skips it).
py::object choose_snapshot(mx::Call &c, py::handle dates, py::handle as_of_date) {
    py::object latest = c.global(id_max)(dates);
    if (as_of_date.is_none()) return latest;
    py::object date =
        mx::steal(PyUnicode_Replace(as_of_date.ptr(), t_dash.get(), t_empty.get(), -1));
    if (mx::assertions_enabled() && !mx::contains(dates, date))
        mx::raise(PyExc_AssertionError,
                  mx::concat({date, py::str(" is not valid. Valid snapshot dates: "),
                              py::str(dates), py::str(".")}));
    return date;
}

// ------------------------------------------------------------ functions ----

py::object require_pyarrow(mx::Call &c) {
    if (c.global(id_pa).is_none() || c.global(id_pq).is_none())
        mx::raise(PyExc_ModuleNotFoundError,
                  py::str("pyarrow is required for source='s3'. Install with: pip install "
                          "pyarrow  or  pip install morvex-data[s3]"));
    return py::none();
}

py::object require_boto3(mx::Call &c) {
    if (c.global(id_boto3).is_none())
        mx::raise(PyExc_ModuleNotFoundError,
                  py::str("boto3 is required for source='s3'. Install with: pip install boto3  "
                          "or  pip install morvex-data[s3]"));
    return py::none();
}

py::object get_next_friday(mx::Call &c) {
    py::object day = c.global(id_datetime).attr("strptime")(c[0], t_ymd.h());
    long w = day.attr("weekday")().cast<long>();
    long add = (4 - w + 7) % 7;
    if (add == 0) add = 7;
    py::object step = c.global(id_timedelta)(py::arg("days") = add);
    return mx::add(day, step).attr("strftime")(t_ymd.h());
}

py::object find_closest_earlier_date(mx::Call &c) {
    py::object at = c.global(id_bisect).attr("bisect_right")(c[1], c[0]);
    Py_ssize_t i = PyNumber_AsSsize_t(at.ptr(), PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (i > 0) return c[1][py::int_(i - 1)];
    return py::none();
}

py::object as_list(py::handle ids) {
    if (!PyUnicode_CheckExact(ids.ptr())) return py::reinterpret_borrow<py::object>(ids);
    py::list one;
    one.append(ids);
    return std::move(one);
}

py::object ticker_to_figi(mx::Call &c) {
    py::object tickers = as_list(c[0]);
    py::str query =
        mx::concat({py::str("get(ID_BB_GLOBAL) for("), py::str(tickers), py::str(")")});
    py::object result = c[1].attr("execute")(query);
    py::object frame = result[py::int_(0)].attr("df")();
    return frame[c_figi.h()].attr("to_dict")();
}

py::object figi_to_ticker(mx::Call &c) {
    py::object figis = as_list(c[0]);
    py::str query = mx::concat({py::str("get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for("),
                                py::str(figis), py::str(")")});
    py::object result = c[1].attr("execute")(query);
    py::list frames;
    for (py::handle item : result) frames.append(item.attr("df")());
    py::object frame = c.global(id_pd).attr("concat")(frames, py::arg("axis") = 1);
    py::str blank(" ");
    py::object key = frame[py::str("TICKER")];
    for (const char *col : {"EXCH_CODE", "MARKET_SECTOR_DES"}) {
        key = mx::add(key, blank);
        key = mx::add(key, py::object(frame[py::str(col)]));
    }
    mx::setitem(frame, py::str("parsekey"), key);
    return frame[py::str("parsekey")].attr("to_dict")();
}

// -------------------------------------------------------------- Vessiq ----

py::object nothing(mx::Call &) { return py::none(); }

// ---------------------------------------------------------------- SPLC ----

py::object splc_file_path(mx::Call &c) {
    py::str name(c[1]);
    return mx::concat({py::str("alt_data/supply_chain/dl/datasets/"), name, py::str("/snapshots/"),
                       py::str(c[2]), py::str("/distributions/"), name, py::str(".csv.gz")});
}

py::object splc_init(mx::Call &c) {
    py::handle self = c[0], as_of_date = c[1], dataset = c[2];
    py::object name = self.attr(a_dataset_names.h()).attr("get")(dataset);
    if (name.is_none())
        mx::raise(PyExc_ValueError,
                  mx::concat({py::str("`dataset`="), dataset,
                              py::str(" is invalid. Only `suppliers` or `customers` or "
                                      "`competitors` are allowed.")}));
    self.attr(a_dataset.h()) = dataset;
    self.attr(a_dataset_name.h()) = name;
    self.attr(a_bq.h()) = c[3];
    self.attr("_load_snapshot")(as_of_date);
    return py::none();
}

py::object splc_get_distinct(mx::Call &c) {
    py::handle self = c[0];
    py::object keys = c.global(id_list_s3_objects)(
        py::arg("folder_path") = self.attr(a_dataset_name.h()),
        py::arg("bucket") = self.attr(a_bucket.h()),
        py::arg("prefix") = self.attr(a_folder_path.h()));
    py::list dates;
    for (py::handle key : keys) {
        py::object split = mx::steal(PyUnicode_Split(key.ptr(), t_slash.get(), -1));
        if (PyList_GET_SIZE(split.ptr()) < 7) {
            PyErr_Format(PyExc_ValueError,
                         "not enough values to unpack (expected at least 7, got %zd)",
                         PyList_GET_SIZE(split.ptr()));
            throw py::error_already_set();
        }
        dates.append(PyList_GET_ITEM(split.ptr(), 6));
    }
    return std::move(dates);
}

py::object splc_load_snapshot(mx::Call &c) {
    py::handle self = c[0];
    py::object dates = self.attr("get_distinct")();
    py::object date = choose_snapshot(c, dates, c[1]);
    py::object name = self.attr(a_dataset_name.h());
    py::object key =
        self.attr("file_path_func")(py::arg("dataset_name") = name, py::arg("file_date") = date);
    py::object frame = c.global(id_read_from_s3)(
        py::arg("file_path") = key, py::arg("data_format") = "csv.gz",
        py::arg("bucket") = self.attr(a_bucket.h()), py::arg("prefix") = "",
        py::arg("by_chunks") = true, py::arg("chunksize") = 100000);
    py::object to_datetime = c.global(id_pd).attr("to_datetime");
    py::object every_row = py::slice(py::none(), py::none(), py::none());
    for (mx::Id *col : {&c_start, &c_end}) {
        py::object column = frame.attr("loc")[py::make_tuple(every_row, col->h())];
        mx::setitem(frame, col->h(), to_datetime(column).attr("dt").attr("date"));
    }
    self.attr(a_data.h()) = frame;
    return py::none();
}

py::object splc_get_data(mx::Call &c) {
    py::handle self = c[0], tickers = c[1];
    py::object pd = c.global(id_pd);
    py::object frame = self.attr(a_data.h());
    py::object kept = bit_or(mx::compare(frame[c_start.h()], calendar_date(pd, c[2]), Py_LE),
                             mx::compare(frame[c_end.h()], calendar_date(pd, c[3]), Py_GE));
    frame = select(frame, kept);

    py::object dataset = self.attr(a_dataset.h());
    py::object bq = self.attr(a_bq.h());
    if (bq.is_none()) return frame;

    py::object to_figi = c.global(id_ticker_to_figi)(tickers, bq);
    py::object figis = mx::steal(PySequence_List(to_figi.attr("values")().ptr()));

    if (mx::equal(dataset, "supplier") || mx::equal(dataset, "customer")) {
        py::object kind = mx::compare(frame[c_relationship.h()], mx::str_upper(dataset), Py_EQ);
        frame = select(frame, bit_and(frame[c_figi.h()].attr(a_isin.h())(figis), kind));
    } else if (mx::equal(dataset, "competitor")) {
        frame = select(frame, frame[c_figi.h()].attr(a_isin.h())(figis));
    }

    py::object related =
        mx::steal(PySequence_List(py::object(frame[c_related_figi.h()].attr("tolist")()).ptr()));
    py::object to_ticker = c.global(id_figi_to_ticker)(related, bq);

    // FIGI -> requested identifier; of two identifiers with one FIGI the later wins
    py::dict inverse;
    for (py::handle kv : to_figi.attr("items")()) inverse[kv[py::int_(1)]] = kv[py::int_(0)];
    mx::setitem(frame, py::str("TICKER"), frame[c_figi.h()].attr("map")(inverse));
    mx::setitem(frame, py::str("RELATED_TICKER"), frame[c_related_figi.h()].attr("map")(to_ticker));
    return frame;
}

// -------------------------------------------------------------- ECOEST ----

py::object ecoest_init(mx::Call &c) {
    c[0].attr("_load_snapshot")(c[1]);
    return py::none();
}

py::object ecoest_get_distinct(mx::Call &c) {
    py::handle column = c[1];
    c.global(id_require_boto3)();
    c.global(id_require_pyarrow)();
    py::object resource = c.global(id_boto3).attr("resource")("s3");
    py::object body =
        resource.attr("Object")(c[2], c[3]).attr("get")()[py::str("Body")].attr("read")();
    py::object file = c.global(id_pq).attr("ParquetFile")(c.global(id_pa).attr("BufferReader")(body));
    py::object seen = mx::steal(PySet_New(nullptr));
    py::list columns;
    columns.append(column);
    py::object bar = c.global(id_tqdm)(c.global(id_range)(file.attr("num_row_groups")));
    py::object describe = bar.attr("set_description");
    py::object read_group = file.attr("read_row_group");
    py::object one = py::int_(1);
    for (py::handle i : bar) {
        describe(mx::concat({py::str("Retrieving snapshot dates "), py::str(mx::add(i, one))}));
        py::object values =
            read_group(i, py::arg("columns") = columns).attr("column")(column).attr("to_pylist")();
        if (_PySet_Update(seen.ptr(), values.ptr()) < 0) throw py::error_already_set();
    }
    return mx::steal(PySequence_List(seen.ptr()));
}

py::object ecoest_load_snapshot(mx::Call &c) {
    py::handle self = c[0];
    py::object bucket = self.attr(a_bucket.h());
    py::object file_path = self.attr(a_file_path.h());
    py::object raw = self.attr("get_distinct")(py::arg("column") = "dlSnapshotDate",
                                               py::arg("bucket") = bucket,
                                               py::arg("key") = file_path);
    py::list dates;
    for (py::handle v : raw) dates.append(v.attr("strftime")(t_ymd.h()));
    py::object date = choose_snapshot(c, dates, c[1]);
    py::object pd = c.global(id_pd);
    py::list filters;
    filters.append(py::make_tuple("dlSnapshotDate", "==", pd.attr("to_datetime")(date)));
    py::str where =
        mx::concat({py::str("s3://"), py::str(bucket), t_slash.h(), py::str(file_path)});
    self.attr(a_data.h()) = pd.attr("read_parquet")(where, py::arg("filters") = filters);
    return py::none();
}

py::object ecoest_get_data(mx::Call &c) {
    py::handle self = c[0], tickers = c[1], start = c[2], end = c[3];
    py::object frame = self.attr(a_data.h());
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
    names["column0"] = c_event_ticker.h();
    frame = frame.attr("rename")(py::arg("columns") = names);
    if (PyList_GET_SIZE(tickers.ptr()) > 0)
        frame = select(frame, frame[c_event_ticker.h()].attr(a_isin.h())(tickers));
    return frame;
}

const char *const kTickerToFigiDoc =
    "Convert parsekey tickers to FIGI codes.\n"
    "\n"
    "Args:\n"
    "    tickers: The tickers that need to be converted to FIGI codes.\n"
    "    bq     : BQL service.\n"
    "\n"
    "Return:\n"
    "    The dictionary of parsekey:FIGI.";

const char *const kFigiToTickerDoc =
    "Convert FIGI codes to parsekey tickers.\n"
    "\n"
    "Args:\n"
    "    figis: The FIGI codes that need to be converted to parsekey tickers.\n"
    "    bq   : BQL service.\n"
    "\n"
    "Return:\n"
    "    The dictionary of FIGI:parsekey.";

const char *const kNextFridayDoc =
    "Calculates the date of the next Friday from a given date string.\n"
    "\n"
    "Args:\n"
    "    date_string (str): A date string in the format 'yyyymmdd'.\n"
    "\n"
    "Returns:\n"
    "    str: The date of the next Friday in 'yyyymmdd' format.";

const char *const kClosestEarlierDoc =
    "Finds the closest date in a sorted list that is earlier than the target date.\n"
    "\n"
    "Args:\n"
    "    target_date_str (str): The target date in 'yyyymmdd' string format.\n"
    "    date_list (list[str]): A sorted list of dates in 'yyyymmdd' string format.\n"
    "\n"
    "Returns:\n"
    "    str | None: The closest date string that is earlier, or None if no such date exists.";

const char *const kLoadSnapshotDoc = "Retrieve the latest snapshot.\n        ";

}  // namespace

MX_MODULE(vessiq, "Snapshot dataset models in object storage: supply-chain relations and "
                  "economist estimates.") {
    using mx::Check;
    using mx::Sig;

    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    m.attr("pd") = py::module_::import("pandas");
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Dict", "List", "Any", "Union", "Optional"})
        m.attr(name) = typing.attr(name);
    py::module_ dt = py::module_::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timedelta") = dt.attr("timedelta");
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    m.attr("bisect") = py::module_::import("bisect");
    py::module_ abc = py::module_::import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("warnings") = py::module_::import("warnings");

    // the sibling module, as `from .tobrel import ...` finds it
    std::string name = py::str(m.attr("__name__"));
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        PyErr_SetString(PyExc_ImportError, "attempted relative import with no known parent package");
        throw py::error_already_set();
    }
    py::module_ tobrel = py::module_::import((name.substr(0, dot) + ".tobrel").c_str());
    m.attr("list_s3_objects") = tobrel.attr("list_s3_objects");
    m.attr("read_from_s3") = tobrel.attr("read_from_s3");

    const bool show = mx::equal(os.attr("getenv")("SHOW_WARNINGS", "0"), "1");
    m.attr("SHOW_WARNINGS") = py::bool_(show);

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

    mx::def(m, Sig("_require_pyarrow").returns("None"), require_pyarrow);
    mx::def(m, Sig("_require_boto3").returns("None"), require_boto3);
    mx::def(m,
            Sig("get_next_friday")
                .arg("date_string", Check::Str, "str")
                .returns("str", mx::Result::Str)
                .doc(kNextFridayDoc),
            get_next_friday);
    mx::def(m,
            Sig("find_closest_earlier_date")
                .arg("target_date_str", Check::Str, "str")
                .arg("date_list", Check::List, "list[str]")
                .returns("Optional[str]", mx::Result::OptStr)
                .doc(kClosestEarlierDoc),
            find_closest_earlier_date);
    mx::def(m,
            Sig("ticker_to_figi")
                .arg("tickers", "Union[List[str], str]")
                .arg("bq", "bql_Service")
                .returns("Dict[str, str]", mx::Result::Dict)
                .doc(kTickerToFigiDoc),
            ticker_to_figi);
    mx::def(m,
            Sig("figi_to_ticker")
                .arg("figis", "Union[List[str], str]")
                .arg("bq", "bql_Service")
                .returns("Dict[str, str]", mx::Result::Dict)
                .doc(kFigiToTickerDoc),
            figi_to_ticker);

    py::object abc_meta = abc.attr("ABCMeta");

    py::dict base_ns;
    base_ns["__doc__"] = py::str("\n    A base class for S3 data models.\n    ");
    base_ns["_load_snapshot"] = mx::method(m, "Vessiq", Sig("_load_snapshot").arg("self"), nothing);
    base_ns["get_data"] = mx::method(
        m, "Vessiq",
        Sig("get_data").arg("self").arg("as_of_date", Check::Str, "str").returns("pd.DataFrame"),
        nothing);
    py::object vessiq = mx::make_abc(m, "Vessiq", py::make_tuple(abc.attr("ABC")), base_ns,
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
    splc_ns["file_path_func"] = mx::method(
        m, "SPLC", Sig("").lambda().arg("self").arg("dataset_name").arg("file_date"),
        splc_file_path);
    splc_ns["__init__"] = mx::method(m, "SPLC",
                                     Sig("__init__")
                                         .arg("self")
                                         .opt("as_of_date", py::none(), Check::OptStr, "str")
                                         .opt("dataset", py::str("supplier"), Check::Str, "str")
                                         .opt("bq", py::none(), "Optional[bql_Service]"),
                                     splc_init);
    splc_ns["get_distinct"] = mx::method(
        m, "SPLC", Sig("get_distinct").arg("self").returns("List[Any]", mx::Result::List),
        splc_get_distinct);
    splc_ns["_load_snapshot"] = mx::method(
        m, "SPLC",
        Sig("_load_snapshot")
            .arg("self")
            .opt("as_of_date", py::none(), Check::OptStr, "str")
            .doc(kLoadSnapshotDoc),
        splc_load_snapshot);
    splc_ns["get_data"] = mx::method(m, "SPLC",
                                     Sig("get_data")
                                         .arg("self")
                                         .arg("tickers", Check::List, "List[str]")
                                         .arg("start", Check::Str, "str")
                                         .arg("end", Check::Str, "str")
                                         .returns("pd.DataFrame"),
                                     splc_get_data);
    m.attr("SPLC") = mx::make_class(m, "SPLC", py::make_tuple(vessiq), splc_ns, abc_meta);

    py::dict eco_ns;
    eco_ns["__doc__"] = py::str("Economist estimates APIs.");
    eco_ns["bucket"] = py::str("bquant-dataplatform-macro");
    eco_ns["file_path"] = py::str(
        "economistEstimates/economistEstimatesHistory/current_economistEstimatesHistory.parquet");
    eco_ns["__init__"] = mx::method(
        m, "ECOEST",
        Sig("__init__").arg("self").opt("as_of_date", py::none(), Check::OptStr, "str"),
        ecoest_init);
    eco_ns["get_distinct"] = mx::method(m, "ECOEST",
                                        Sig("get_distinct")
                                            .arg("self")
                                            .arg("column", Check::Str, "str")
                                            .arg("bucket", Check::Str, "str")
                                            .arg("key", Check::Str, "str")
                                            .returns("List[Any]", mx::Result::List),
                                        ecoest_get_distinct);
    eco_ns["_load_snapshot"] = mx::method(
        m, "ECOEST",
        Sig("_load_snapshot")
            .arg("self")
            .opt("as_of_date", py::none(), Check::OptStr, "str")
            .doc(kLoadSnapshotDoc),
        ecoest_load_snapshot);
    eco_ns["get_data"] = mx::method(m, "ECOEST",
                                    Sig("get_data")
                                        .arg("self")
                                        .arg("tickers", Check::List, "List[str]")
                                        .opt("start", py::none(), Check::OptStr, "str")
                                        .opt("end", py::none(), Check::OptStr, "str")
                                        .returns("pd.DataFrame"),
                                    ecoest_get_data);
    m.attr("ECOEST") = mx::make_class(m, "ECOEST", py::make_tuple(vessiq), eco_ns, abc_meta);
}
