"""Snapshot dataset models against a real S3 endpoint, with a scripted BQL service."""
import datetime
import gzip
import io
import json
import os
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from fakes.vessiq_bql import ScriptedBql
from native_checks import assert_binds_like_def, assert_introspects_like_def, fuzz

SUPPLY = "supplyChainHistoryV2"
COMPETE = "supplyChainCompetitorsHistory"
ROOT = "alt_data/supply_chain/dl/datasets"

COLUMNS = ["ID_BB_GLOBAL", "RELATED_FIGI", "RELATIONSHIP", "RELTNSHP_START_DT",
           "RELTNSHP_END_DT"]
# the date filter below keeps rows 0, 1, 4, 5 and 7
RELATIONS = [
    ["BBG_A", "BBG_X", "SUPPLIER", "2023-01-01", "2023-06-30"],  # began before start
    ["BBG_A", "BBG_Y", "CUSTOMER", "2024-02-01", "2024-12-31"],  # ends after end
    ["BBG_B", "BBG_Z", "SUPPLIER", "2024-02-01", "2024-02-15"],  # neither
    ["BBG_B", "BBG_X", "SUPPLIER", "", ""],                      # no dates at all
    ["BBG_C", "BBG_Y", "SUPPLIER", "2024-01-10", ""],            # began on start
    ["BBG_A", "BBG_W", "SUPPLIER", "", "2024-03-01"],            # ends on end
    ["BBG_C", "BBG_Q", "CUSTOMER", "2024-01-11", "2024-01-20"],  # neither
    ["BBG_A", "", "SUPPLIER", "2023-05-01", "2025-01-01"],       # no counterparty
]
KEPT = [0, 1, 4, 5, 7]
SNAPSHOTS = ["20231229", "20240105", "20240112"]

TICKERS = {"AAPL US Equity": "BBG_A", "IBM US Equity": "BBG_C"}
PARSEKEYS = {"BBG_X": ("XX", "US", "Equity"), "BBG_Y": ("YY", "UN", "Equity")}


def snapshot_csv(date, rows=RELATIONS):
    frame = pd.DataFrame(rows, columns=COLUMNS)
    frame["SNAPSHOT"] = date
    return gzip.compress(frame.to_csv(index=False).encode())


def snapshot_key(name, date):
    return f"{ROOT}/{name}/snapshots/{date}/distributions/{name}.csv.gz"


@pytest.fixture(scope="session")
def splc_store(vessiq, s3):
    bucket = vessiq.SPLC.bucket
    s3.create_bucket(Bucket=bucket)
    for date in SNAPSHOTS:
        s3.put_object(Bucket=bucket, Key=snapshot_key(SUPPLY, date), Body=snapshot_csv(date))
    s3.put_object(Bucket=bucket, Key=snapshot_key(COMPETE, "20240112"),
                  Body=snapshot_csv("20240112"))
    return bucket


# Three row groups; the snapshot of 2024-01-12 spans two of them.
ECO_GROUPS = [
    [("2024-01-05", "2024-01-02", "CPI YOY", 1.0), ("2024-01-05", "2024-01-03", "NFP", 2.0)],
    [("2024-01-12", "2024-01-08", "CPI YOY", 3.0), ("2024-01-12", "2024-01-09", "NFP", 4.0)],
    [("2024-01-12", "2024-01-10", "GDP", 5.0), ("2024-01-19", "2024-01-16", "CPI YOY", 6.0)],
]


def eco_parquet(groups=ECO_GROUPS):
    import pyarrow as pa
    import pyarrow.parquet as pq

    schema = pa.schema([("dlSnapshotDate", pa.date32()), ("economistSurveyTimestamp", pa.date32()),
                        ("column0", pa.string()), ("value", pa.float64())])
    buf = io.BytesIO()
    with pq.ParquetWriter(buf, schema) as writer:
        for rows in groups:
            cols = list(zip(*rows))
            writer.write_table(pa.table({
                "dlSnapshotDate": pa.array([datetime.date.fromisoformat(d) for d in cols[0]], pa.date32()),
                "economistSurveyTimestamp": pa.array([datetime.date.fromisoformat(d) for d in cols[1]],
                                                     pa.date32()),
                "column0": pa.array(cols[2]), "value": pa.array(cols[3])}, schema=schema))
    return buf.getvalue()


@pytest.fixture(scope="session")
def eco_store(vessiq, s3):
    bucket = vessiq.ECOEST.bucket
    s3.create_bucket(Bucket=bucket)
    s3.put_object(Bucket=bucket, Key=vessiq.ECOEST.file_path, Body=eco_parquet())
    return bucket


def run_py(code, env=None, path=None, optimize=False):
    full = dict(os.environ)
    for k in ("SHOW_WARNINGS", "PYTHONPATH"):
        full.pop(k, None)
    full.update({"AWS_DEFAULT_REGION": "us-east-1"}, **(env or {}))
    if path:
        full["PYTHONPATH"] = str(path)
    argv = [sys.executable] + (["-O"] if optimize else []) + ["-c", textwrap.dedent(code)]
    out = subprocess.run(argv, capture_output=True, text=True, env=full, cwd="/")
    return out


def last_json(out):
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------- the load ----

def test_module_face(vessiq, tobrel):
    import abc
    import bisect
    import typing
    import warnings

    import boto3
    import pyarrow
    import pyarrow.parquet
    import tqdm

    assert vessiq.list_s3_objects is tobrel.list_s3_objects
    assert vessiq.read_from_s3 is tobrel.read_from_s3
    assert (vessiq.boto3, vessiq.pa, vessiq.pq) == (boto3, pyarrow, pyarrow.parquet)
    assert (vessiq.datetime, vessiq.timedelta) == (datetime.datetime, datetime.timedelta)
    assert (vessiq.ABC, vessiq.abstractmethod) == (abc.ABC, abc.abstractmethod)
    assert (vessiq.bisect, vessiq.tqdm, vessiq.pd, vessiq.warnings, vessiq.os) == (
        bisect, tqdm.tqdm, pd, warnings, os)
    for name in ("Dict", "List", "Any", "Union", "Optional"):
        assert getattr(vessiq, name) is getattr(typing, name)
    assert vessiq.SHOW_WARNINGS is False


LOAD = """
import json, sys, warnings
for name in {blocked!r}:
    sys.modules[name] = None
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from morvex_data.from_s3 import vessiq
import_ok = True
try:
    import bql
except ImportError:
    bql = None
print(json.dumps({{
    "warnings": [[str(w.message), w.category.__name__] for w in caught],
    "service_class": bql is not None and vessiq.bql_Service is bql.Service,
    "service_none": vessiq.bql_Service is None,
    "bq": type(getattr(vessiq, "bq", None)).__name__,
    "made": getattr(getattr(bql, "Service", None), "made", None),
    "none": [n for n in ("boto3", "pa", "pq") if getattr(vessiq, n) is None],
}}))
"""

FAKE_BQL = "class Service:\n    made = 0\n    def __init__(self):\n        Service.made += 1\n"


@pytest.mark.parametrize("show, with_bql, blocked, warned, none", [
    ("1", True, [], [], []),
    ("1", False, [], ["'bql' is not installed."], []),
    ("0", False, [], [], []),
    ("1", False, ["pyarrow"], ["'bql' is not installed.", "'pyarrow' is not installed."],
     ["pa", "pq"]),
    ("1", True, ["pyarrow.parquet"], ["'pyarrow' is not installed."], ["pa", "pq"]),
    # tobrel loads first and warns for itself
    ("1", True, ["boto3"], ["'boto3' is not installed.", "'boto3' is not installed."], ["boto3"]),
    ("yes", False, ["boto3", "pyarrow"], [], ["boto3", "pa", "pq"]),
])
def test_load_with_optional_packages(tmp_path, show, with_bql, blocked, warned, none):
    if with_bql:
        (tmp_path / "bql.py").write_text(FAKE_BQL)
    out = last_json(run_py(LOAD.format(blocked=blocked), {"SHOW_WARNINGS": show}, tmp_path))
    assert out["warnings"] == [[w, "UserWarning"] for w in warned]
    assert out["none"] == none
    if with_bql:
        assert out["service_class"] and out["bq"] == "Service" and out["made"] == 1
    else:
        assert out["service_none"] and out["bq"] == "NoneType"


def test_a_failing_bql_service_fails_the_load(tmp_path):
    (tmp_path / "bql.py").write_text(
        "class Service:\n    def __init__(self):\n        raise RuntimeError('no terminal')\n")
    out = run_py("from morvex_data.from_s3 import vessiq", {}, tmp_path)
    assert out.returncode != 0 and "RuntimeError: no terminal" in out.stderr


# ------------------------------------------------------- introspection ----

FUNCTIONS = {
    "_require_pyarrow": ("() -> 'None'", None),
    "_require_boto3": ("() -> 'None'", None),
    "get_next_friday": ("(date_string: 'str') -> 'str'",
                        "Calculates the date of the next Friday from a given date string.\n\n"
                        "Args:\n    date_string (str): A date string in the format 'yyyymmdd'.\n\n"
                        "Returns:\n    str: The date of the next Friday in 'yyyymmdd' format."),
    "find_closest_earlier_date": (
        "(target_date_str: 'str', date_list: 'list[str]') -> 'Optional[str]'",
        "Finds the closest date in a sorted list that is earlier than the target date.\n\n"
        "Args:\n    target_date_str (str): The target date in 'yyyymmdd' string format.\n"
        "    date_list (list[str]): A sorted list of dates in 'yyyymmdd' string format.\n\n"
        "Returns:\n    str | None: The closest date string that is earlier, or None if no such "
        "date exists."),
    "ticker_to_figi": ("(tickers: 'Union[List[str], str]', bq: 'bql_Service') -> 'Dict[str, str]'",
                       "Convert parsekey tickers to FIGI codes.\n\nArgs:\n"
                       "    tickers: The tickers that need to be converted to FIGI codes.\n"
                       "    bq     : BQL service.\n\nReturn:\n    The dictionary of parsekey:FIGI."),
    "figi_to_ticker": ("(figis: 'Union[List[str], str]', bq: 'bql_Service') -> 'Dict[str, str]'",
                       "Convert FIGI codes to parsekey tickers.\n\nArgs:\n"
                       "    figis: The FIGI codes that need to be converted to parsekey tickers.\n"
                       "    bq   : BQL service.\n\nReturn:\n    The dictionary of FIGI:parsekey."),
}
LOAD_DOC = "Retrieve the latest snapshot.\n        "
METHODS = {
    ("Vessiq", "_load_snapshot"): ("(self)", None),
    ("Vessiq", "get_data"): ("(self, as_of_date: 'str') -> 'pd.DataFrame'", None),
    ("SPLC", "__init__"): ("(self, as_of_date: 'str' = None, dataset: 'str' = 'supplier', "
                           "bq: 'Optional[bql_Service]' = None)", None),
    ("SPLC", "get_distinct"): ("(self) -> 'List[Any]'", None),
    ("SPLC", "_load_snapshot"): ("(self, as_of_date: 'str' = None)", LOAD_DOC),
    ("SPLC", "get_data"): ("(self, tickers: 'List[str]', start: 'str', end: 'str') -> 'pd.DataFrame'",
                           None),
    ("ECOEST", "__init__"): ("(self, as_of_date: 'str' = None)", None),
    ("ECOEST", "get_distinct"): ("(self, column: 'str', bucket: 'str', key: 'str') -> 'List[Any]'",
                                 None),
    ("ECOEST", "_load_snapshot"): ("(self, as_of_date: 'str' = None)", LOAD_DOC),
    ("ECOEST", "get_data"): ("(self, tickers: 'List[str]', start: 'str' = None, "
                             "end: 'str' = None) -> 'pd.DataFrame'", None),
}


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_functions_look_like_defs(vessiq, name):
    fn = getattr(vessiq, name)
    assert fn.__module__ == "morvex_data.from_s3.vessiq" and fn.__qualname__ == name
    assert_introspects_like_def(fn, *FUNCTIONS[name])
    assert_binds_like_def(fn)


@pytest.mark.parametrize("owner, name", list(METHODS))
def test_methods_look_like_defs(vessiq, owner, name):
    fn = getattr(vessiq, owner).__dict__[name]
    assert fn.__qualname__ == f"{owner}.{name}"
    assert_introspects_like_def(fn, *METHODS[owner, name])
    assert_binds_like_def(fn)


def test_classes(vessiq):
    import abc

    assert vessiq.Vessiq.__bases__ == (abc.ABC,)
    assert vessiq.Vessiq.__doc__ == "\n    A base class for S3 data models.\n    "
    assert vessiq.Vessiq.__abstractmethods__ == {"_load_snapshot", "get_data"}
    with pytest.raises(TypeError, match="Can't instantiate abstract class Vessiq"):
        vessiq.Vessiq()
    assert vessiq.Vessiq.__dict__["get_data"](None, "x") is None

    splc, eco = vessiq.SPLC, vessiq.ECOEST
    assert splc.__bases__ == eco.__bases__ == (vessiq.Vessiq,)
    assert (splc.__doc__, eco.__doc__) == ("Supply Chain/Competitor APIs.", "Economist estimates APIs.")
    assert splc.folder_path == ROOT
    assert list(splc.dataset_names.items()) == [
        ("supplier", SUPPLY), ("customer", SUPPLY), ("competitor", COMPETE)]
    assert eco.file_path == ("economistEstimates/economistEstimatesHistory/"
                             "current_economistEstimatesHistory.parquet")
    assert type(splc.bucket) is str and type(eco.bucket) is str and splc.bucket != eco.bucket
    lam = splc.__dict__["file_path_func"]
    assert lam.__name__ == "<lambda>" and lam.__doc__ is None
    assert lam(None, "DS", "20240105") == f"{ROOT}/DS/snapshots/20240105/distributions/DS.csv.gz"


# ----------------------------------------------------------------- SPLC ----

@pytest.mark.parametrize("as_of, loaded", [
    (None, "20240112"), ("20240105", "20240105"), ("2024-01-05", "20240105"),
    ("2023-12-29", "20231229"), ("2-0-2-4-0-1-1-2", "20240112")])
def test_splc_snapshot_choice(vessiq, splc_store, capsys, as_of, loaded):
    model = vessiq.SPLC(as_of)
    assert model.get_distinct() == SNAPSHOTS
    assert (model.dataset, model.dataset_name, model.bq) == ("supplier", SUPPLY, None)
    assert model.data["SNAPSHOT"].astype(str).unique().tolist() == [loaded]
    assert model.data.index.tolist() == list(range(len(RELATIONS)))
    assert "1 chunks [" in capsys.readouterr().err  # read through the chunked path
    starts = model.data["RELTNSHP_START_DT"]
    assert starts[0] == datetime.date(2023, 1, 1) and type(starts[0]) is datetime.date
    assert pd.isna(starts[3]) and pd.isna(model.data["RELTNSHP_END_DT"][4])


def test_splc_unlisted_date_is_an_assertion(vessiq, splc_store):
    with pytest.raises(AssertionError) as exc:
        vessiq.SPLC("2024-01-06")
    assert str(exc.value) == ("20240106 is not valid. Valid snapshot dates: "
                              "['20231229', '20240105', '20240112'].")


def test_splc_unlisted_date_under_O_meets_the_missing_object(splc_store, s3_endpoint):
    out = last_json(run_py("""
        import json
        from morvex_data.from_s3 import vessiq
        try:
            vessiq.SPLC("20240106")
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e)]))
    """, {"AWS_ENDPOINT_URL_S3": s3_endpoint, "AWS_ACCESS_KEY_ID": "testing",
          "AWS_SECRET_ACCESS_KEY": "testing"}, optimize=True))
    assert out[0] == "NoSuchKey" or "NoSuchKey" in out[1]


@pytest.mark.parametrize("dataset", ["suppliers", "Supplier", ""])
def test_splc_unknown_dataset(vessiq, monkeypatch, dataset):
    monkeypatch.setattr(vessiq, "list_s3_objects", None)  # storage is never reached
    with pytest.raises(ValueError) as exc:
        vessiq.SPLC(dataset=dataset)
    assert str(exc.value) == (f"`dataset`={dataset} is invalid. Only `suppliers` or `customers` "
                              "or `competitors` are allowed.")


def test_splc_listing_edge_cases(vessiq, s3, bucket, monkeypatch):
    monkeypatch.setattr(vessiq.SPLC, "bucket", bucket)
    for as_of in (None, "20240105"):
        with pytest.raises(ValueError, match=r"max\(\) arg is an empty sequence"):
            vessiq.SPLC(as_of)
    s3.put_object(Bucket=bucket, Key=snapshot_key(SUPPLY, "20240105"), Body=snapshot_csv("x"))
    s3.put_object(Bucket=bucket, Key=f"{ROOT}/{SUPPLY}/snapshots/20240105/other.txt", Body=b"")
    model = vessiq.SPLC()
    assert model.get_distinct() == ["20240105", "20240105"]
    # every key under the dataset's folder counts, even one too short to hold a date
    s3.put_object(Bucket=bucket, Key=f"{ROOT}/{SUPPLY}V3", Body=b"")
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected at least 7, got 5\)"):
        model.get_distinct()


def expected_rows(rows):
    return [RELATIONS[i][:3] for i in rows]


def rows_of(frame):
    return frame[["ID_BB_GLOBAL", "RELATED_FIGI", "RELATIONSHIP"]].fillna("").values.tolist()


@pytest.mark.parametrize("start, end", [("2024-01-10", "2024-03-01"),
                                        ("20240110", "2024-03-01 23:59:59"),
                                        ("2024-01-10T08:00", "2024-03-01T00:01")])
def test_splc_date_filter_without_bql(vessiq, splc_store, start, end):
    model = vessiq.SPLC()
    out = model.get_data(["ignored US Equity"], start, end)
    assert rows_of(out) == expected_rows(KEPT)
    assert out.index.tolist() == list(range(len(KEPT)))
    assert "TICKER" not in out and "RELATED_TICKER" not in out
    assert len(model.data) == len(RELATIONS) and out is not model.data


@pytest.mark.parametrize("dataset, rows, related", [
    ("supplier", [0, 4, 5, 7], ["XX US Equity", "YY UN Equity", None, None]),
    ("customer", [1], ["YY UN Equity"]),
])
def test_splc_relation_filter_with_bql(vessiq, splc_store, dataset, rows, related):
    bq = ScriptedBql(TICKERS, PARSEKEYS)
    model = vessiq.SPLC(dataset=dataset, bq=bq)
    assert model.dataset_name == SUPPLY
    out = model.get_data(["AAPL US Equity", "IBM US Equity"], "2024-01-10", "2024-03-01")
    assert rows_of(out) == expected_rows(rows)
    assert out.index.tolist() == list(range(len(rows)))
    by_figi = {"BBG_A": "AAPL US Equity", "BBG_C": "IBM US Equity"}
    assert out["TICKER"].tolist() == [by_figi[RELATIONS[i][0]] for i in rows]
    assert [None if pd.isna(v) else v for v in out["RELATED_TICKER"]] == related
    related_figis = [RELATIONS[i][1] or "nan" for i in rows]
    assert bq.queries == [
        "get(ID_BB_GLOBAL) for(['AAPL US Equity', 'IBM US Equity'])",
        "get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for("
        + "[" + ", ".join(f if f == "nan" else repr(f) for f in related_figis) + "])"]


def test_splc_competitors_and_shared_figis(vessiq, splc_store):
    bq = ScriptedBql({"AAPL US Equity": "BBG_A", "AAPL UW Equity": "BBG_A"}, PARSEKEYS)
    model = vessiq.SPLC("20240112", "competitor", bq)
    assert model.dataset_name == COMPETE
    out = model.get_data(["AAPL US Equity", "AAPL UW Equity"], "2024-01-10", "2024-03-01")
    # no relationship filter; of two tickers on one FIGI the later names it
    assert rows_of(out) == expected_rows([0, 1, 5, 7])
    assert out["TICKER"].unique().tolist() == ["AAPL UW Equity"]


def test_splc_dataset_changed_after_construction_skips_the_relation_filter(vessiq, splc_store):
    model = vessiq.SPLC(bq=ScriptedBql(TICKERS, PARSEKEYS))
    model.dataset = "other"
    out = model.get_data(["AAPL US Equity"], "2024-01-10", "2024-03-01")
    assert rows_of(out) == expected_rows(KEPT)
    assert out["TICKER"].fillna("").tolist() == ["AAPL US Equity"] * 2 + [""] + ["AAPL US Equity"] * 2


def test_splc_empty_ticker_list_still_asks_bql_twice(vessiq, splc_store):
    bq = ScriptedBql(TICKERS, PARSEKEYS)
    out = vessiq.SPLC(bq=bq).get_data([], "2024-01-10", "2024-03-01")
    assert len(out) == 0 and list(out.columns)[-2:] == ["TICKER", "RELATED_TICKER"]
    assert bq.queries == ["get(ID_BB_GLOBAL) for([])",
                          "get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for([])"]


@pytest.mark.parametrize("call, message", [
    (lambda m: m.get_data(None, "2024-01-01", "2024-01-02"),
     "Argument 'tickers' has incorrect type (expected list, got NoneType)"),
    (lambda m: m.get_data(("A",), "2024-01-01", "2024-01-02"),
     "Argument 'tickers' has incorrect type (expected list, got tuple)"),
    (lambda m: m.get_data([], None, "2024-01-02"),
     "Argument 'start' has incorrect type (expected str, got NoneType)"),
    (lambda m: m.get_data([], "2024-01-01", 20240102),
     "Argument 'end' has incorrect type (expected str, got int)"),
    (lambda m: m._load_snapshot(20240105),
     "Argument 'as_of_date' has incorrect type (expected str, got int)"),
    (lambda m: type(m)(dataset=None),
     "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
])
def test_splc_argument_types(vessiq, splc_store, call, message):
    model = vessiq.SPLC()
    with pytest.raises(TypeError) as exc:
        call(model)
    assert str(exc.value) == message


# ------------------------------------------------------- BQL conversions ----

def test_ticker_to_figi_takes_one_text_or_a_list(vessiq):
    bq = ScriptedBql(TICKERS)
    assert vessiq.ticker_to_figi("AAPL US Equity", bq) == {"AAPL US Equity": "BBG_A"}
    assert vessiq.ticker_to_figi(["IBM US Equity", "AAPL US Equity"], bq) == {
        "IBM US Equity": "BBG_C", "AAPL US Equity": "BBG_A"}
    assert bq.queries == ["get(ID_BB_GLOBAL) for(['AAPL US Equity'])",
                          "get(ID_BB_GLOBAL) for(['IBM US Equity', 'AAPL US Equity'])"]


def test_figi_to_ticker_joins_the_three_fields(vessiq):
    bq = ScriptedBql(parsekeys=PARSEKEYS)
    out = vessiq.figi_to_ticker(["BBG_Y", "BBG_X", "BBG_NONE"], bq)
    assert list(out) == ["BBG_Y", "BBG_X", "BBG_NONE"]
    assert out["BBG_Y"] == "YY UN Equity" and out["BBG_X"] == "XX US Equity"
    assert pd.isna(out["BBG_NONE"])
    assert vessiq.figi_to_ticker("BBG_X", bq) == {"BBG_X": "XX US Equity"}
    assert bq.queries[-1] == "get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for(['BBG_X'])"


def test_conversions_check_their_results(vessiq):
    class Odd:
        def execute(self, query):
            class Item:
                def df(self):
                    class Col:
                        def to_dict(self):
                            return [("not", "a dict")]
                    return {"ID_BB_GLOBAL": Col()}
            return [Item()]

    with pytest.raises(TypeError, match="Expected dict, got list"):
        vessiq.ticker_to_figi("X", Odd())
    with pytest.raises(IndexError):
        vessiq.ticker_to_figi("X", type("Empty", (), {"execute": lambda self, q: []})())


# --------------------------------------------------------------- ECOEST ----

def test_ecoest_row_group_progress(vessiq, eco_store, capsys):
    model = vessiq.ECOEST()
    err = capsys.readouterr().err
    for i in (1, 2, 3):
        assert f"Retrieving snapshot dates {i}" in err
    assert "Retrieving snapshot dates 4" not in err
    got = model.get_distinct("dlSnapshotDate", eco_store, vessiq.ECOEST.file_path)
    assert sorted(got) == [datetime.date(2024, 1, d) for d in (5, 12, 19)]
    assert sorted(model.get_distinct("column0", eco_store, vessiq.ECOEST.file_path)) == [
        "CPI YOY", "GDP", "NFP"]


@pytest.mark.parametrize("as_of, values", [
    (None, [6.0]), ("20240112", [3.0, 4.0, 5.0]), ("2024-01-05", [1.0, 2.0])])
def test_ecoest_snapshot_choice(vessiq, eco_store, as_of, values):
    model = vessiq.ECOEST(as_of)
    assert model.data["value"].tolist() == values
    assert "column0" in model.data and list(vars(model)) == ["data"]


def test_ecoest_unlisted_date(vessiq, eco_store):
    model = vessiq.ECOEST()
    listed = [d.strftime("%Y%m%d") for d in
              model.get_distinct("dlSnapshotDate", eco_store, vessiq.ECOEST.file_path)]
    with pytest.raises(AssertionError) as exc:
        vessiq.ECOEST("2024-01-13")
    assert str(exc.value) == f"20240113 is not valid. Valid snapshot dates: {listed}."


@pytest.mark.parametrize("tickers, start, end, values", [
    ([], None, None, [3.0, 4.0, 5.0]),
    ([], "2024-01-09", None, [4.0, 5.0]),
    ([], None, "2024-01-09", [3.0, 4.0]),
    ([], "2024-01-09", "2024-01-09", [4.0]),
    ([], "2024-01-09 23:30", "2024-01-09T00:00:01", [4.0]),
    (["NFP", "GDP"], None, None, [4.0, 5.0]),
    (["NFP", "GDP"], "2024-01-10", None, [5.0]),
    (["nothing"], None, None, []),
])
def test_ecoest_get_data(vessiq, eco_store, tickers, start, end, values):
    model = vessiq.ECOEST("20240112")
    out = model.get_data(tickers, start, end)
    assert out["value"].tolist() == values
    assert out.index.tolist() == list(range(len(values)))
    assert "event_ticker" in out and "column0" not in out
    assert "column0" in model.data and len(model.data) == 3


def test_ecoest_guards(vessiq, monkeypatch):
    monkeypatch.setattr(vessiq, "pa", None)
    with pytest.raises(ModuleNotFoundError) as exc:
        vessiq.ECOEST()
    assert str(exc.value) == ("pyarrow is required for source='s3'. Install with: "
                              "pip install pyarrow  or  pip install morvex-data[s3]")
    monkeypatch.setattr(vessiq, "boto3", None)
    with pytest.raises(ModuleNotFoundError) as exc:
        vessiq.ECOEST()
    assert str(exc.value) == ("boto3 is required for source='s3'. Install with: "
                              "pip install boto3  or  pip install morvex-data[s3]")


def test_ecoest_get_data_types(vessiq, eco_store):
    model = vessiq.ECOEST()
    with pytest.raises(TypeError, match=r"Argument 'tickers' has incorrect type \(expected list, got NoneType\)"):
        model.get_data(None)
    with pytest.raises(TypeError, match=r"Argument 'start' has incorrect type \(expected str, got int\)"):
        model.get_data([], 20240101)


# ------------------------------------------------------- date functions ----

@pytest.mark.parametrize("day, friday", [
    ("20240104", "20240105"), ("20240105", "20240112"), ("20240106", "20240112"),
    ("20240107", "20240112"), ("20240101", "20240105"), ("20231229", "20240105"),
    ("20240227", "20240301")])
def test_get_next_friday(vessiq, day, friday):
    assert vessiq.get_next_friday(day) == friday


@pytest.mark.parametrize("bad", ["2024-01-04", "", "20241304"])
def test_get_next_friday_rejects_other_texts(vessiq, bad):
    with pytest.raises(ValueError):
        vessiq.get_next_friday(bad)


@pytest.mark.parametrize("target, dates, found", [
    ("20240105", ["20240101", "20240105", "20240110"], "20240105"),
    ("20240106", ["20240101", "20240105", "20240110"], "20240105"),
    ("20231231", ["20240101", "20240105"], None),
    ("20240101", [], None),
    ("20991231", ["20240101", "20240105"], "20240105"),
])
def test_find_closest_earlier_date(vessiq, target, dates, found):
    assert vessiq.find_closest_earlier_date(target, dates) == found


def test_find_closest_earlier_date_result_is_text_or_none(vessiq):
    class Text(str):
        pass

    with pytest.raises(TypeError, match="Expected str, got Text"):
        vessiq.find_closest_earlier_date("20240105", [Text("20240101")])
    with pytest.raises(TypeError, match="expected list, got tuple"):
        vessiq.find_closest_earlier_date("20240105", ("20240101",))


def test_fuzz(vessiq):
    # The models' get_data hand `tickers` to pandas' isin, which itself crashes the
    # interpreter on a list that contains itself; they are covered by the type tables.
    fuzz([vessiq.get_next_friday, vessiq.find_closest_earlier_date, vessiq.ticker_to_figi,
          vessiq.figi_to_ticker, vessiq._require_boto3, vessiq._require_pyarrow])


def _closest_twin(target, dates):
    import bisect

    at = bisect.bisect_right(dates, target)
    return dates[at - 1] if at > 0 else None


def _outcome(fn, *args):
    try:
        return ("value", fn(*args))
    except Exception as exc:  # noqa: BLE001 - the outcome itself is compared
        return (type(exc).__name__, str(exc))


@pytest.mark.parametrize("effect", ["clear", "pop", "raise", "append"])
def test_find_closest_earlier_date_when_comparisons_touch_the_list(vessiq, effect):
    # each call gets its own list, whose entries act while the target is compared with them
    def make():
        dates = []

        class Day(str):
            def __gt__(self, other):
                if effect == "clear":
                    dates.clear()
                elif effect == "pop" and dates:
                    dates.pop()
                elif effect == "raise":
                    raise KeyError("compared")
                else:
                    dates.append("20240101")
                return str.__gt__(self, other)

        dates.extend(Day(d) for d in ["20240101", "20240105", "20240110", "20240115"])
        return dates

    got = _outcome(vessiq.find_closest_earlier_date, "20240111", make())
    want = _outcome(_closest_twin, "20240111", make())
    if want[0] == "value" and want[1] is not None:
        want = ("TypeError", f"Expected str, got {type(want[1]).__name__}")
    assert got == want


def test_find_closest_earlier_date_reads_bisect_at_call_time(vessiq, monkeypatch):
    import types

    days = ["20240101", "20240105", "20240110"]
    monkeypatch.setattr(vessiq.bisect, "bisect_right", lambda a, x: 2)
    assert vessiq.find_closest_earlier_date("20230101", days) == "20240105"
    monkeypatch.setattr(vessiq, "bisect", types.SimpleNamespace(bisect_right=lambda a, x: 3))
    assert vessiq.find_closest_earlier_date("20230101", days) == "20240110"
    monkeypatch.setattr(vessiq, "bisect", types.SimpleNamespace(bisect_right=lambda a, x: 9))
    with pytest.raises(IndexError, match="list index out of range"):
        vessiq.find_closest_earlier_date("20230101", days)


def test_get_next_friday_reads_timedelta_at_call_time(vessiq, monkeypatch):
    seen = []

    def timedelta(**kw):
        seen.append(kw)
        return datetime.timedelta(**kw)

    monkeypatch.setattr(vessiq, "timedelta", timedelta)
    assert vessiq.get_next_friday("20240105") == "20240112"
    assert seen == [{"days": 7}]


@pytest.mark.parametrize("name, date", [
    ("supplyChainHistoryV2", "20240105"), ("ü", "日本"), ("x😀", "ß"), ("", ""),
    (type("Name", (str,), {})("sub"), 20240105)])
def test_file_path_func_joins_any_text(vessiq, name, date):
    key = vessiq.SPLC.file_path_func(None, name, date)
    assert type(key) is str
    assert key == f"{ROOT}/{name}/snapshots/{date}/distributions/{name}.csv.gz"


def test_date_functions_with_the_pure_python_bisect():
    out = last_json(run_py("""
        import json, sys
        sys.modules["_bisect"] = None
        from morvex_data.from_s3 import vessiq
        days = ["20240101", "20240105", "20240110"]
        print(json.dumps([vessiq.find_closest_earlier_date(t, days)
                          for t in ("20231231", "20240105", "20240109", "20991231")]))
    """))
    assert out == [None, "20240105", "20240105", "20240110"]
