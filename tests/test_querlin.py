import datetime as dt
import json
import os
import random
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
import pytz

from native_checks import (assert_binds_like_def, assert_introspects_like_def,
                           assert_same_outcome, fuzz, outcome)

FUNCTIONS = [
    "_split_date_range", "_on_request_error", "_invert_sign", "convert_tz",
    "round_event_datetime", "get_eco_calendar_data", "get_id_to_figi_mapping",
    "get_figi_to_id_mapping",
]

CALENDAR_DOC = "\n".join([
    "funciton to request eco calendar for a long range",
    "",
    "Params:",
    "-" * 16,
    "bq:",
    "    bql service",
    "    ",
    "universe:",
    "    bql universe ",
    "    ",
    "start, end: str",
    "    start date, end date in yyyy-mm-dd format",
    "    ",
    "tickers: list",
    "    list of eco tickers to match. default to None.",
    "    ",
    "subtype, relevancy, view: str",
    "    BQL eco calendar parameters",
    "    ",
    "event_timezone: str",
    "    pytz timeonze. Convert the RELEASE_DATE_TIME to specified timezone by adding additional "
    "columns including: event_datetime, event_date, event_time, event_timezone. default to None. ",
    "    ",
])

SIGNATURES = {
    "_split_date_range": ("(bq, start, end)",
                          "function to split the input date range into sub-ranges\n    "),
    "_on_request_error": ("(*args)", None),
    "_invert_sign": ("(sign)", None),
    "convert_tz": ("(custom_timezone)",
                   "convert the eco calendar output timezone (i.e. GMT+08:00)\n"
                   "to the pytz timezone obj (i.e. Etc/GMT-8)"),
    "round_event_datetime": ("(datetime_obj, round_down=True)",
                             "function to round event_datetime to minutes\n    "),
    "get_eco_calendar_data": ("(bq, universe, start, end, tickers=None, subtype='all', "
                              "relevancy='medium', view='extended', event_timezone=None, "
                              "verbose=False)", CALENDAR_DOC),
    "get_id_to_figi_mapping": ("(universe, figi_col_name='figi', id_col_name='parsekey', "
                               "tickers_to_add_pcs=None)",
                               "function to map input id to figi\n    "),
    "get_figi_to_id_mapping": ("(universe, figi_col_name='figi', id_col_name='short_name', "
                               "id_data_item='name')",
                               "function to map figi to parsekey\n    "),
}


def test_module_face(querlin):
    import re
    import typing

    names = [n for n in vars(querlin) if not n.startswith("__")]
    assert names[:7] == ["os", "warnings", "pd", "dt", "pytz", "re", "Union"]
    assert [n for n in names if n in FUNCTIONS] == FUNCTIONS
    assert querlin.pd is pd and querlin.dt is dt and querlin.pytz is pytz and querlin.re is re
    assert querlin.Union is typing.Union and querlin.os is os
    assert querlin.SHOW_WARNINGS is (os.environ.get("SHOW_WARNINGS", "0") == "1")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_look_like_defs(querlin, name):
    fn = getattr(querlin, name)
    signature, doc = SIGNATURES[name]
    assert fn.__module__ == "morvex_data.from_bqia.querlin"
    assert_introspects_like_def(fn, signature, doc)
    assert_binds_like_def(fn)


def test_on_request_error_takes_positionals_only(querlin):
    assert querlin._on_request_error() is None
    assert querlin._on_request_error(ValueError("x"), object(), 3) is None
    with pytest.raises(TypeError, match="unexpected keyword argument 'error'"):
        querlin._on_request_error(error=1)


def test_pure_functions_survive_fuzzing(querlin):
    fuzz([querlin._invert_sign, querlin.convert_tz, querlin.round_event_datetime,
          querlin._on_request_error])


# ------------------------------------------------------------ FIGI mapping ----

def _figi_answer(ids, figis, col="figi", extra=True):
    data = {col: figis}
    if extra:
        data["CURRENCY"] = ["USD"] * len(ids)
    return pd.DataFrame(data, index=pd.Index(ids, name="ID"))


def _reference_id_to_figi(df, figi_col, id_col, pcs):
    """The row-wise rule as written, for comparison."""
    df = df.reset_index()
    if pcs is None:
        rule = lambda r: (f"{r[figi_col]}.BGN" if r["ID"].split(" ")[-1].lower() in ("curncy", "corp")
                          else r[figi_col])
    else:
        rule = lambda r: f"{r[figi_col]}.BGN" if r["ID"] in pcs else r[figi_col]
    df[figi_col] = df.apply(rule, axis=1)
    return df.rename(columns={"ID": id_col})


IDS = ["USDJPY Curncy", "EURUSD CURNCY", "XS0000000000 Corp", "Corp", "IBM US Equity",
       "SPX Index", "T 2 05/15/30 Govt", "A  Curncy", "Curncy X", "ABC Corp.", "Xcorp"]


@pytest.mark.parametrize(
    "pcs, suffixed",
    [
        (None, {"USDJPY Curncy", "EURUSD CURNCY", "XS0000000000 Corp", "Corp", "A  Curncy"}),
        (["IBM US Equity", "nothing"], {"IBM US Equity"}),
        (("SPX Index",), {"SPX Index"}),
        ({"Corp", "Xcorp"}, {"Corp", "Xcorp"}),
        ({"SPX Index": 0}, {"SPX Index"}),
        ([], set()),
        # `in` on a text is a substring test
        ("IBM US Equity and SPX Index", {"IBM US Equity", "SPX Index"}),
        (pd.Index(["Corp"]), {"Corp"}),
    ],
    ids=["rule", "list", "tuple", "set", "dict", "empty", "text", "index"],
)
def test_id_to_figi_suffix_rule(querlin, pcs, suffixed):
    figis = [f"BBG{i:09d}" for i in range(len(IDS))]
    answer = _figi_answer(IDS, figis)
    querlin.bq.answer = lambda req: [("figi", answer)]
    out = querlin.get_id_to_figi_mapping(IDS, tickers_to_add_pcs=pcs)

    assert list(out.columns) == ["parsekey", "figi", "CURRENCY"]
    assert list(out["parsekey"]) == IDS
    expected = [f + ".BGN" if i in suffixed else f for i, f in zip(IDS, figis)]
    assert list(out["figi"]) == expected
    pd.testing.assert_frame_equal(out, _reference_id_to_figi(answer, "figi", "parsekey", pcs))


def random_figi_answer(rng):
    """BQL's answer to an identifier request: yellow keys of every case and
    blank, repeated and missing identifiers, missing or non-text FIGIs, object
    or inferred columns, no rows or one; and a container to suffix by."""
    pool = ["X Curncy", "Y CORP", "Corp", "A  Curncy", "Z Index", "ABC Corp.", "curncy x", "Q",
            "İ Corp"]
    if rng.random() < 0.15:
        pool += [None, float("nan")]
    n = rng.choice([0, 1, 1, 2, 3, 5, 8])
    ids = [rng.choice(pool) for _ in range(n)]
    figis = [rng.choice(["BBG1", "BBG2"]) if rng.random() < 0.8
             else rng.choice([None, float("nan"), 7]) for _ in range(n)]
    frame = pd.DataFrame({"figi": figis}, dtype=rng.choice([object, None]),
                         index=pd.Index(ids, name="ID", dtype=rng.choice([object, None])))
    if rng.random() < 0.5:
        frame["CURRENCY"] = ["USD"] * n
    some = [i for i in ids if rng.random() < 0.5]
    pcs = rng.choice([None, None, some, tuple(some), set(i for i in some if i == i), [],
                      "X Curncy and Z Index", {k: 0 for k in some if k == k}, pd.Index(some),
                      some + [7]])
    return frame, pcs


def test_id_to_figi_agrees_with_the_row_rule_on_random_answers(querlin):
    rng = random.Random(3)
    for _ in range(150):
        frame, pcs = random_figi_answer(rng)
        querlin.bq.answer = lambda req: [("figi", frame)]
        expected = outcome(lambda: _reference_id_to_figi(frame, "figi", "parsekey", pcs))
        if len(frame) == 0:   # without rows the column stays as BQL gave it
            expected = frame.reset_index().rename(columns={"ID": "parsekey"})
        assert_same_outcome(outcome(lambda: querlin.get_id_to_figi_mapping(
            list(frame.index), tickers_to_add_pcs=pcs)), expected)


def test_id_to_figi_request_and_names(querlin):
    answer = _figi_answer(["USDJPY Curncy"], ["BBG1"], col="g", extra=False)
    querlin.bq.answer = lambda req: [("other", answer.rename(columns={"g": "x"})), ("g", answer)]
    universe = ["USDJPY Curncy"]
    out = querlin.get_id_to_figi_mapping(universe, figi_col_name="g", id_col_name="ticker")
    (req,) = querlin.bq.requests
    assert req.universe is universe
    assert list(req.items) == ["g"]
    assert req.items["g"].name == "ID_BB_GLOBAL" and req.items["g"].args == ()
    assert list(out.columns) == ["ticker", "g"]
    assert out.to_dict("list") == {"ticker": ["USDJPY Curncy"], "g": ["BBG1.BGN"]}
    assert isinstance(out.index, pd.RangeIndex)


def test_id_to_figi_missing_figi_is_formatted(querlin):
    answer = pd.DataFrame({"figi": [None, "BBG2"]},
                          index=pd.Index(["A Curncy", "B Corp"], name="ID"), dtype=object)
    querlin.bq.answer = lambda req: [("figi", answer)]
    assert list(querlin.get_id_to_figi_mapping(["A Curncy", "B Corp"])["figi"]) == [
        "None.BGN", "BBG2.BGN"]
    nan = pd.DataFrame({"figi": [float("nan")]}, index=pd.Index(["A Curncy"], name="ID"))
    querlin.bq.answer = lambda req: [("figi", nan)]
    assert list(querlin.get_id_to_figi_mapping(["A Curncy"])["figi"]) == ["nan.BGN"]


def test_id_to_figi_needs_text_ids_only_for_the_rule(querlin):
    answer = pd.DataFrame({"figi": ["F1", "F2"]}, index=pd.Index(["A Curncy", 7], name="ID"))
    querlin.bq.answer = lambda req: [("figi", answer)]
    with pytest.raises(AttributeError, match="'int' object has no attribute 'split'"):
        querlin.get_id_to_figi_mapping(["A Curncy", 7])
    out = querlin.get_id_to_figi_mapping(["A Curncy", 7], tickers_to_add_pcs=[7])
    assert list(out["figi"]) == ["F1", "F2.BGN"]


@pytest.mark.parametrize("dtype", ["object", "float64"])
@pytest.mark.parametrize("pcs", [None, [], ["A Curncy"], "A Curncy"])
def test_id_to_figi_empty_answer(querlin, dtype, pcs):
    # float64 is what pandas gives an empty column by default
    empty = pd.DataFrame({"figi": pd.Series([], dtype=dtype), "other": pd.Series([], dtype=dtype)},
                         index=pd.Index([], name="ID", dtype=object))
    querlin.bq.answer = lambda req: [("figi", empty)]
    out = querlin.get_id_to_figi_mapping([], tickers_to_add_pcs=pcs)
    assert list(out.columns) == ["parsekey", "figi", "other"] and len(out) == 0
    assert out["figi"].dtype == dtype and isinstance(out.index, pd.RangeIndex)


@pytest.mark.parametrize("pcs", [None, ["X Curncy"]])
def test_id_to_figi_nothing_suffixed_keeps_a_float_column(querlin, pcs):
    answer = pd.DataFrame({"figi": [float("nan")] * 2},
                          index=pd.Index(["IBM US Equity", "SPX Index"], name="ID"))
    querlin.bq.answer = lambda req: [("figi", answer)]
    out = querlin.get_id_to_figi_mapping(["IBM US Equity", "SPX Index"], tickers_to_add_pcs=pcs)
    pd.testing.assert_frame_equal(out, _reference_id_to_figi(answer, "figi", "parsekey", pcs))


@pytest.mark.parametrize(
    "kwargs, columns, item",
    [
        ({}, ["figi", "short_name"], "name"),
        ({"id_col_name": "parsekey", "id_data_item": "parsekyable_des"},
         ["figi", "parsekey"], "parsekyable_des"),
        ({"figi_col_name": "f", "id_col_name": "n"}, ["f", "n"], "name"),
    ],
)
def test_figi_to_id(querlin, kwargs, columns, item):
    col = columns[1]
    answer = pd.DataFrame({col: pd.Series(["IBM", None], dtype=object), "EXTRA": [1, 2]})
    answer.index = pd.Index(["BBG1.BGN", "BBG2"], name="ID")
    querlin.bq.answer = lambda req: [(col, answer)]
    out = querlin.get_figi_to_id_mapping(["BBG1.BGN", "BBG2"], **kwargs)
    (req,) = querlin.bq.requests
    assert req.universe == ["BBG1.BGN", "BBG2"]  # the suffix goes in unchanged
    assert list(req.items) == [col] and req.items[col].name == item
    assert list(out.columns) == columns + ["EXTRA"]
    assert out[columns[0]].tolist() == ["BBG1.BGN", "BBG2"]
    assert out[col].tolist() == ["IBM", None]


def test_mapping_needs_bql_first(querlin, monkeypatch):
    monkeypatch.delattr(querlin, "bql")
    monkeypatch.delattr(querlin, "bq")
    for fn in (querlin.get_id_to_figi_mapping, querlin.get_figi_to_id_mapping):
        with pytest.raises(NameError, match="^name 'bql' is not defined$"):
            fn(["X"])


def test_mapping_reads_service_at_call_time(querlin, bql_fake, monkeypatch):
    other = bql_fake.Service()
    other.answer = lambda req: [("figi", _figi_answer(["X Index"], ["F"]))]
    monkeypatch.setattr(querlin, "bq", other)
    querlin.get_id_to_figi_mapping(["X Index"])
    assert len(other.requests) == 1


# -------------------------------------------------------------- time zones ----

@pytest.mark.parametrize(
    "text, zone",
    [
        ("GMT+08:00", "Etc/GMT-8"),
        ("GMT-05:00", "Etc/GMT+5"),
        ("GMT+00:00", "Etc/GMT-0"),
        ("GMT-00:00", "Etc/GMT+0"),
        ("GMT+12:00", "Etc/GMT-12"),
        ("GMT+05", "Etc/GMT-5"),          # no minutes part
        ("GMT+05:xx", "Etc/GMT-5"),       # minutes not a number
        ("GMT+ 5 :00", "Etc/GMT-5"),      # int() takes blanks
    ],
)
def test_convert_tz_whole_hours(querlin, text, zone):
    tz = querlin.convert_tz(text)
    assert tz is pytz.timezone(zone)


@pytest.mark.parametrize("text, minutes", [("GMT+05:30", 330), ("GMT-03:30", -210),
                                           ("GMT+05:45", 345), ("GMT-09:30", -570)])
def test_convert_tz_keeps_minutes(querlin, text, minutes):
    tz = querlin.convert_tz(text)
    assert tz is pytz.FixedOffset(minutes)
    local = tz.localize(dt.datetime(2024, 3, 1, 10, 0))
    assert local.astimezone(pytz.utc).replace(tzinfo=None) == (
        dt.datetime(2024, 3, 1, 10, 0) - dt.timedelta(minutes=minutes))


@pytest.mark.parametrize(
    "text, error",
    [("GMT", IndexError), ("GMT+:30", ValueError), ("GMT+15:00", pytz.UnknownTimeZoneError),
     (8, TypeError), (None, TypeError)],
)
def test_convert_tz_errors(querlin, text, error):
    with pytest.raises(error):
        querlin.convert_tz(text)


def test_convert_tz_uses_invert_sign_at_call_time(querlin, monkeypatch):
    monkeypatch.setattr(querlin, "_invert_sign", lambda s: "+")
    assert querlin.convert_tz("GMT+03:00") is pytz.timezone("Etc/GMT+3")


def test_convert_tz_reads_re_at_call_time(querlin, monkeypatch):
    import re
    import types

    calls = []

    def recorder(name):
        real = getattr(re, name)
        return lambda pattern, text: calls.append((name, pattern, text)) or real(pattern, text)

    monkeypatch.setattr(re, "findall", recorder("findall"))
    assert querlin.convert_tz("GMT+05:30") is pytz.FixedOffset(330)
    monkeypatch.undo()
    own = types.SimpleNamespace(findall=re.findall, split=recorder("split"))
    monkeypatch.setattr(querlin, "re", own)
    assert querlin.convert_tz("GMT-03:00") is pytz.timezone("Etc/GMT+3")
    assert calls == [("findall", r"\-|\+", "GMT+05:30"), ("split", r"\-|\+|\:", "GMT-03:00")]


@pytest.mark.parametrize("sign, out", [("-", "+"), ("+", "-"), ("", None), ("--", None),
                                       (None, None), (1, None)])
def test_invert_sign(querlin, sign, out):
    assert querlin._invert_sign(sign) == out


HK = pytz.timezone("Asia/Hong_Kong")


@pytest.mark.parametrize(
    "value, round_down, expected",
    [
        (dt.datetime(2024, 1, 1, 10, 0, 30, 250000), True, dt.datetime(2024, 1, 1, 10, 0, 0, 250000)),
        (dt.datetime(2024, 1, 1, 10, 0, 30, 250000), False, dt.datetime(2024, 1, 1, 10, 1, 0, 250000)),
        (dt.datetime(2024, 12, 31, 23, 59, 30), False, dt.datetime(2025, 1, 1, 0, 0, 0)),
        (dt.datetime(2024, 1, 1, 10, 0, 59), "", dt.datetime(2024, 1, 1, 10, 1)),
        (pd.Timestamp("2024-01-01 10:00:45.5"), True, pd.Timestamp("2024-01-01 10:00:00.5")),
        (pd.Timestamp("2024-01-01 10:00:45", tz=HK), True, pd.Timestamp("2024-01-01 10:00", tz=HK)),
        (HK.localize(dt.datetime(2024, 1, 1, 10, 0, 45)), False,
         HK.localize(dt.datetime(2024, 1, 1, 10, 1))),
    ],
)
def test_round_event_datetime(querlin, value, round_down, expected):
    out = querlin.round_event_datetime(value, round_down)
    assert out == expected and type(out) is type(value)
    assert out.tzinfo == value.tzinfo or str(out.tzinfo) == str(value.tzinfo)
    assert out.microsecond == value.microsecond


@pytest.mark.parametrize("round_down", [True, False])
def test_round_event_datetime_whole_minute_is_the_same_object(querlin, round_down):
    for value in (dt.datetime(2024, 1, 1, 10, 0, 0, 250), pd.Timestamp("2024-01-01 10:00", tz=HK)):
        assert querlin.round_event_datetime(value, round_down=round_down) is value


class Second:
    """Not a datetime: its seconds and what is added to it are recorded."""

    def __init__(self, second):
        self.second = second

    def __add__(self, delta):
        return ("added", type(delta), delta)


class Shifted(dt.datetime):
    @property
    def second(self):
        return 7


def twin_round(datetime_obj, round_down=True):
    sec = datetime_obj.second
    if sec > 0:
        if round_down:
            return datetime_obj + dt.timedelta(seconds=-sec)
        return datetime_obj + dt.timedelta(seconds=-sec, minutes=1)
    return datetime_obj


@pytest.mark.parametrize("round_down", [True, False])
@pytest.mark.parametrize(
    "value",
    [Second(59), Second(2**31 + 5), Second(2**40), Second(True), Second(2.5),
     Shifted(2024, 1, 1, 10, 0, 0), Shifted(2024, 1, 1, 10, 0, 30)],
    ids=["small", "past-int", "big", "bool", "float", "subclass-0", "subclass-30"],
)
def test_round_event_datetime_as_python_for_any_object(querlin, value, round_down):
    assert querlin.round_event_datetime(value, round_down) == twin_round(value, round_down)


def test_round_event_datetime_reads_timedelta_at_call_time(querlin, monkeypatch):
    import types

    made = []
    fake = types.SimpleNamespace(timedelta=lambda **kw: made.append(kw) or dt.timedelta(**kw))
    monkeypatch.setattr(querlin, "dt", fake)
    assert querlin.round_event_datetime(dt.datetime(2024, 1, 1, 10, 0, 5), False) == (
        dt.datetime(2024, 1, 1, 10, 1))
    monkeypatch.setattr(fake, "timedelta", dt.timedelta)
    assert querlin.round_event_datetime(dt.datetime(2024, 1, 1, 10, 0, 5)) == (
        dt.datetime(2024, 1, 1, 10, 0))
    assert made == [{"seconds": -5, "minutes": 1}]


def test_round_event_datetime_errors(querlin):
    with pytest.raises(AttributeError):
        querlin.round_event_datetime(dt.date(2024, 1, 1))
    with pytest.raises(TypeError):
        querlin.round_event_datetime(dt.time(10, 0, 5))


# ----------------------------------------------------------------- calendar ----

def _probe(dates):
    return pd.DataFrame({"DATE": pd.to_datetime(dates), "px_last": range(len(dates))},
                        index=pd.Index(["JPY Curncy"] * len(dates), name="ID"))


@pytest.mark.parametrize(
    "dates, years",
    [
        (["2024-03-01", "2024-06-30"], [2024]),
        (["2024-02-01", "2023-06-15"], [2023, 2024]),   # sorted before reading
        (["2021-12-31", "2023-01-02", "2022-05-05"], [2021, 2022, 2023]),
        (["2020-01-01"], [2020]),
    ],
)
def test_split_date_range(querlin, bql_fake, dates, years):
    bq = bql_fake.Service()
    bq.answer = lambda req: [("px_last", _probe(dates))]
    out = querlin._split_date_range(bq, "2019-01-01", "2030-01-01")
    assert out == years and type(out) is list and all(type(y) is int for y in out)
    (req,) = bq.requests
    assert req.universe == "JPY Curncy"
    assert req.items.name == "px_last"
    assert req.items.kwargs == {"dates": bql_fake.Range("2019-01-01", "2030-01-01")}


def test_split_date_range_without_dates(querlin, bql_fake):
    bq = bql_fake.Service()
    bq.answer = lambda req: [("px_last", _probe([]))]
    with pytest.raises(IndexError):
        querlin._split_date_range(bq, "2024-01-01", "2024-02-01")
    assert len(bq.requests) == 1 and bq.batches == []


def _calendar_service(bql_fake, probe_dates, per_year, log=None):
    """A service whose probe answers ``probe_dates`` and whose calendar
    answers ``per_year(year)``."""
    bq = bql_fake.Service()

    def answer(req):
        if isinstance(req.items, bql_fake.Item):   # the probe
            return [("px_last", _probe(probe_dates))]
        item = req.items["Calendar"]
        year = int(item.kwargs["dates"].start[:4])
        if log is not None:
            log.append(year)
        return [("Calendar", per_year(year))]

    bq.answer = answer
    return bq


def _year_rows(year, tz="GMT-05:00", times=("08:30:45",), actual=(1.0,), extended=True):
    n = len(times)
    data = {
        "EVENT_NAME": [f"EV{i}" for i in range(n)],
        "ACTUAL": list(actual),
        "RELEASE_DATE_TIME": pd.to_datetime([f"{year}-03-04 {t}" for t in times], format="ISO8601"),
    }
    if extended:
        data["TIMEZONE"] = [tz] * n
    return pd.DataFrame(data, index=pd.Index(["US"] * n, name="ID"))


def test_calendar_one_request_per_year_in_one_batch(querlin, bql_fake, capsys):
    log = []
    bq = _calendar_service(bql_fake, ["2022-06-15", "2024-02-01", "2023-01-01"],
                           lambda y: _year_rows(y), log)
    real = bq.execute_many

    def execute_many(requests, **kw):
        print("sent")
        return real(requests, **kw)

    bq.execute_many = execute_many
    universe = object()
    out = querlin.get_eco_calendar_data(bq, universe, "2022-06-15", "2024-02-01",
                                        tickers=["NFP TCH Index"], subtype="econ",
                                        relevancy="high", view="v", verbose=1)
    assert capsys.readouterr().out.splitlines() == [
        "Splitting the date range ...", "getting data for year 2022",
        "getting data for year 2023", "getting data for year 2024", "sent"]
    (batch,) = bq.batches
    assert len(batch) == 3 and log == [2022, 2023, 2024]
    for year, req in zip((2022, 2023, 2024), batch):
        assert req.universe is universe
        assert req.preferences == {"addcols": ["surprise", "subtype"]}
        item = req.items["Calendar"]
        assert item.name == "calendar"
        assert list(item.kwargs) == ["dates", "subtype", "relevancy", "view"]
        assert item.kwargs == {"dates": bql_fake.Range(f"{year}-01-01", f"{year}-12-31"),
                               "subtype": "econ", "relevancy": "high", "view": "v"}
        assert item.steps == (("matches", bql_fake.Condition("ticker", "in", ["NFP TCH Index"])),)
    assert len(out) == 3 and list(out.index) == ["US"] * 3
    assert list(out.columns) == ["EVENT_NAME", "ACTUAL", "RELEASE_DATE_TIME", "TIMEZONE"]


def test_calendar_quiet_without_verbose_and_unrestricted(querlin, bql_fake, capsys):
    bq = _calendar_service(bql_fake, ["2024-01-05"], lambda y: _year_rows(y, extended=False))
    out = querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01")
    assert capsys.readouterr().out == ""
    (req,) = bq.batches[0]
    assert req.items["Calendar"].steps == ()
    assert req.items["Calendar"].kwargs["subtype"] == "all"
    assert req.items["Calendar"].kwargs["relevancy"] == "medium"
    assert req.items["Calendar"].kwargs["view"] == "extended"
    assert list(out.columns) == ["EVENT_NAME", "ACTUAL", "RELEASE_DATE_TIME"]


def test_calendar_drops_rows_without_actual(querlin, bql_fake):
    bq = _calendar_service(bql_fake, ["2024-01-05"],
                           lambda y: _year_rows(y, times=("08:30", "09:00", "10:00"),
                                                actual=(1.0, None, 3.0)))
    out = querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01")
    assert out["EVENT_NAME"].tolist() == ["EV0", "EV2"]


def test_calendar_needs_timezone_column_for_conversion(querlin, bql_fake):
    log = []
    bq = _calendar_service(bql_fake, ["2023-01-05", "2024-01-05"],
                           lambda y: _year_rows(y, extended=False), log)
    with pytest.raises(Exception) as err:
        querlin.get_eco_calendar_data(bq, "US", "2023-01-01", "2024-02-01",
                                      event_timezone="Asia/Hong_Kong")
    assert type(err.value) is Exception
    assert str(err.value) == "'TIMEZONE' column not found. Please set 'view' parameter to 'extended'."
    assert log == [2023, 2024]


@pytest.mark.parametrize("aware", [False, True], ids=["naive", "aware"])
def test_calendar_hong_kong_example(querlin, bql_fake, aware):
    def rows(year):
        df = _year_rows(year, times=("08:30:45", "09:15:10.5"), actual=(1.0, 2.0))
        if aware:   # already carrying a zone: converted directly
            df["RELEASE_DATE_TIME"] = df["RELEASE_DATE_TIME"].dt.tz_localize("UTC") + pd.Timedelta(hours=5)
        return df

    bq = _calendar_service(bql_fake, ["2024-01-05"], rows)
    out = querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01",
                                        event_timezone="Asia/Hong_Kong")
    assert list(out.columns)[-4:] == ["event_datetime", "event_date", "event_time", "event_timezone"]
    assert out["event_datetime"].tolist() == [
        pd.Timestamp("2024-03-04 21:30", tz=HK), pd.Timestamp("2024-03-04 22:15:00.5", tz=HK)]
    assert str(out["event_datetime"].dt.tz) == "Asia/Hong_Kong"
    assert out["event_date"].tolist() == [dt.date(2024, 3, 4)] * 2
    assert out["event_time"].tolist() == [dt.time(21, 30), dt.time(22, 15, 0, 500000)]
    assert [tz.zone for tz in out["event_timezone"]] == ["Asia/Hong_Kong"] * 2
    assert all(tz is t.tz for tz, t in zip(out["event_timezone"], out["event_datetime"]))
    assert list(out.index) == ["US", "US"]


def test_calendar_release_times_in_several_zones(querlin, bql_fake):
    def rows(year):
        df = _year_rows(year, times=("08:30:45", "09:00"), actual=(1.0, 2.0))
        df["RELEASE_DATE_TIME"] = [pd.Timestamp(f"{year}-03-04 08:30:45", tz="America/New_York"),
                                   pd.Timestamp(f"{year}-03-04 22:00", tz="Asia/Tokyo")]
        return df

    bq = _calendar_service(bql_fake, ["2024-01-05"], rows)
    out = querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01", event_timezone="UTC")
    assert out["event_datetime"].tolist() == [pd.Timestamp("2024-03-04 13:30", tz="UTC"),
                                              pd.Timestamp("2024-03-04 13:00", tz="UTC")]


def test_calendar_mixing_naive_and_aware_release_times_fails(querlin, bql_fake):
    def rows(year):
        df = _year_rows(year, times=("08:30:45", "09:00"), actual=(1.0, 2.0))
        df["RELEASE_DATE_TIME"] = [pd.Timestamp(f"{year}-03-04 08:30:45", tz="Asia/Tokyo"),
                                   dt.datetime(year, 3, 4, 9)]
        return df

    bq = _calendar_service(bql_fake, ["2024-01-05"], rows)
    with pytest.raises(TypeError):
        querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01", event_timezone="UTC")


def test_calendar_with_a_half_hour_offset(querlin, bql_fake):
    bq = _calendar_service(bql_fake, ["2024-01-05"],
                           lambda y: _year_rows(y, tz="GMT+05:30", times=("17:30:00",)))
    out = querlin.get_eco_calendar_data(bq, "IN", "2024-01-01", "2024-02-01", event_timezone="UTC")
    assert out["event_datetime"].tolist() == [pd.Timestamp("2024-03-04 12:00", tz="UTC")]


def test_calendar_without_rows_left(querlin, bql_fake):
    bq = _calendar_service(bql_fake, ["2024-01-05"], lambda y: _year_rows(y, actual=(None,)))
    assert len(querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01")) == 0
    with pytest.raises(IndexError):
        querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01", event_timezone="UTC")


def test_calendar_failed_year_does_not_stop_the_batch(querlin, bql_fake, monkeypatch):
    seen = []
    monkeypatch.setattr(querlin, "_on_request_error", lambda *a: seen.append(a))

    def rows(year):
        if year == 2023:
            raise RuntimeError("boom")
        return _year_rows(year)

    bq = _calendar_service(bql_fake, ["2023-01-05", "2024-01-05"], rows)
    out = querlin.get_eco_calendar_data(bq, "US", "2023-01-01", "2024-02-01")
    assert len(seen) == 1 and isinstance(seen[0][0], RuntimeError)
    assert len(out) == 1


def test_calendar_collects_every_answer_before_reading_one(querlin, bql_fake):
    log = []
    bq = _calendar_service(bql_fake, ["2023-01-05", "2024-01-05"], lambda y: _year_rows(y))
    run = bq._run

    class Answer:
        def __init__(self, year, response):
            self.year, self.response = year, response

        def __getitem__(self, i):
            log.append(("entry", self.year, i))
            return self.response[i]

    def execute_many(requests, on_request_error=None):
        for req in requests:   # lazily, one request per answer asked for
            year = int(req.items["Calendar"].kwargs["dates"].start[:4])
            log.append(("run", year))
            yield Answer(year, run(req))

    bq.execute_many = execute_many
    out = querlin.get_eco_calendar_data(bq, "US", "2023-01-01", "2024-02-01")
    assert log == [("run", 2023), ("run", 2024), ("entry", 2023, 0), ("entry", 2024, 0)]
    assert len(out) == 2


def test_calendar_takes_the_first_entry_by_subscript(querlin, bql_fake):
    # A result that answers [0] only as a mapping is still a result.
    bq = _calendar_service(bql_fake, ["2023-01-05", "2024-01-05"], lambda y: _year_rows(y))
    run = bq._run
    bq._run = lambda req: {0: run(req)[0]}
    assert querlin._split_date_range(bq, "2023-01-01", "2024-02-01") == [2023, 2024]
    out = querlin.get_eco_calendar_data(bq, "US", "2023-01-01", "2024-02-01")
    assert out["RELEASE_DATE_TIME"].dt.year.tolist() == [2023, 2024]


def test_calendar_release_time_none_as_the_values_one_by_one(querlin, bql_fake):
    # to_datetime(None) is None on pandas 2: value by value the first way fails on it,
    # and the second way on the naive time before it; on pandas 3 it is NaT
    def rows(year):
        df = _year_rows(year, times=("08:30:45", "09:00"), actual=(1.0, 2.0))
        df["RELEASE_DATE_TIME"] = pd.Series([dt.datetime(year, 3, 4, 8, 30, 45), None],
                                            dtype=object, index=df.index)
        return df

    bq = _calendar_service(bql_fake, ["2024-01-05"], rows)
    call = lambda: querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01",
                                                 event_timezone="UTC")
    if pd.to_datetime(None) is None:
        with pytest.raises(TypeError, match="Cannot convert tz-naive Timestamp"):
            call()
    else:
        assert call()["event_datetime"].isna().tolist() == [False, True]


def reference_event_times(querlin, df, event_timezone):
    """The event columns of the calendar, value by value as the steps give
    them: read in the calendar's offset, or converted when they carry a zone."""
    df = df.copy()
    calendar_tz = querlin.convert_tz(df["TIMEZONE"].unique()[0])
    event_tz = pytz.timezone(event_timezone)
    try:
        df["event_datetime"] = df["RELEASE_DATE_TIME"].map(
            lambda x: pd.to_datetime(x).tz_localize(calendar_tz).tz_convert(event_tz))
    except Exception:
        df["event_datetime"] = df["RELEASE_DATE_TIME"].map(
            lambda x: pd.to_datetime(x).tz_convert(calendar_tz).tz_convert(event_tz))
    df["event_datetime"] = df["event_datetime"].map(querlin.round_event_datetime)
    df["event_timezone"] = df["event_datetime"].map(lambda t: t.tz)
    return df


def random_release_times(rng, n):
    """Release times as BQL may give them: naive or in one zone, of any unit,
    with seconds, microseconds and NaT; host datetimes; several zones."""
    base = pd.Timestamp("2024-03-10 01:50")
    when = [base + pd.Timedelta(seconds=rng.choice([0, 45, 3600 * 7, 86400 * 200]),
                                microseconds=rng.choice([0, 0, 500]))
            for _ in range(n)]
    if n and rng.random() < 0.3:
        when[rng.randrange(n)] = pd.NaT
    kind = rng.choice(["naive", "naive", "zoned", "host", "zones"])
    if kind == "host":
        return pd.Series([None if pd.isna(t) else t.to_pydatetime() for t in when], dtype=object)
    if kind == "zones":
        zones = ["Asia/Tokyo", "America/New_York"]
        return pd.Series([t if pd.isna(t) else t.tz_localize(rng.choice(zones)) for t in when],
                         dtype=object)
    out = pd.DatetimeIndex(when).as_unit(rng.choice(["s", "ms", "us", "ns"]))
    if kind == "zoned":
        out = out.tz_localize(rng.choice(["UTC", "Asia/Tokyo"]))
    return pd.Series(out)


def test_calendar_event_times_agree_with_the_values_one_by_one(querlin, bql_fake):
    rng = random.Random(5)
    for _ in range(100):
        n = rng.choice([0, 1, 1, 2, 3, 5])
        rows = pd.DataFrame({
            "EVENT_NAME": [f"EV{rng.randint(0, 2)}" for _ in range(n)],
            "ACTUAL": [rng.choice([1.0, 2.0, 3.0, 4.0, None]) for _ in range(n)],
            "TIMEZONE": [rng.choice(["GMT+08:00", "GMT-05:00", "GMT+05:30"])] * n,
        }, index=pd.Index(["US"] * n, name="ID"))
        rows.insert(2, "RELEASE_DATE_TIME", random_release_times(rng, n).set_axis(rows.index))
        bq = _calendar_service(bql_fake, ["2024-01-05"], lambda y: rows)
        zone = rng.choice(["UTC", "Asia/Hong_Kong", "America/New_York"])
        got = outcome(lambda: querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01",
                                                            event_timezone=zone))
        plain = querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01")
        expected = outcome(lambda: reference_event_times(querlin, plain, zone))
        if isinstance(got, pd.DataFrame):   # what these two hold is the module's choice
            got = got.drop(columns=["event_date", "event_time"])
        assert_same_outcome(got, expected)


def test_calendar_unknown_event_zone(querlin, bql_fake):
    bq = _calendar_service(bql_fake, ["2024-01-05"], lambda y: _year_rows(y))
    with pytest.raises(pytz.UnknownTimeZoneError):
        querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01", event_timezone="Mars/X")


def test_calendar_needs_bql(querlin, bql_fake, monkeypatch):
    monkeypatch.delattr(querlin, "bql")
    bq = _calendar_service(bql_fake, ["2024-01-05"], lambda y: _year_rows(y))
    with pytest.raises(NameError, match="'bql'"):
        querlin.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01")


# --------------------------------------------------------------------- load ----

LOAD = textwrap.dedent("""
    import json, sys, warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        from morvex_data.from_bqia import querlin
    out = {"warnings": [(w.category.__name__, str(w.message)) for w in caught],
           "bql": hasattr(querlin, "bql"), "bq": hasattr(querlin, "bq")}
    try:
        querlin.get_id_to_figi_mapping(["X"])
    except Exception as exc:
        out["call"] = f"{type(exc).__name__}: {exc}"
    print(json.dumps(out))
""")

BROKEN_SERVICE = "class Service:\n    def __init__(self):\n        raise RuntimeError('no terminal')\n"


def run_load(tmp_path, code, show=None, bql_source=None):
    env = {k: v for k, v in os.environ.items() if k not in ("SHOW_WARNINGS", "PYTHONPATH")}
    if show is not None:
        env["SHOW_WARNINGS"] = show
    if bql_source is not None:
        pkg = tmp_path / "site" / "bql"
        pkg.mkdir(parents=True)
        (pkg / "__init__.py").write_text(bql_source)
        env["PYTHONPATH"] = str(tmp_path / "site")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "show, bql_source, warned, has_bql, call",
    [
        (None, None, [], False, "NameError: name 'bql' is not defined"),
        ("0", None, [], False, "NameError: name 'bql' is not defined"),
        ("true", None, [], False, "NameError: name 'bql' is not defined"),
        ("1", None, [["UserWarning", "[bqia] 'bql' is not installed."]], False,
         "NameError: name 'bql' is not defined"),
        ("1", BROKEN_SERVICE, [["UserWarning", "[bqia] 'bql' is not installed."]], True,
         "NameError: name 'bq' is not defined"),
        ("1", "raise RuntimeError('licence')", [["UserWarning", "[bqia] 'bql' is not installed."]],
         False, "NameError: name 'bql' is not defined"),
        ("1", "raise KeyboardInterrupt", [["UserWarning", "[bqia] 'bql' is not installed."]],
         False, "NameError: name 'bql' is not defined"),
        ("1", BROKEN_SERVICE.replace("RuntimeError", "SystemExit"),
         [["UserWarning", "[bqia] 'bql' is not installed."]], True,
         "NameError: name 'bq' is not defined"),
    ],
    ids=["unset", "zero", "not-one", "one", "service-fails", "import-raises",
         "import-interrupted", "service-exits"],
)
def test_load_without_bql(tmp_path, show, bql_source, warned, has_bql, call):
    out = run_load(tmp_path, LOAD, show, bql_source)
    assert out["warnings"] == warned
    assert out["bql"] is has_bql and out["bq"] is False
    assert out["call"] == call
