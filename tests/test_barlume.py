import datetime as dt
import json
import os
import random
import re
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
import pytz

from fixtures_bql import join_bars_to_grid
from native_checks import (assert_binds_like_def, assert_introspects_like_def,
                           assert_same_outcome, fuzz, outcome)

PKGS = ["equity", "macro", "fixed-income"]
FUNCTIONS = ["get_id_mapping", "get_roll_config", "set_intraday_config", "get_intraday_bars",
             "get_event_metadata", "filter_bars_around_events"]

ID_MAPPING_DOC = "\n".join([
    "Function to get id mapping", "", "Params:", "-" * 12, "dict_sec_pcs: dict",
    "    Dictionary of the input securities (non-futures).",
    "    Key is the custom name (user-defined) of the security.",
    "    Value is a tuple of (parsekey, pcs which is optional)", "", "Returns:",
    "    DataFrame contains: custom, figi, parsekey"])
ROLL_DOC = "\n".join([
    "Function to get the FuturesRollConfig", "", "Params:", "-" * 12, "dict_fut: dict",
    "    Dictionary of the input futures.",
    "    Key is the custom name (user-defined) of the future roll.",
    "    Value is a tuple of (future_root, yellow_key, roll_offset)", "", "Returns:",
    "    FuturesRollFactory"])

SIGNATURES = {
    "get_id_mapping": ("(dict_sec_pcs)", ID_MAPPING_DOC),
    "get_roll_config": ("(dict_fut)", ROLL_DOC),
    "set_intraday_config": ("(id_mapping=None, roll_config=None, "
                            "packages=['equity', 'macro', 'fixed-income'])",
                            "function to set bqintraday config"),
    "get_intraday_bars": ("(dict_sec_pcs={'spx': ('spx index', '')}, dict_fut=None, "
                          "start='2024-06-01', end='2024-07-01', security_id_type='custom', "
                          "downsample_freq=None, tz=None, packages=['equity', 'macro', "
                          "'fixed-income'], add_description=True)", None),
    "get_event_metadata": ("(df_calendar, pre_event_window=-5, post_event_window=10)", None),
    "filter_bars_around_events": ("(df_bars, df_calendar, pre_event_window=-5, "
                                  "post_event_window=10)", None),
}


def test_module_face(barlume, querlin):
    from pandas.tseries.offsets import BusinessDay, DateOffset

    names = [n for n in vars(barlume) if not n.startswith("__")]
    assert names[:10] == ["os", "warnings", "pd", "dt", "pytz", "re", "BusinessDay",
                          "DateOffset", "timedelta", "SHOW_WARNINGS"]
    assert names[-7:] == ["PACKAGES"] + FUNCTIONS
    assert barlume.BusinessDay is BusinessDay and barlume.DateOffset is DateOffset
    assert barlume.timedelta is dt.timedelta and barlume.dt is dt and barlume.pytz is pytz
    assert barlume.get_figi_to_id_mapping is querlin.get_figi_to_id_mapping
    assert barlume.round_event_datetime is querlin.round_event_datetime
    assert barlume.PACKAGES == ["macro", "equity", "fixed-income"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_look_like_defs(barlume, name):
    fn = getattr(barlume, name)
    signature, doc = SIGNATURES[name]
    assert fn.__module__ == "morvex_data.from_bqia.barlume"
    assert_introspects_like_def(fn, signature, doc)
    assert_binds_like_def(fn)


def test_defaults_are_made_once_and_passed_on(barlume, monkeypatch, bqia_fake):
    bars_defaults = barlume.get_intraday_bars.__defaults__
    config_defaults = barlume.set_intraday_config.__defaults__
    spx, packages = bars_defaults[0], bars_defaults[7]
    assert spx == {"spx": ("spx index", "")}
    assert packages == PKGS and config_defaults[2] == PKGS
    assert packages is not config_defaults[2] and packages is not barlume.PACKAGES

    seen = []
    monkeypatch.setattr(barlume, "get_id_mapping", lambda d: seen.append(d) or
                        pd.DataFrame({"custom": ["spx"], "parsekey": ["spx index"], "figi": ["F"]}))
    barlume.get_intraday_bars(add_description=False)
    barlume.set_intraday_config()
    assert seen[0] is spx
    assert bqia_fake.configs[0]["enabled_packages"] is packages
    assert bqia_fake.configs[1]["enabled_packages"] is config_defaults[2]
    assert barlume.get_intraday_bars.__defaults__[0] is spx and spx == {"spx": ("spx index", "")}


def test_event_functions_survive_fuzzing(barlume):
    fuzz([barlume.get_event_metadata, barlume.filter_bars_around_events], rounds=150)


# ----------------------------------------------------------- id mapping ----

def _bql_figis(answers, extra=True):
    """A BQL answer echoing the parse keys in ``answers`` with their FIGIs."""
    data = {"figi": list(answers.values())}
    if extra:
        data["NAME"] = [f"name of {k}" for k in answers]
    return pd.DataFrame(data, index=pd.Index(list(answers), name="ID"))


def test_id_mapping(barlume, bql_fake):
    spec = {
        "usdjpy": ("USDJPY Curncy", "BGN", "ignored"),
        "spx": ("SPX Index", ""),
        "spx2": ("SPX Index", "CBBT"),
        "gone": ("GONE Index", ""),
        "case": ("ibm us equity", ""),
    }
    barlume.bq.answer = lambda req: [("figi", _bql_figis(
        {"USDJPY Curncy": "BBG1", "SPX Index": "BBG2", "IBM US Equity": "BBG3"}))]
    out = barlume.get_id_mapping(spec)

    (req,) = barlume.bq.requests
    assert isinstance(req.universe, bql_fake.Universe)
    assert req.universe.members == ["USDJPY Curncy", "SPX Index", "SPX Index", "GONE Index",
                                    "ibm us equity"]
    assert list(req.items) == ["figi"] and req.preferences is None
    assert req.items["figi"].name == "id_bb_global" and req.items["figi"].steps == (("droppe",),)
    assert list(out.columns) == ["custom", "parsekey", "figi", "NAME"]
    assert isinstance(out.index, pd.RangeIndex)
    assert out[["custom", "parsekey", "figi"]].values.tolist() == [
        ["usdjpy", "USDJPY Curncy", "BBG1.BGN"],
        ["spx", "SPX Index", "BBG2"],
        ["spx2", "SPX Index", "BBG2.CBBT"],
    ]


@pytest.mark.parametrize(
    "spec, error",
    [({"a": ("A Index",)}, IndexError), ({"a": ("A Index", None)}, TypeError),
     ({"a": ("A Index", 5)}, TypeError), (None, AttributeError)],
)
def test_id_mapping_bad_specs(barlume, spec, error):
    barlume.bq.answer = lambda req: [("figi", _bql_figis({"A Index": "BBG1"}))]
    with pytest.raises(error):
        barlume.get_id_mapping(spec)


def reference_id_mapping(dict_sec_pcs, bq, bql):
    """get_id_mapping's steps in Python, the FIGI rule as the row-wise apply."""
    customs = list(dict_sec_pcs.keys())
    parsekeys = [v[0] for v in dict_sec_pcs.values()]
    sources = [v[1] for v in dict_sec_pcs.values()]
    data = {"custom": customs, "parsekey": parsekeys, "pcs": sources}
    if not customs:   # no securities: text columns, so the merge gives an empty mapping
        data = {k: pd.Series([], dtype=object) for k in data}
    wanted = pd.DataFrame(data=data)
    request = bql.Request(bq.univ.list(parsekeys), {"figi": bq.data.id_bb_global().droppe()})
    answer = bq.execute(request)[0].df().reset_index()
    answer = answer.rename(columns={"ID": "parsekey"})   # in place in the loop's own words
    merged = pd.merge(left=wanted, left_on="parsekey", right=answer, right_on="parsekey")
    if len(merged):   # apply over no rows gives a frame, not a column: nothing to assign
        merged["figi"] = merged.apply(
            lambda row: row["figi"] + "." + row["pcs"] if row["pcs"] != "" else row["figi"],
            axis=1)
    return merged.drop("pcs", axis=1)


NO_STR = 'can only concatenate str (not "{}") to str'


@pytest.mark.parametrize(
    "spec, outcome",
    [
        ({"a": ("X Index", None)}, NO_STR.format("NoneType")),
        ({"a": ("X Index", float("nan"))}, NO_STR.format("float")),
        ({"a": ("X Index", 5)}, NO_STR.format("int")),
        ({"a": ("Y Index", "BGN")}, "unsupported operand type(s) for +: 'NoneType' and 'str'"),
        ({"a": ("X Index", None), "b": ("X Index", "BGN")}, None),
        ({"a": ("X Index", "BGN"), "b": ("Y Index", "")}, ["BBGX.BGN", None]),
    ],
    ids=["pcs-none", "pcs-nan", "pcs-int", "figi-none", "pcs-none-among-text", "figi-none-unpriced"],
)
def test_id_mapping_suffix_needs_text(barlume, bql_fake, spec, outcome):
    # BQL gave no FIGI for "Y Index".
    barlume.bq.answer = lambda req: [("figi", pd.DataFrame(
        {"figi": ["BBGX", None]}, index=pd.Index(["X Index", "Y Index"], name="ID"), dtype=object))]
    if isinstance(outcome, list):
        out = barlume.get_id_mapping(spec)
        # the missing FIGI as pandas infers it from the rows: None, or NaN in a text column
        assert [None if pd.isna(v) else v for v in out["figi"]] == outcome
        pd.testing.assert_frame_equal(out, reference_id_mapping(spec, barlume.bq, bql_fake))
        return
    # The row's own pcs as the frame holds it (a missing text is NaN there).
    wanted = pd.DataFrame(data={"pcs": [v[1] for v in spec.values()]})["pcs"].tolist()
    if outcome is None:
        outcome = NO_STR.format(type(wanted[0]).__name__)
    with pytest.raises(TypeError, match=re.escape(outcome)):
        barlume.get_id_mapping(spec)


def random_id_case(rng):
    """Securities and BQL's answer for them: repeated parse keys, keys BQL
    does not echo, missing or non-text FIGIs and pricing sources, object or
    inferred columns, no securities or one."""
    keys = ["A Index", "B Curncy", "C Corp"]
    n = rng.choice([0, 1, 1, 2, 3, 4, 6])
    sources = ["", "", "BGN", "CBBT", None, float("nan"), 5] if rng.random() < 0.3 else ["", "BGN"]
    spec = {f"s{i}": (rng.choice(keys), rng.choice(sources)) for i in range(n)}
    answered = [k for k in keys if rng.random() < 0.8]
    figis = [rng.choice(["BBG1", "BBG2", "BBG3"]) if rng.random() < 0.8
             else rng.choice([None, float("nan"), 7]) for _ in answered]
    dtype = rng.choice([object, None])
    frame = pd.DataFrame({"figi": figis}, index=pd.Index(answered, name="ID", dtype=object),
                         dtype=dtype)
    if rng.random() < 0.5:
        frame["NAME"] = [f"name of {k}" for k in answered]
    return spec, frame


def test_id_mapping_agrees_with_the_row_rule_on_random_specs(barlume, bql_fake):
    rng = random.Random(7)
    for _ in range(150):
        spec, frame = random_id_case(rng)
        barlume.bq.answer = lambda req: [("figi", frame)]
        assert_same_outcome(outcome(lambda: barlume.get_id_mapping(spec)),
                            outcome(lambda: reference_id_mapping(spec, barlume.bq, bql_fake)))


def test_id_mapping_empty_spec_still_asks_bql(barlume):
    barlume.bq.answer = lambda req: [("figi", _bql_figis({}, extra=False))]
    out = barlume.get_id_mapping({})
    assert len(barlume.bq.requests) == 1 and barlume.bq.requests[0].universe.members == []
    assert list(out.columns) == ["custom", "parsekey", "figi"] and len(out) == 0


def test_id_mapping_needs_bq(barlume, monkeypatch):
    monkeypatch.delattr(barlume, "bq")
    with pytest.raises(NameError, match="name 'bq' is not defined"):
        barlume.get_id_mapping({"a": ("A Index", "")})


# ------------------------------------------------------------ roll config ----

def test_roll_config(barlume, bqia_fake):
    factory = barlume.get_roll_config({"es1": ("ES", "Index", 2), "ty": ["TY", "Comdty", 0]})
    assert isinstance(factory, bqia_fake.FuturesRollFactory)
    assert list(factory.configs) == ["es1", "ty"]
    es = factory.configs["es1"]
    assert (es.future_root, es.yellow_key) == ("ES", "Index")
    assert es.roll_offset == pd.DateOffset(2) and type(es.roll_offset) is pd.DateOffset
    assert factory.configs["ty"].roll_offset == pd.DateOffset(0)


@pytest.mark.parametrize(
    "value, message",
    [(("ES", "Index"), "not enough values to unpack (expected 3, got 2)"),
     (("ES", "Index", 1, 2), "too many values to unpack (expected 3)"),
     (5, "cannot unpack non-iterable int object")],
)
def test_roll_config_bad_values(barlume, value, message):
    with pytest.raises((ValueError, TypeError), match=re.escape(message)):
        barlume.get_roll_config({"x": value})


# -------------------------------------------------------------- config ----

@pytest.mark.parametrize(
    "args, keys",
    [((), ["enabled_packages"]),
     ((pd.DataFrame(), {}), ["security_id_mapping", "futures_roll_factory", "enabled_packages"]),
     ((None, "factory", None), ["futures_roll_factory", "enabled_packages"]),
     (("mapping",), ["security_id_mapping", "enabled_packages"])],
)
def test_set_intraday_config(barlume, bqia_fake, args, keys):
    assert barlume.set_intraday_config(*args) is None
    (config,) = bqia_fake.configs
    assert list(config) == keys
    for key, value in zip(["security_id_mapping", "futures_roll_factory", "enabled_packages"], args):
        if key in config:
            assert config[key] is value


def test_bqia_missing_is_a_name_error(barlume, monkeypatch):
    monkeypatch.delattr(barlume, "bqia")
    for call in (barlume.set_intraday_config, lambda: barlume.get_roll_config({}),
                 lambda: barlume.get_intraday_bars(dict_sec_pcs=None)):
        with pytest.raises(NameError, match="name 'bqia' is not defined"):
            call()


# ---------------------------------------------------------------- bars ----

def _script_bars(bqia_fake, securities):
    frame = pd.DataFrame({"security": securities, "datetime": range(len(securities)),
                          "key": range(len(securities))})
    bqia_fake.bars = lambda **kw: frame
    return frame


def _script_descriptions(querlin, names, parsekeys):
    def answer(req):
        col = list(req.items)[0]
        values = names if col == "short_name" else parsekeys
        frame = pd.DataFrame({col: pd.Series(list(values.values()), dtype=object)})
        frame.index = pd.Index(list(values), name="ID")
        return [(col, frame)]

    querlin.bq.answer = answer


def test_intraday_bars_defaults(barlume, querlin, bqia_fake):
    barlume.bq.answer = lambda req: [("figi", _bql_figis({"spx index": "BBG9"}))]
    bars = _script_bars(bqia_fake, ["BBG9", "BBG9"])
    _script_descriptions(querlin, {"BBG9": "S&P 500"}, {"BBG9": "SPX Index"})
    out = barlume.get_intraday_bars()

    (config,) = bqia_fake.configs
    assert list(config) == ["security_id_mapping", "enabled_packages"]
    assert config["enabled_packages"] == PKGS
    assert config["security_id_mapping"].to_dict("list") == {
        "custom": ["spx"], "parsekey": ["spx index"], "figi": ["BBG9"], "NAME": ["name of spx index"]}
    (call,) = bqia_fake.bars_calls
    assert list(call) == ["securities", "security_id_type", "start", "end", "tz", "downsample_freq"]
    assert call == {"securities": ["spx"], "security_id_type": "custom", "start": "2024-06-01",
                    "end": "2024-07-01", "tz": None, "downsample_freq": None}
    assert out is bars
    assert list(out.columns) == ["security", "datetime", "key", "short_name", "parsekey"]
    assert out["short_name"].tolist() == ["S&P 500"] * 2
    assert out["parsekey"].tolist() == ["SPX Index"] * 2
    # the descriptions went through querlin's own service, distinct FIGIs once
    assert [list(r.items) for r in querlin.bq.requests] == [["short_name"], ["parsekey"]]
    assert [r.items[list(r.items)[0]].name for r in querlin.bq.requests] == ["name", "parsekyable_des"]
    assert all(r.universe == ["BBG9"] for r in querlin.bq.requests)


def test_intraday_bars_securities_order_and_id_types(barlume, bqia_fake):
    barlume.bq.answer = lambda req: [("figi", _bql_figis({"X Index": "BBG1", "Y Curncy": "BBG2"}))]
    _script_bars(bqia_fake, [])
    kwargs = dict(dict_sec_pcs={"x": ("X Index", "BGN"), "y": ("Y Curncy", ""), "z": ("Z", "")},
                  dict_fut={"es": ("ES", "Index", 1), "nq": ("NQ", "Index", 2)},
                  start="2024-01-01", end="2024-01-05", downsample_freq="5min", tz="UTC",
                  packages=["macro"], add_description=False)
    for id_type, plain in [("custom", ["x", "y"]), ("figi", ["BBG1.BGN", "BBG2"]),
                           ("parsekey", ["X Index", "Y Curncy"])]:
        barlume.get_intraday_bars(security_id_type=id_type, **kwargs)
        call = bqia_fake.bars_calls[-1]
        assert call["securities"] == plain + ["es", "nq"]
        assert call["security_id_type"] == id_type
        assert (call["start"], call["end"], call["tz"], call["downsample_freq"]) == (
            "2024-01-01", "2024-01-05", "UTC", "5min")
        config = bqia_fake.configs[-1]
        assert list(config) == ["security_id_mapping", "futures_roll_factory", "enabled_packages"]
        assert config["enabled_packages"] is kwargs["packages"]
        assert list(config["futures_roll_factory"].configs) == ["es", "nq"]
    with pytest.raises(KeyError, match="nope"):
        barlume.get_intraday_bars(security_id_type="nope", **kwargs)


def test_intraday_bars_with_nothing_named(barlume, querlin, bqia_fake):
    out = barlume.get_intraday_bars(dict_sec_pcs=None, add_description=False)
    assert bqia_fake.configs == [{"enabled_packages": PKGS}]
    assert bqia_fake.bars_calls[0]["securities"] == []
    assert barlume.bq.requests == [] and querlin.bq.requests == []
    assert len(out) == 0


def test_intraday_bars_descriptions_none_means_figi(barlume, querlin, bqia_fake):
    _script_bars(bqia_fake, ["F2", "F1", "F2", "F3"])
    _script_descriptions(querlin, {"F1": "One", "F2": None, "F3": float("nan")},
                         {"F1": None, "F2": "P2", "F3": "P3"})
    out = barlume.get_intraday_bars(dict_sec_pcs=None)
    assert querlin.bq.requests[0].universe == ["F2", "F1", "F3"]
    assert out["short_name"].tolist()[:3] == ["F2", "One", "F2"]
    assert pd.isna(out["short_name"].iloc[3])
    assert out["parsekey"].tolist() == ["P2", "F1", "P2", "P3"]


def test_intraday_bars_description_missing_figi(barlume, querlin, bqia_fake):
    _script_bars(bqia_fake, ["F1", "F2"])
    _script_descriptions(querlin, {"F1": "One"}, {"F1": "P1", "F2": "P2"})
    with pytest.raises(KeyError, match="F2"):
        barlume.get_intraday_bars(dict_sec_pcs=None)


def test_intraday_bars_short_name_map_comes_before_the_parse_key_request(
        barlume, querlin, bqia_fake, monkeypatch):
    _script_bars(bqia_fake, ["F1"])
    _script_descriptions(querlin, {"F1": "One"}, {"F1": "P1"})
    real = querlin.get_figi_to_id_mapping
    monkeypatch.setattr(barlume, "get_figi_to_id_mapping",
                        lambda *a, **kw: real(*a, **kw).rename(columns={"figi": "FIGI"}))
    with pytest.raises(KeyError, match="figi"):
        barlume.get_intraday_bars(dict_sec_pcs=None)
    assert [list(r.items) for r in querlin.bq.requests] == [["short_name"]]


def test_intraday_bars_replaces_description_columns(barlume, querlin, bqia_fake):
    frame = _script_bars(bqia_fake, ["F1"])
    frame["short_name"] = ["old"]
    _script_descriptions(querlin, {"F1": "One"}, {"F1": "P1"})
    out = barlume.get_intraday_bars(dict_sec_pcs=None)
    assert list(out.columns) == ["security", "datetime", "key", "short_name", "parsekey"]
    assert out["short_name"].tolist() == ["One"]


# --------------------------------------------------------- event windows ----

def reference_event_metadata(df_calendar, pre_event_window=-5, post_event_window=10):
    """The grid, row by row, as the loop describes it."""
    rows = []
    for event in df_calendar["EVENT_NAME"].unique():
        sub = df_calendar[df_calendar["EVENT_NAME"] == event]
        times = sub["event_datetime"].drop_duplicates().tolist()
        times = [querlin_round(t) for t in times]
        for t in times:
            for m in range(pre_event_window, post_event_window + 1):
                rows.append((event, t, t + dt.timedelta(minutes=m), m))
    return pd.DataFrame(rows, columns=["EVENT_NAME", "event_datetime", "datetime", "time_diff"])


def querlin_round(t):
    return t - dt.timedelta(seconds=t.second) if t.second > 0 else t


def reference_filter(df_bars, df_calendar, pre_event_window=-5, post_event_window=10, grid=None):
    if grid is None:
        grid = reference_event_metadata(df_calendar, pre_event_window, post_event_window)
    return join_bars_to_grid(grid, df_bars, df_calendar)


NY = pytz.timezone("America/New_York")


def calendar(rows, tz=NY, index=None):
    names = [r[0] for r in rows]
    when = pd.to_datetime([r[1] for r in rows], format="ISO8601")
    if tz is not None:
        when = when.tz_localize(tz)
    df = pd.DataFrame({"EVENT_NAME": names, "ACTUAL": [float(i) for i in range(len(rows))],
                       "event_datetime": when, "event_date": [t.date() for t in when]})
    df.index = pd.Index(index or ["US"] * len(rows), name="ID")
    return df


CALENDARS = {
    "one": calendar([("NFP", "2024-03-08 08:30")]),
    "seconds": calendar([("NFP", "2024-03-08 08:30:45.25")]),
    "same-minute": calendar([("CPI", "2024-03-12 08:30:10"), ("CPI", "2024-03-12 08:30:50")]),
    "many": calendar([("CPI", "2024-03-12 08:30"), ("NFP", "2024-03-08 08:30"),
                      ("CPI", "2024-02-13 08:30"), ("NFP", "2024-03-08 08:30"),
                      ("GDP", "2024-03-28 08:30"), ("CPI", "2024-03-12 08:30")]),
    "dst": calendar([("X", "2024-03-10 01:58")]),
    "naive": calendar([("NFP", "2024-03-08 08:30:05"), ("CPI", "2024-03-12 08:30")], tz=None),
    "hk": calendar([("A", "2024-03-08 21:30")], tz=pytz.timezone("Asia/Hong_Kong")),
}
CALENDARS["categorical"] = CALENDARS["many"].assign(EVENT_NAME=pd.Categorical(
    CALENDARS["many"]["EVENT_NAME"], categories=["NFP", "GDP", "CPI", "PPI"]))


@pytest.mark.parametrize("name", list(CALENDARS))
@pytest.mark.parametrize("window", [(-5, 10), (0, 0), (-2, 3), (3, 5)])
def test_event_grid_matches_the_row_loop(barlume, name, window):
    cal = CALENDARS[name]
    before = cal.copy()
    out = barlume.get_event_metadata(cal, *window)
    pd.testing.assert_frame_equal(out, reference_event_metadata(cal, *window))
    pd.testing.assert_frame_equal(cal, before)


def test_event_grid_shape_and_order(barlume):
    out = barlume.get_event_metadata(CALENDARS["seconds"])
    assert list(out.columns) == ["EVENT_NAME", "event_datetime", "datetime", "time_diff"]
    assert out["time_diff"].tolist() == list(range(-5, 11))
    t = pd.Timestamp("2024-03-08 08:30:00.25", tz=NY)
    assert (out["event_datetime"] == t).all()
    assert out["datetime"].tolist() == [t + pd.Timedelta(minutes=m) for m in range(-5, 11)]
    assert isinstance(out.index, pd.RangeIndex)

    many = barlume.get_event_metadata(CALENDARS["many"], 0, 1)
    assert many[["EVENT_NAME", "time_diff"]].values.tolist() == [
        ["CPI", 0], ["CPI", 1], ["CPI", 0], ["CPI", 1], ["NFP", 0], ["NFP", 1], ["GDP", 0], ["GDP", 1]]
    assert many["event_datetime"].dt.day.tolist() == [12, 12, 13, 13, 8, 8, 28, 28]
    same = barlume.get_event_metadata(CALENDARS["same-minute"], 0, 0)
    assert len(same) == 2 and same["event_datetime"].nunique() == 1


@pytest.mark.parametrize(
    "cal, window",
    [(CALENDARS["one"], (3, 2)), (CALENDARS["one"].iloc[:0], (-5, 10)),
     (calendar([(None, "2024-03-08 08:30")]), (-5, 10))],
    ids=["reversed-window", "empty-calendar", "unnamed-event"],
)
def test_event_grid_empty(barlume, cal, window):
    out = barlume.get_event_metadata(cal, *window)
    assert list(out.columns) == ["EVENT_NAME", "event_datetime", "datetime", "time_diff"]
    assert len(out) == 0
    pd.testing.assert_frame_equal(out, reference_event_metadata(cal, *window))


@pytest.mark.parametrize(
    "cal, args, error",
    [(CALENDARS["one"], (1.5, 2), TypeError), (CALENDARS["one"], (-5, "10"), TypeError),
     (CALENDARS["one"].drop(columns="event_datetime"), (), KeyError),
     (CALENDARS["one"].drop(columns="EVENT_NAME"), (), KeyError),
     (pd.DataFrame({"EVENT_NAME": ["A"], "event_datetime": [dt.date(2024, 1, 1)]}), (),
      AttributeError)],
)
def test_event_grid_errors(barlume, cal, args, error):
    with pytest.raises(error):
        barlume.get_event_metadata(cal, *args)


A = pd.Timestamp("2024-03-08 08:30", tz=NY)
A_SEC = pd.Timestamp("2024-03-08 08:30:20", tz=NY)

# Calendars whose grid columns pandas infers from the rows, so the grid's
# dtypes follow from the values (and from the pandas line), not from the
# calendar's dtypes.
INFERRED = {
    "string-names": pd.DataFrame({"EVENT_NAME": pd.array(["A", None, "B"], dtype="string"),
                                  "event_datetime": [A, A, A_SEC]}),
    "number-names": pd.DataFrame({"EVENT_NAME": pd.Series([1, 2.5], dtype=object),
                                  "event_datetime": [A, A]}),
    "unit-s": pd.DataFrame({"EVENT_NAME": ["A", "B"],
                            "event_datetime": pd.Series([A, A_SEC]).dt.as_unit("s")}),
    "unit-ms-naive": pd.DataFrame({"EVENT_NAME": ["A"], "event_datetime": pd.Series(
        [A.tz_localize(None)]).dt.as_unit("ms")}),
    "unit-ns": pd.DataFrame({"EVENT_NAME": ["A"], "event_datetime": pd.Series([A_SEC]).dt.as_unit("ns")}),
    "host-datetimes": pd.DataFrame({"EVENT_NAME": ["A", "A"], "event_datetime": pd.Series(
        [dt.datetime(2024, 3, 8, 8, 30), dt.datetime(2024, 3, 8, 9, 0, 5)], dtype=object)}),
    "not-a-time": pd.DataFrame({"EVENT_NAME": ["A"], "event_datetime": [dt.date(2024, 3, 8)]}),
    "missing-time": pd.DataFrame({"EVENT_NAME": ["A", "B"], "event_datetime": [A, pd.NaT]}),
}


@pytest.mark.parametrize("name", list(INFERRED))
def test_event_grid_columns_as_pandas_infers_them_from_rows(barlume, name):
    cal = INFERRED[name]
    for window in [(-1, 2), (0, 0)]:
        assert_same_outcome(outcome(lambda: barlume.get_event_metadata(cal, *window)),
                            outcome(lambda: reference_event_metadata(cal, *window)))
    b = pd.DataFrame({"datetime": [A, A + pd.Timedelta(minutes=1)], "key": ["k1", "k2"]})
    if name.startswith("unit") or "names" in name:
        assert_same_outcome(outcome(lambda: barlume.filter_bars_around_events(b, cal, -1, 2)),
                            outcome(lambda: reference_filter(b, cal, -1, 2)))


def random_calendar(rng):
    """A small calendar mixing what the event grid meets: names of several
    kinds (missing ones too), release times of several units and zones, host
    datetimes, seconds and NaT, repeated events and index labels, and the
    shapes at the edges: no rows, one row, one column."""
    names = rng.choice([["A", "B", "C"], ["A", None, "B"], ["A", float("nan"), "B"],
                        [1, 2.5, 3], ["A", 1, True], ["A"]])
    unit = rng.choice(["s", "ms", "us", "ns"])
    tz = rng.choice([None, NY, "UTC"])
    n = rng.choice([0, 1, 1, 2, 3, 4, 5, 6, 8])
    base = pd.Timestamp("2024-03-10 01:50")
    when = [base + pd.Timedelta(seconds=rng.choice([0, 20, 3600, 60 * 24 * 3600]),
                                microseconds=rng.choice([0, 0, 250]))
            for _ in range(n)]
    if n and rng.random() < 0.3:
        when[rng.randrange(n)] = pd.NaT
    when = pd.DatetimeIndex(when).as_unit(unit)
    if tz is not None:
        when = when.tz_localize(tz, nonexistent="shift_forward")
    if rng.random() < 0.1:   # host datetimes, rounded and summed one by one
        when = pd.Series([None if pd.isna(t) else t.to_pydatetime() for t in when], dtype=object)
    cal = pd.DataFrame({"EVENT_NAME": pd.Series([rng.choice(names) for _ in range(n)], dtype=object),
                        "event_datetime": when})
    if rng.random() < 0.3 and not any(pd.isna(v) for v in names):
        cal["EVENT_NAME"] = cal["EVENT_NAME"].astype(rng.choice(["string", "category"]))
    if rng.random() < 0.5:
        cal["ACTUAL"] = [float(i) for i in range(n)]
        cal.index = pd.Index([rng.choice(["US", "EU"]) for _ in range(n)], name="ID", dtype=object)
    if rng.random() < 0.05:
        cal = cal[[rng.choice(["EVENT_NAME", "event_datetime"])]]
    return cal


def random_bars(rng, cal):
    """Bars at some minutes around the calendar's release times (other minutes
    too), for one or two securities, some without a key."""
    times = [t for t in pd.Series(cal["event_datetime"]).dropna()] or [pd.Timestamp("2024-03-10 02:00")]
    rows = []
    for sec in rng.sample(["S1", "S2"], rng.randint(1, 2)):
        for _ in range(rng.randint(0, 6)):
            t = pd.Timestamp(rng.choice(times)).floor("min") + pd.Timedelta(minutes=rng.randint(-3, 3))
            rows.append({"security": sec, "datetime": t, "key": None if rng.random() < 0.2 else f"{sec}|k",
                         "close": float(len(rows))})
    b = pd.DataFrame(rows, columns=["security", "datetime", "key", "close"])
    b["key"] = b["key"].astype(object)
    return b


def test_event_grid_agrees_with_the_row_loop_on_random_calendars(barlume):
    rng = random.Random(10)
    for i in range(300):
        cal = random_calendar(rng)
        window = rng.choice([(-5, 10), (0, 0), (2, -2), (-1, 1.0), (-2, 1)])
        assert_same_outcome(outcome(lambda: barlume.get_event_metadata(cal, *window)),
                            outcome(lambda: reference_event_metadata(cal, *window)))
        if i % 5 == 0 and "event_datetime" in cal and "EVENT_NAME" in cal:
            b = random_bars(rng, cal)
            assert_same_outcome(outcome(lambda: barlume.filter_bars_around_events(b, cal, *window)),
                                outcome(lambda: reference_filter(b, cal, *window)))


NS_END = pd.Timestamp("2262-04-11 23:40").as_unit("ns")
NS_START = pd.Timestamp("1677-09-21 00:15").as_unit("ns")


@pytest.mark.parametrize(
    "cal, window",
    [
        # release times that are not all named: the loop still reads the column
        (pd.DataFrame({"EVENT_NAME": [float("nan")]}), (-5, 10)),
        (pd.DataFrame({"EVENT_NAME": [None, None]}), (-5, 10)),
        (pd.DataFrame({"EVENT_NAME": pd.Series([], dtype=object)}), (-5, 10)),
        (pd.DataFrame({"EVENT_NAME": [float("nan")], "event_datetime": [A]}), (0, 1.0)),
        # windows past the nanosecond bounds fail at their first row
        (pd.DataFrame({"EVENT_NAME": ["A"], "event_datetime": [NS_END]}), (-5, 10)),
        (pd.DataFrame({"EVENT_NAME": ["A"], "event_datetime": [NS_START]}), (-5, 10)),
        (pd.DataFrame({"EVENT_NAME": ["A", "B"], "event_datetime": [NS_END, "x"]}), (-5, 10)),
        (pd.DataFrame({"EVENT_NAME": ["B", "A"], "event_datetime": ["x", NS_END]}), (-5, 10)),
        (pd.DataFrame({"EVENT_NAME": ["A"], "event_datetime": [NS_END]}), (-5, 5)),
        # event by event: a window that range refuses fails at the first event,
        # once its own release times are rounded
        (pd.DataFrame({"EVENT_NAME": ["A", "B"], "event_datetime": [A, "x"]}), (0, 1.0)),
        (pd.DataFrame({"EVENT_NAME": ["A", "B"], "event_datetime": [A, "x"]}), (-5, 10)),
        (pd.DataFrame({"EVENT_NAME": ["A", "B"], "event_datetime": ["x", A]}), (0, 1.0)),
        (pd.DataFrame({"EVENT_NAME": ["A", "A"], "event_datetime": [A, "x"]}), (0, 1.0)),
        (pd.DataFrame({"EVENT_NAME": ["A", "B"], "event_datetime": [A, "x"]}), (3, 2)),
        (pd.DataFrame({"EVENT_NAME": ["A", "B"], "event_datetime": [A, "x"]}), (0, "1")),
    ],
)
def test_event_grid_fails_where_the_loop_fails(barlume, cal, window):
    assert_same_outcome(outcome(lambda: barlume.get_event_metadata(cal, *window)),
                        outcome(lambda: reference_event_metadata(cal, *window)))


def test_event_grid_rounds_event_by_event(barlume, monkeypatch):
    seen = []
    monkeypatch.setattr(barlume, "round_event_datetime", lambda t: seen.append(t) or t)
    cal = pd.DataFrame({"EVENT_NAME": ["A", "B", "A"], "event_datetime": [A, A, A_SEC]})
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        barlume.get_event_metadata(cal, 0, 1.0)
    assert seen == [A, A_SEC]
    seen.clear()
    assert len(barlume.get_event_metadata(cal, 0, 1)) == 6 and seen == [A, A_SEC, A]


@pytest.mark.parametrize("rebind", ["timedelta", "pd", "round_event_datetime"])
def test_event_grid_survives_a_rounding_that_changes_things(barlume, monkeypatch, rebind):
    cal = pd.DataFrame({"EVENT_NAME": ["A", "B", "A"], "event_datetime": [A, A_SEC, A_SEC]})
    real = barlume.round_event_datetime

    def meddling(t):
        cal["event_datetime"] = "x"
        setattr(barlume, rebind, None)
        return real(t)

    monkeypatch.setattr(barlume, "round_event_datetime", meddling)
    monkeypatch.setattr(barlume, "timedelta", barlume.timedelta)
    monkeypatch.setattr(barlume, "pd", pd)
    got = outcome(lambda: barlume.get_event_metadata(cal, 0, 1))
    assert isinstance(got, (pd.DataFrame, tuple))


def test_event_grid_reads_rounding_at_call_time(barlume, monkeypatch):
    monkeypatch.setattr(barlume, "round_event_datetime", lambda t: t + pd.Timedelta(hours=1))
    out = barlume.get_event_metadata(CALENDARS["one"], 0, 0)
    assert out["event_datetime"].tolist() == [pd.Timestamp("2024-03-08 09:30", tz=NY)]


def bars(securities, minutes, tz=NY, drop_key=()):
    rows = []
    for sec in securities:
        for m in minutes:
            key = None if (sec, m) in drop_key else f"{sec}|k"
            rows.append({"security": sec, "datetime": pd.Timestamp(m, tz=tz), "key": key,
                         "close": float(len(rows))})
    df = pd.DataFrame(rows)
    df["key"] = df["key"].astype(object)
    return df


@pytest.mark.parametrize("categories", [None, ["NFP", "CPI"]], ids=["plain", "categorical"])
def test_event_bars(barlume, categories):
    cal = calendar([("NFP", "2024-03-08 08:30"), ("CPI", "2024-03-08 08:31")])
    if categories:   # sorted by the names themselves, not by category order
        cal["EVENT_NAME"] = pd.Categorical(cal["EVENT_NAME"], categories=categories)
    b = bars(["S2", "S1"], ["2024-03-08 08:29", "2024-03-08 08:30", "2024-03-08 08:32",
                            "2024-03-08 09:00"], drop_key={("S1", "2024-03-08 08:32")})
    before = b.copy()
    out = barlume.filter_bars_around_events(b, cal, -1, 2)
    pd.testing.assert_frame_equal(b, before)
    pd.testing.assert_frame_equal(out, reference_filter(b, cal, -1, 2))
    assert list(out.columns) == ["EVENT_NAME", "event_datetime", "time_diff", "datetime",
                                 "security", "key", "close", "ID", "ACTUAL", "event_date"]
    assert isinstance(out.index, pd.RangeIndex)
    got = [(r.EVENT_NAME, r.time_diff, r.security) for r in out.itertuples()]
    # by event, release time, then key; S1's 08:32 bar has no key; 09:00 is outside
    assert got == [
        ("CPI", -1, "S1"), ("CPI", -1, "S2"), ("CPI", 1, "S2"),
        ("NFP", -1, "S1"), ("NFP", 0, "S1"), ("NFP", -1, "S2"), ("NFP", 0, "S2"),
        ("NFP", 2, "S2"),
    ]
    assert (out["ID"] == "US").all() and out["ACTUAL"].tolist() == [1.0] * 3 + [0.0] * 5


def test_event_bars_repeat_per_matching_calendar_row(barlume):
    cal = calendar([("NFP", "2024-03-08 08:30"), ("NFP", "2024-03-08 08:30")], index=["US", "U2"])
    b = bars(["S1"], ["2024-03-08 08:30", "2024-03-08 08:31"])
    out = barlume.filter_bars_around_events(b, cal, 0, 1)
    pd.testing.assert_frame_equal(out, reference_filter(b, cal, 0, 1))
    assert len(out) == 4 and out["ID"].tolist() == ["US", "U2", "US", "U2"]


def test_event_bars_with_seconds_in_the_calendar(barlume):
    cal = calendar([("NFP", "2024-03-08 08:30:30")])
    b = bars(["S1"], ["2024-03-08 08:30"])
    out = barlume.filter_bars_around_events(b, cal, 0, 0)
    assert len(out) == 1 and pd.isna(out["ID"].iloc[0]) and pd.isna(out["ACTUAL"].iloc[0])


def test_event_bars_uses_the_grid_at_call_time(barlume, monkeypatch):
    seen = []
    real = barlume.get_event_metadata
    monkeypatch.setattr(barlume, "get_event_metadata", lambda *a: seen.append(a) or real(*a))
    cal = CALENDARS["one"]
    barlume.filter_bars_around_events(bars(["S"], ["2024-03-08 08:30"]), cal)
    assert seen == [(cal, -5, 10)]


@pytest.mark.parametrize(
    "b",
    [pd.DataFrame({"datetime": [pd.Timestamp("2024-03-08 08:30", tz=NY)]}),
     pd.DataFrame({"key": ["k"]})],
    ids=["no-key", "no-datetime"],
)
def test_event_bars_need_key_and_datetime(barlume, b):
    with pytest.raises(KeyError):
        barlume.filter_bars_around_events(b, CALENDARS["one"])


# ------------------------------------------------------------------- load ----

LOAD = textwrap.dedent("""
    import json, sys, warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        from morvex_data.from_bqia import barlume
    out = {"warnings": [(w.category.__name__, str(w.message)) for w in caught],
           "names": [n for n in ("bqia", "bql", "bq") if hasattr(barlume, n)]}
    for name, call in [("bars", lambda: barlume.get_intraday_bars(dict_sec_pcs=None)),
                       ("mapping", lambda: barlume.get_id_mapping({"a": ("A", "")}))]:
        try:
            call()
        except Exception as exc:
            out[name] = f"{type(exc).__name__}: {exc}"
    print(json.dumps(out))
""")

QUERLIN_FIRST = "from morvex_data.from_bqia import querlin\n" + LOAD


def run_load(tmp_path, code, show=None, site=None):
    env = {k: v for k, v in os.environ.items() if k not in ("SHOW_WARNINGS", "PYTHONPATH")}
    if show is not None:
        env["SHOW_WARNINGS"] = show
    if site is not None:
        env["PYTHONPATH"] = str(site)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


BQIA_W = ["UserWarning", "[bqia] 'bqia' is not installed."]
BQL_W = ["UserWarning", "'bql' is not installed."]
QUERLIN_W = ["UserWarning", "[bqia] 'bql' is not installed."]


@pytest.mark.parametrize(
    "code, show, warned",
    [(LOAD, None, []), (LOAD, "0", []), (LOAD, "1", [BQIA_W, BQL_W, QUERLIN_W]),
     (QUERLIN_FIRST, "1", [BQIA_W, BQL_W])],
    ids=["unset", "zero", "one", "querlin-loaded-first"],
)
def test_load_without_packages(tmp_path, code, show, warned):
    out = run_load(tmp_path, code, show)
    assert out["warnings"] == warned
    assert out["names"] == []
    assert out["bars"] == "NameError: name 'bqia' is not defined"
    assert out["mapping"] == "NameError: name 'bq' is not defined"


@pytest.mark.parametrize(
    "service_error, bqia_error",
    [("OSError('no terminal')", "ZeroDivisionError"), ("SystemExit(3)", "KeyboardInterrupt")],
    ids=["errors", "base-exceptions"],
)
def test_load_with_broken_packages(tmp_path, service_error, bqia_error):
    site = tmp_path / "site"
    (site / "bql").mkdir(parents=True)
    (site / "bql" / "__init__.py").write_text(
        f"class Service:\n    def __init__(self):\n        raise {service_error}\n")
    (site / "bloomberg" / "bquant" / "intraday").mkdir(parents=True)
    (site / "bloomberg" / "__init__.py").write_text("")
    (site / "bloomberg" / "bquant" / "__init__.py").write_text("")
    (site / "bloomberg" / "bquant" / "intraday" / "__init__.py").write_text(f"raise {bqia_error}\n")
    out = run_load(tmp_path, LOAD, "1", site)
    assert out["warnings"] == [BQIA_W, BQL_W, QUERLIN_W]
    assert out["names"] == ["bql"]


def test_load_with_packages(tmp_path):
    fakes = os.path.join(os.path.dirname(__file__), "fakes")
    code = LOAD.replace("print(json.dumps(out))",
                        "from morvex_data.from_bqia import querlin\n"
                        "out['same'] = barlume.bq is not querlin.bq\n"
                        "out['module'] = barlume.bqia.__name__\n"
                        "print(json.dumps(out))")
    out = run_load(tmp_path, code, "1", fakes)
    assert out["warnings"] == [] and out["names"] == ["bqia", "bql", "bq"]
    assert out["same"] is True and out["module"] == "bloomberg.bquant.intraday"


def test_event_grid_reads_timedelta_at_call_time(barlume, monkeypatch):
    class Minutes(dt.timedelta):
        pass

    made = []
    monkeypatch.setattr(barlume, "timedelta", lambda **kw: made.append(kw) or Minutes(**kw))
    out = barlume.get_event_metadata(CALENDARS["one"], 0, 1)
    assert made == [{"minutes": 0}, {"minutes": 1}]
    assert out["datetime"].tolist() == [pd.Timestamp("2024-03-08 08:30", tz=NY),
                                        pd.Timestamp("2024-03-08 08:31", tz=NY)]


@pytest.mark.parametrize("missing", ["get_figi_to_id_mapping", "round_event_datetime"])
def test_load_names_from_querlin_with_the_statement_error(tmp_path, missing):
    # querlin present but without one name: barlume fails as the statement
    # `from .querlin import ...` would, with its text, name and path
    code = textwrap.dedent(f"""
        import json, sys
        from morvex_data.from_bqia import querlin
        delattr(querlin, {missing!r})
        def failure(run):
            try:
                run()
            except ImportError as exc:
                return [type(exc).__name__, str(exc), exc.name, exc.path]
        ns = {{"__name__": "morvex_data.from_bqia.twin", "__package__": "morvex_data.from_bqia"}}
        statement = failure(lambda: exec(
            "from .querlin import get_figi_to_id_mapping, round_event_datetime", ns))
        native = failure(lambda: __import__("morvex_data.from_bqia.barlume"))
        print(json.dumps({{"statement": statement, "native": native}}))
    """)
    out = run_load(tmp_path, code)
    assert out["statement"][0] == "ImportError" and repr(missing) in out["statement"][1]
    assert out["native"] == out["statement"]
