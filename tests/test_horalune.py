import datetime
import random
import typing

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal, assert_index_equal, assert_series_equal

from morvex_data import _horalune as h
from native_checks import assert_binds_like_def, assert_introspects_like_def, fuzz

NOW = pd.Timestamp("2024-03-31 10:00")
ZONES = "Optional[Union[str, Dict[str, str]]]"


# ------------------------------------------------------------ module face ----

def test_module_face():
    assert h.__doc__ == "Shared time/index helpers for historical data channels."
    names = [n for n in vars(h) if not n.startswith("__")]
    assert names == [
        "Any", "Dict", "Optional", "Union", "pd",
        "DAILY_FREQ", "YF_INTERVAL_MAP",
        "is_intraday_freq", "index_time_level", "yf_interval_for_freq",
        "YAHOO_1M_MAX_DAYS", "YAHOO_1M_LOOKBACK_DAYS", "validate_yahoo_1m_range",
        "infer_exchange_tz", "resolve_ticker_exchange_tz", "lookup_ticker_exchange_tz",
        "summarize_exchange_tz_meta",
        "make_morvex_meta", "attach_morvex_meta", "normalize_daily_index",
        "process_intraday_timestamps", "convert_intraday_time_values",
        "apply_intraday_index_level",
    ]
    for name in ("Any", "Dict", "Optional", "Union"):
        assert getattr(h, name) is getattr(typing, name)
    assert h.pd is pd
    assert h.DAILY_FREQ == "1D"
    assert type(h.YAHOO_1M_MAX_DAYS) is int and h.YAHOO_1M_MAX_DAYS == 7
    assert type(h.YAHOO_1M_LOOKBACK_DAYS) is int and h.YAHOO_1M_LOOKBACK_DAYS == 60
    assert type(h.YF_INTERVAL_MAP) is dict
    assert list(h.YF_INTERVAL_MAP.items()) == [
        ("1M", "1m"), ("2M", "2m"), ("5M", "5m"), ("15M", "15m"), ("30M", "30m"),
        ("60M", "60m"), ("90M", "90m"), ("1H", "1h"),
    ]


FACES = [
    ("is_intraday_freq", "(freq: 'Optional[str]') -> 'bool'", None),
    ("index_time_level", "(freq: 'Optional[str]') -> 'str'", None),
    ("yf_interval_for_freq", "(freq: 'str') -> 'str'", None),
    ("validate_yahoo_1m_range",
     "(start: 'str', end: 'str', *, now: 'Optional[pd.Timestamp]' = None) -> 'None'",
     "Guard Yahoo 1m requests: max ~7 days per call, within last ~60 days."),
    ("infer_exchange_tz", "(ticker: 'str') -> 'Optional[str]'",
     "Best-effort exchange timezone from ticker naming conventions."),
    ("resolve_ticker_exchange_tz",
     "(ticker: 'str', timestamps: 'pd.DatetimeIndex') -> 'Optional[str]'",
     "Exchange IANA zone for a ticker: index tz when aware, else ticker heuristics."),
    ("lookup_ticker_exchange_tz",
     f"(ticker: 'str', exchange_tz: '{ZONES}' = None, "
     "timestamps: 'Optional[pd.DatetimeIndex]' = None) -> 'Optional[str]'",
     "Resolve exchange zone for one ticker from explicit param or heuristics."),
    ("summarize_exchange_tz_meta",
     f"(exchange_tz_by_ticker: 'Dict[str, str]') -> '{ZONES}'",
     "Collapse per-ticker zones to a string when all tickers share one zone."),
    ("make_morvex_meta",
     "(freq: 'str', *, index_semantics: 'str', output_tz: 'Optional[str]' = None, "
     f"exchange_tz: '{ZONES}' = None, frame_schema: 'Optional[str]' = None) "
     "-> 'Dict[str, Any]'", None),
    ("attach_morvex_meta", "(df: 'pd.DataFrame', **kwargs) -> 'pd.DataFrame'", None),
    ("normalize_daily_index", "(df: 'pd.DataFrame', date_level: 'str' = 'DATE') -> 'pd.DataFrame'",
     "Ensure daily index level is naive calendar dates (no timezone)."),
    ("process_intraday_timestamps",
     "(timestamps: 'pd.DatetimeIndex', *, exchange_tz: 'Optional[str]' = None, "
     "output_tz: 'Optional[str]' = None) -> 'pd.DatetimeIndex'",
     "Normalize intraday timestamps per the index/timezone contract."),
    ("convert_intraday_time_values",
     "(values, *, exchange_tz: 'Optional[str]' = None, output_tz: 'Optional[str]' = None)",
     "Convert a naive intraday timestamp column/series when ``output_tz='UTC'``."),
    ("apply_intraday_index_level",
     "(df: 'pd.DataFrame', level_name: 'str', *, exchange_tz: 'Optional[str]' = None, "
     "output_tz: 'Optional[str]' = None) -> 'pd.DataFrame'", None),
]


@pytest.mark.parametrize("name, signature, doc", FACES, ids=[f[0] for f in FACES])
def test_functions_look_like_defs(name, signature, doc):
    fn = getattr(h, name)
    assert_introspects_like_def(fn, signature, doc)
    assert fn.__module__ == "morvex_data._horalune"
    assert_binds_like_def(fn)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: h.is_intraday_freq(5), "Argument 'freq' has incorrect type (expected str, got int)"),
        (lambda: h.index_time_level(b"1D"), "Argument 'freq' has incorrect type (expected str, got bytes)"),
        (lambda: h.yf_interval_for_freq(None), "Argument 'freq' has incorrect type (expected str, got NoneType)"),
        (lambda: h.validate_yahoo_1m_range("2024-03-25", NOW), "Argument 'end' has incorrect type (expected str, got Timestamp)"),
        (lambda: h.infer_exchange_tz(None), "Argument 'ticker' has incorrect type (expected str, got NoneType)"),
        (lambda: h.resolve_ticker_exchange_tz(1, None), "Argument 'ticker' has incorrect type (expected str, got int)"),
        (lambda: h.lookup_ticker_exchange_tz(["HK.1"]), "Argument 'ticker' has incorrect type (expected str, got list)"),
        (lambda: h.summarize_exchange_tz_meta(None), "Argument 'exchange_tz_by_ticker' has incorrect type (expected dict, got NoneType)"),
        (lambda: h.make_morvex_meta("1D", index_semantics=None), "Argument 'index_semantics' has incorrect type (expected str, got NoneType)"),
        (lambda: h.make_morvex_meta("1D", index_semantics="x", frame_schema=1), "Argument 'frame_schema' has incorrect type (expected str, got int)"),
        (lambda: h.normalize_daily_index(None, date_level=0), "Argument 'date_level' has incorrect type (expected str, got int)"),
        (lambda: h.process_intraday_timestamps([], exchange_tz={"A": "UTC"}), "Argument 'exchange_tz' has incorrect type (expected str, got dict)"),
        (lambda: h.convert_intraday_time_values([], output_tz=1), "Argument 'output_tz' has incorrect type (expected str, got int)"),
        (lambda: h.apply_intraday_index_level(None, None), "Argument 'level_name' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


def test_text_subclass_refused():
    class Code(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Code"):
        h.is_intraday_freq(Code("1D"))
    with pytest.raises(TypeError, match=r"expected dict, got OrderedDict"):
        import collections
        h.summarize_exchange_tz_meta(collections.OrderedDict())


# --------------------------------------------------------- frequency codes ----

@pytest.mark.parametrize(
    "freq, intraday",
    [(None, False), ("1D", False), ("1d", False), ("D", False), ("d", False),
     ("", True), (" 1D", True), ("1W", True), ("5M", True), ("5m", True), ("1H", True),
     ("ｄ", True)],
)
def test_frequency_classification(freq, intraday):
    assert h.is_intraday_freq(freq) is intraday
    assert h.index_time_level(freq) == ("DATETIME" if intraday else "DATE")


@pytest.mark.parametrize(
    "freq, interval",
    [("1m", "1m"), ("1M", "1m"), ("2m", "2m"), ("5m", "5m"), ("5M", "5m"), ("15m", "15m"),
     ("30M", "30m"), ("60M", "60m"), ("90m", "90m"), ("1h", "1h"), ("1H", "1h")],
)
def test_yf_interval_for_freq(freq, interval):
    assert h.yf_interval_for_freq(freq) == interval


@pytest.mark.parametrize("freq", ["1D", "4h", "", "1w", " 5m"])
def test_yf_interval_refuses_other_codes(freq):
    allowed = "['15M', '1H', '1M', '2M', '30M', '5M', '60M', '90M']"
    with pytest.raises(ValueError) as exc:
        h.yf_interval_for_freq(freq)
    assert str(exc.value) == f"Unsupported intraday freq `{freq}` for Yahoo. Allowed: {allowed}"


def test_frequency_globals_read_at_call_time(monkeypatch):
    monkeypatch.setattr(h, "DAILY_FREQ", "1W")
    assert h.is_intraday_freq("1w") is False
    assert h.is_intraday_freq("1d") is True
    assert h.is_intraday_freq("d") is False
    monkeypatch.setattr(h, "is_intraday_freq", lambda freq: freq == "x")
    assert h.index_time_level("x") == "DATETIME"
    assert h.index_time_level("5m") == "DATE"
    monkeypatch.setattr(h, "YF_INTERVAL_MAP", {"4H": "4h", "1W": 7})
    assert h.yf_interval_for_freq("4h") == "4h"
    with pytest.raises(TypeError, match="Expected str, got int"):
        h.yf_interval_for_freq("1w")
    with pytest.raises(ValueError, match=r"Allowed: \['1W', '4H'\]$"):
        h.yf_interval_for_freq("5m")


# ------------------------------------------------------------ Yahoo limits ----

@pytest.mark.parametrize(
    "start, end, message",
    [
        ("2024-03-25", "2024-03-31", None),
        ("2024-03-25 09:30", "2024-03-31 23:59", None),
        ("2024-01-31", "2024-02-01", None),
        ("2024-03-31", "2024-03-31", None),
        ("2024-03-24", "2024-03-31",
         "Yahoo Finance 1m data is limited to 7 days per request; requested span is 8 days "
         "(2024-03-24 to 2024-03-31)."),
        ("2024-03-24 23:59", "2024-03-31 00:00",
         "Yahoo Finance 1m data is limited to 7 days per request; requested span is 8 days "
         "(2024-03-24 23:59 to 2024-03-31 00:00)."),
        ("2024-01-30", "2024-02-01",
         "Yahoo Finance 1m data is only available within the last 60 days; start 2024-01-30 "
         "is before 2024-01-31."),
        ("2024-03-31 10:00", "2024-03-31 09:00",
         "end (2024-03-31 09:00) must be on or after start (2024-03-31 10:00)"),
        # too long and too old: the span error wins
        ("2023-01-01", "2023-02-01",
         "Yahoo Finance 1m data is limited to 7 days per request; requested span is 32 days "
         "(2023-01-01 to 2023-02-01)."),
        # the end is never compared with today
        ("2030-01-01", "2030-01-02", None),
    ],
)
def test_validate_yahoo_1m_range(start, end, message):
    if message is None:
        assert h.validate_yahoo_1m_range(start, end, now=NOW) is None
    else:
        with pytest.raises(ValueError) as exc:
            h.validate_yahoo_1m_range(start, end, now=NOW)
        assert str(exc.value) == message


def test_validate_yahoo_1m_range_defaults_to_local_now():
    today = pd.Timestamp.now().normalize()
    ok = (today - pd.Timedelta(days=2)).strftime("%Y-%m-%d")
    assert h.validate_yahoo_1m_range(ok, today.strftime("%Y-%m-%d")) is None
    old = (today - pd.Timedelta(days=61)).strftime("%Y-%m-%d")
    cutoff = (today - pd.Timedelta(days=60)).strftime("%Y-%m-%d")
    with pytest.raises(ValueError, match=f"start {old} is before {cutoff}.$"):
        h.validate_yahoo_1m_range(old, (today - pd.Timedelta(days=59)).strftime("%Y-%m-%d"))


def test_validate_yahoo_1m_range_reads_limits_at_call_time(monkeypatch):
    monkeypatch.setattr(h, "YAHOO_1M_MAX_DAYS", 8)
    assert h.validate_yahoo_1m_range("2024-03-24", "2024-03-31", now=NOW) is None
    monkeypatch.setattr(h, "YAHOO_1M_LOOKBACK_DAYS", 10)
    with pytest.raises(ValueError, match="within the last 10 days; start 2024-03-20 is before 2024-03-21.$"):
        h.validate_yahoo_1m_range("2024-03-20", "2024-03-21", now=NOW)


def test_validate_yahoo_1m_range_passes_pandas_errors():
    with pytest.raises(ValueError, match="could not convert|Unknown datetime|unable to parse"):
        h.validate_yahoo_1m_range("not a date", "2024-03-31", now=NOW)
    with pytest.raises(TypeError, match="Cannot compare tz-naive and tz-aware"):
        h.validate_yahoo_1m_range("2024-03-30", "2024-03-31", now=NOW.tz_localize("UTC"))


# ---------------------------------------------------------- exchange zones ----

@pytest.mark.parametrize(
    "ticker, zone",
    [
        ("HK.00700", "Asia/Hong_Kong"), ("hk.00700", "Asia/Hong_Kong"),
        ("US.AAPL", "America/New_York"), ("SH.600000", "Asia/Shanghai"),
        ("SZ.000001", "Asia/Shanghai"), ("CN.X", "Asia/Shanghai"), ("SG.D05", "Asia/Singapore"),
        ("JP.7203", "Asia/Tokyo"), ("MY.1155", "Asia/Kuala_Lumpur"), ("CA.RY", "America/Toronto"),
        ("AU.BHP", "Australia/Sydney"), ("au.", "Australia/Sydney"),
        ("700.HK", "Asia/Hong_Kong"), ("0700.hk", "Asia/Hong_Kong"),
        ("600000.SH", None), ("000001.SZ", None), ("AAPL.US", None),
        ("AAPL US Equity", "America/New_York"), ("aapl us equity", "America/New_York"),
        ("AAPL US", None), (" US ", "America/New_York"), ("AAPL  US", None),
        ("700 HK Equity", "Asia/Hong_Kong"), ("700 HK", None),
        ("FUT.CBOT.ZC", "America/Chicago"), ("ES CME Index", "America/Chicago"),
        ("CL NYMEX Comdty", "America/Chicago"), ("GC.COMEX.X", "America/Chicago"),
        ("X.CME.", "America/Chicago"), ("X.CME", None), ("X CME", None), ("X.CME Y", None),
        ("HK.FUT.CME.ES", "Asia/Hong_Kong"), ("X.CME.HK", "America/Chicago"),
        ("X US .CME.", "America/Chicago"), ("X US .HK", "Asia/Hong_Kong"),
        ("AAPL", None), ("NDX Index", None), ("HSI Index", None), ("", None), (".", None),
        ("HKK.1", None), ("H.K", None), (".HK", "Asia/Hong_Kong"),
        # non-ASCII text is upper-cased by Python's own rules
        ("hk.00700ü", "Asia/Hong_Kong"), ("ıs.x", None), ("ſh.600000", "Asia/Shanghai"),
        ("x.cme.ü", "America/Chicago"), ("Zürich US Equity", "America/New_York"),
        ("x ﬀ", None), ("x.\u0127k", None), ("x.\U0001d4d7k", None), ("7 \u0127k ", None),
    ],
)
def test_infer_exchange_tz(ticker, zone):
    assert h.infer_exchange_tz(ticker) == zone
    assert h.infer_exchange_tz(ticker=ticker) == zone


_PREFIX = {"HK": "Asia/Hong_Kong", "US": "America/New_York", "SH": "Asia/Shanghai",
           "SZ": "Asia/Shanghai", "CN": "Asia/Shanghai", "SG": "Asia/Singapore",
           "JP": "Asia/Tokyo", "MY": "Asia/Kuala_Lumpur", "CA": "America/Toronto",
           "AU": "Australia/Sydney"}
_CHICAGO = (".CBOT.", ".CME.", ".NYMEX.", ".COMEX.", " CBOT ", " CME ", " NYMEX ", " COMEX ")


def reference_infer(ticker):
    upper = ticker.upper()
    if "." in upper:
        prefix = upper.split(".", 1)[0]
        if prefix in _PREFIX:
            return _PREFIX[prefix]
    if any(marker in upper for marker in _CHICAGO):
        return "America/Chicago"
    if ".HK" in upper or " HK " in upper:
        return "Asia/Hong_Kong"
    if " US " in upper:
        return "America/New_York"
    return None


def test_infer_exchange_tz_agrees_with_the_rules_on_generated_tickers():
    pieces = [".", " ", "hk", "HK", "us", "US", "sh", "cme", "CBOT", "nymex", "COMEX", "x",
              "7", "ü", "ſ", "ı", "\u0127", "\U0001d4d7", "ﬀ", "..", "  "]
    rng = random.Random(7)
    for _ in range(20000):
        ticker = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 7)))
        assert h.infer_exchange_tz(ticker) == reference_infer(ticker), ticker


class _Zoned:
    def __init__(self, tz):
        self.tz = tz


class _Zone:
    def __str__(self):
        return "Asia/Tokyo"


class _BadTz:
    @property
    def tz(self):
        raise RuntimeError("tz is broken")


@pytest.mark.parametrize(
    "ticker, timestamps, zone",
    [
        ("HK.00700", pd.DatetimeIndex(["2024-01-02 09:30"]), "Asia/Hong_Kong"),
        ("HK.00700", pd.DatetimeIndex(["2024-01-02 09:30"], tz="Asia/Tokyo"), "Asia/Tokyo"),
        ("AAPL", pd.DatetimeIndex([], tz="UTC"), "UTC"),
        ("US.AAPL", ["2024-01-02"], "America/New_York"),
        ("AAPL", None, None),
        ("AAPL", _Zoned(_Zone()), "Asia/Tokyo"),
        ("AAPL", _Zoned(None), None),
    ],
)
def test_resolve_ticker_exchange_tz(ticker, timestamps, zone):
    got = h.resolve_ticker_exchange_tz(ticker, timestamps)
    assert got == zone
    assert got is None or type(got) is str


def test_resolve_ticker_exchange_tz_passes_other_errors(monkeypatch):
    with pytest.raises(RuntimeError, match="tz is broken"):
        h.resolve_ticker_exchange_tz("AAPL", _BadTz())
    monkeypatch.setattr(h, "infer_exchange_tz", lambda t: "Zone/" + t)
    assert h.resolve_ticker_exchange_tz("AAPL", []) == "Zone/AAPL"


TOKYO = pd.DatetimeIndex(["2024-01-02 09:30"], tz="Asia/Tokyo")


@pytest.mark.parametrize(
    "args, zone",
    [
        (("HK.1", {"HK.1": "Europe/London"}, TOKYO), "Europe/London"),
        (("HK.1", {"HK.1": None}, TOKYO), None),
        (("HK.1", {"AAPL": "Europe/London"}, TOKYO), "Asia/Tokyo"),
        (("HK.1", {}, None), "Asia/Hong_Kong"),
        (("HK.1", {"AAPL": "Europe/London"}), "Asia/Hong_Kong"),
        (("HK.1", "Europe/London", TOKYO), "Europe/London"),
        (("HK.1", _Zone()), "Asia/Tokyo"),
        (("AAPL", 5), "5"),
        (("HK.1", "", TOKYO), "Asia/Tokyo"),
        (("HK.1", None, TOKYO), "Asia/Tokyo"),
        (("HK.1", 0), "Asia/Hong_Kong"),
        (("HK.1", None, pd.DatetimeIndex(["2024-01-02"])), "Asia/Hong_Kong"),
        (("AAPL",), None),
    ],
)
def test_lookup_ticker_exchange_tz_precedence(args, zone):
    got = h.lookup_ticker_exchange_tz(*args)
    assert got == zone
    assert got is None or type(got) is str


def test_lookup_ticker_exchange_tz_edges(monkeypatch):
    class Zones(dict):
        def __getitem__(self, key):
            return "Sub/" + key

    assert h.lookup_ticker_exchange_tz("A", Zones(A="x")) == "Sub/A"

    class Text(str):
        pass

    got = h.lookup_ticker_exchange_tz("A", Text("Asia/Tokyo"))
    assert got == "Asia/Tokyo" and type(got) is str
    with pytest.raises(TypeError, match="Expected str, got int"):
        h.lookup_ticker_exchange_tz("A", {"A": 9})
    with pytest.raises(TypeError, match="unhashable"):
        h.lookup_ticker_exchange_tz("A", ListKey())
    monkeypatch.setattr(h, "resolve_ticker_exchange_tz", lambda t, ts: "R/" + t)
    monkeypatch.setattr(h, "infer_exchange_tz", lambda t: "I/" + t)
    assert h.lookup_ticker_exchange_tz("A", None, []) == "R/A"
    assert h.lookup_ticker_exchange_tz("A") == "I/A"


class ListKey(dict):
    def __contains__(self, key):
        raise TypeError("unhashable type: 'list'")


@pytest.mark.parametrize(
    "zones, expected",
    [
        ({}, None),
        ({"A": "Asia/Tokyo", "B": "Asia/Tokyo"}, "Asia/Tokyo"),
        ({"A": "Asia/Tokyo"}, "Asia/Tokyo"),
        ({"A": None}, None),
        ({"A": "Asia/Tokyo", "B": "UTC", "C": "Asia/Tokyo"},
         {"A": "Asia/Tokyo", "B": "UTC", "C": "Asia/Tokyo"}),
    ],
)
def test_summarize_exchange_tz_meta(zones, expected):
    got = h.summarize_exchange_tz_meta(zones)
    assert got == expected
    if isinstance(expected, dict):
        assert got is not zones and type(got) is dict
        assert list(got) == list(zones)


def test_summarize_exchange_tz_meta_host_errors():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        h.summarize_exchange_tz_meta({"A": ["x"]})

    # set(d.values()) stops at the first change of the dict
    class Zone(str):
        def __hash__(self):
            zones["late"] = "UTC"
            return str.__hash__(self)

    zones = {"A": Zone("UTC"), "B": "UTC"}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        h.summarize_exchange_tz_meta(zones)


# -------------------------------------------------------- metadata record ----

@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"index_semantics": "calendar_date"},
         {"freq": "1D", "index_semantics": "calendar_date", "output_tz": None}),
        ({"index_semantics": "timestamp", "output_tz": "UTC", "exchange_tz": "Asia/Hong_Kong",
          "frame_schema": "ohlcv_wide"},
         {"freq": "1D", "index_semantics": "timestamp", "output_tz": "UTC",
          "exchange_tz": "Asia/Hong_Kong", "frame_schema": "ohlcv_wide"}),
        ({"frame_schema": "", "exchange_tz": {}, "index_semantics": "x"},
         {"freq": "1D", "index_semantics": "x", "output_tz": None, "exchange_tz": {},
          "frame_schema": ""}),
    ],
)
def test_make_morvex_meta(kwargs, expected):
    meta = h.make_morvex_meta("1D", **kwargs)
    assert type(meta) is dict
    assert list(meta.items()) == list(expected.items())


def test_make_morvex_meta_stores_the_zone_dict_itself():
    zones = {"A": "Asia/Tokyo", "B": "UTC"}
    assert h.make_morvex_meta("5M", index_semantics="timestamp", exchange_tz=zones)["exchange_tz"] is zones


def test_attach_morvex_meta():
    df = pd.DataFrame({"A": [1]})
    df.attrs["other"] = 1
    out = h.attach_morvex_meta(df, freq="1D", index_semantics="calendar_date")
    assert out is df
    assert df.attrs == {"other": 1, "morvex_meta": {
        "freq": "1D", "index_semantics": "calendar_date", "output_tz": None}}
    h.attach_morvex_meta(df, freq="5M", index_semantics="timestamp", frame_schema="raw")
    assert df.attrs["morvex_meta"] == {"freq": "5M", "index_semantics": "timestamp",
                                       "output_tz": None, "frame_schema": "raw"}
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        h.attach_morvex_meta(df, "1D", index_semantics="timestamp")


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"index_semantics": "timestamp"}, "make_morvex_meta() missing 1 required positional argument: 'freq'"),
        ({"freq": "1D"}, "make_morvex_meta() missing 1 required keyword-only argument: 'index_semantics'"),
        ({"freq": 1, "index_semantics": "x"}, "Argument 'freq' has incorrect type (expected str, got int)"),
        ({"freq": "1D", "index_semantics": "x", "zz": 1}, "make_morvex_meta() got an unexpected keyword argument 'zz'"),
    ],
)
def test_attach_morvex_meta_failing_build_leaves_attrs(kwargs, error):
    df = pd.DataFrame({"A": [1]})
    df.attrs["morvex_meta"] = before = {"freq": "old"}
    with pytest.raises(TypeError) as exc:
        h.attach_morvex_meta(df, **kwargs)
    assert str(exc.value) == error
    assert df.attrs == {"morvex_meta": before}


def test_attach_morvex_meta_reads_make_at_call_time(monkeypatch):
    monkeypatch.setattr(h, "make_morvex_meta", lambda **kw: sorted(kw))
    df = pd.DataFrame()
    h.attach_morvex_meta(df, b=1, a=2)
    assert df.attrs["morvex_meta"] == ["a", "b"]


class _Key(str):
    """A keyword name that attach_morvex_meta's own binding passes on and
    make_morvex_meta's cannot compare."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        if other == "df":
            return False
        raise ArithmeticError("eq")


def test_attach_morvex_meta_forwards_hostile_keywords(monkeypatch):
    df = pd.DataFrame()
    with pytest.raises(ArithmeticError, match="eq"):
        h.attach_morvex_meta(df, **{_Key("freq"): "1D", "index_semantics": "x"})
    assert "morvex_meta" not in df.attrs

    # a make that rebinds itself away and empties the keywords it was given
    seen = []

    def make(**kw):
        seen.append(dict(kw))
        monkeypatch.setattr(h, "make_morvex_meta", None)
        kw.clear()
        return "made"

    monkeypatch.setattr(h, "make_morvex_meta", make)
    assert h.attach_morvex_meta(df, freq="1D", index_semantics="x") is df
    assert df.attrs["morvex_meta"] == "made" and seen == [{"freq": "1D", "index_semantics": "x"}]
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        h.attach_morvex_meta(df, freq="1D")


# ------------------------------------------------------------- daily level ----

def literal_normalize(df, date_level="DATE"):
    out = df.reset_index()
    out[date_level] = pd.to_datetime(out[date_level])
    if out[date_level].dt.tz is not None:
        out[date_level] = out[date_level].dt.tz_localize(None)
    out[date_level] = out[date_level].dt.normalize()
    return out.set_index(list(df.index.names))


def daily_frame(dates, flds=("PX_LAST", "PX_OPEN"), cols=("A", "B"), names=("FLDS", "DATE")):
    idx = pd.MultiIndex.from_product([list(flds), dates], names=list(names))
    data = np.arange(len(idx) * len(cols), dtype=float).reshape(len(idx), len(cols))
    return pd.DataFrame(data, index=idx, columns=list(cols))


def _with(df, fn):
    df = df.copy()
    fn(df)
    return df


def _set_index(df, idx):
    df.index = idx


ZONED = daily_frame(pd.DatetimeIndex(["2024-03-01 23:30", "2024-03-04 23:30"]).tz_localize("America/New_York"))
UTC3 = daily_frame(pd.date_range("2024-01-01", periods=3, tz="UTC"))

DAILY_CASES = {
    "zoned_late_evening": ZONED,
    "naive_midnight": daily_frame(pd.date_range("2024-01-01", periods=5, freq="D")),
    "naive_times_collide": daily_frame(pd.DatetimeIndex(["2024-01-01 10:00", "2024-01-01 12:00", "2024-01-02"])),
    "date_texts": daily_frame(["2024-01-02", "2024-01-01"]),
    "second_unit": daily_frame(pd.date_range("2024-01-01", periods=3, tz="UTC").as_unit("s")),
    "dst_days": daily_frame(pd.DatetimeIndex(["2024-11-03", "2024-11-04"]).tz_localize("America/New_York")),
    "object_fields": _with(UTC3, lambda d: _set_index(d, d.index.set_levels(d.index.levels[0].astype(object), level=0))),
    "category_fields": _with(UTC3, lambda d: _set_index(d, d.index.set_levels(d.index.levels[0].astype("category"), level=0))),
    "int_columns": daily_frame(pd.date_range("2024-01-01", periods=3, tz="UTC"), cols=(1, 2)),
    "object_columns": UTC3.set_axis(pd.Index(["A", "B"], dtype=object), axis=1),
    "missing_field": _with(ZONED, lambda d: _set_index(d, d.index.set_codes([[0, 0, 1, -1], [0, 1, 0, 1]]))),
    "named_columns_and_attrs": _with(ZONED, lambda d: (setattr(d.columns, "name", "ID"), d.attrs.update(k={"a": [1]}))),
    "unused_levels": UTC3.iloc[:2],
    "date_level_first": _with(UTC3, lambda d: _set_index(d, d.index.swaplevel())),
    "mixed_columns": _with(UTC3, lambda d: (d.__setitem__("C", list("abcdef")), d.__setitem__("D", pd.Categorical(list("xyxyxy"))))),
    "three_levels": pd.DataFrame(
        {"A": range(4)}, index=pd.MultiIndex.from_product(
            [["PX_LAST"], pd.date_range("2024-01-01", periods=2, tz="Asia/Tokyo"), [1, 2]],
            names=["FLDS", "DATE", "N"])),
    "plain_index": pd.DataFrame({"A": [1, 2]}, index=pd.DatetimeIndex(
        ["2024-01-01 23:00", "2024-01-02 23:00"], tz="Asia/Tokyo", name="DATE")),
    "empty": UTC3.iloc[:0],
    # reset_index/set_index rebuild an empty column index, whatever its dtype was
    "no_columns": pd.DataFrame(index=UTC3.index, columns=pd.Index([], dtype=object)),
    "no_named_columns": pd.DataFrame(index=ZONED.index, columns=pd.Index([], dtype=object, name="ID")),
    "subclass": type("Frame", (pd.DataFrame,), {})(UTC3),
    "filtered_fields": (lambda d: d[d["A"] < 3])(ZONED.iloc[[0, 1, 2, 3]].assign(A=[1.0, 2, 3, 4], B=0.0)),
    "unsorted_levels": pd.DataFrame({"A": range(4)}, index=pd.MultiIndex(
        levels=[["PX_OPEN", "PX_LAST"], pd.DatetimeIndex(["2024-01-02", "2024-01-01"], tz="UTC")],
        codes=[[0, 0, 1, 1], [0, 1, 0, 1]], names=["FLDS", "DATE"])),
    "int_level_missing": pd.DataFrame({"A": range(4)}, index=pd.MultiIndex(
        levels=[[1, 2], pd.date_range("2024-01-01", periods=2, tz="UTC")],
        codes=[[0, -1, 1, 1], [0, 1, 0, 1]], names=["N", "DATE"])),
    "bool_level_missing": pd.DataFrame({"A": range(4)}, index=pd.MultiIndex(
        levels=[[False, True], pd.date_range("2024-01-01", periods=2)],
        codes=[[0, -1, 1, 1], [0, 1, 0, 1]], names=["B", "DATE"])),
    "missing_date": _with(UTC3, lambda d: _set_index(d, d.index.set_codes([0, -1, 2, 0, 1, 2], level=1))),
    "unused_dates": UTC3.iloc[[0, 2, 3, 5]],
    "sortorder_set": UTC3.set_axis(pd.MultiIndex(
        levels=UTC3.index.levels, codes=UTC3.index.codes, names=UTC3.index.names, sortorder=2)),
    "other_time_levels": pd.DataFrame({"A": range(8)}, index=pd.MultiIndex.from_product(
        [pd.timedelta_range("1D", periods=2, freq="D"), pd.date_range("2024-01-01", periods=2, freq="D"),
         pd.date_range("2020-01-01", periods=2, freq="D", tz="UTC")], names=["LAG", "DATE", "AS_OF"])),
    # set_index of one name gives a flat DatetimeIndex
    "one_level_multiindex": pd.DataFrame({"A": [1.0, 2.0]}, index=pd.MultiIndex.from_arrays(
        [pd.DatetimeIndex(["2024-03-01 23:30", "2024-03-04"], tz="America/New_York")], names=["DATE"])),
}


@pytest.mark.parametrize("name", list(DAILY_CASES))
def test_normalize_daily_index_matches_the_literal_route(name):
    df = DAILY_CASES[name]
    before = df.copy()
    before_attrs = df.attrs.copy()
    expected = literal_normalize(df)
    got = h.normalize_daily_index(df)
    assert got is not df
    assert type(got) is type(expected)
    assert_frame_equal(got, expected, check_freq=True)
    assert got.columns.dtype == expected.columns.dtype
    assert list(got.index.names) == list(df.index.names)
    assert got.attrs == expected.attrs
    assert_frame_equal(df, before)
    assert df.attrs == before_attrs
    dates = got.index.get_level_values("DATE")
    assert dates.tz is None and (dates.isna() | (dates == dates.normalize())).all()


def assert_same_index_build(got, expected):
    assert type(got) is type(expected)
    assert got.names == expected.names and got.sortorder == expected.sortorder
    for a, b in zip(got.levels, expected.levels, strict=True):
        assert type(a) is type(b) and a.dtype == b.dtype and a.equals(b), (a, b)
        assert getattr(a, "freq", None) == getattr(b, "freq", None)
    for a, b in zip(got.codes, expected.codes, strict=True):
        assert a.dtype == b.dtype and a.tolist() == b.tolist(), (a, b)


@pytest.mark.parametrize("name", [name for name, df in DAILY_CASES.items() if df.index.nlevels > 1])
def test_normalize_daily_index_builds_the_literal_index(name):
    # Levels and codes, not only the row values: set_index factorizes afresh.
    df = DAILY_CASES[name]
    assert_same_index_build(h.normalize_daily_index(df).index, literal_normalize(df).index)


_ZONES = [None, "UTC", "America/New_York", "Asia/Tokyo"]


def _random_dates(rng, n):
    # one time of day for every row, or times that meet on one date
    hours = rng.choice([0, 2, 23], n) if rng.random() < 0.3 else np.full(n, rng.choice([0, 2, 23]))
    dates = pd.DatetimeIndex(pd.Timestamp("2024-03-09") + pd.to_timedelta(rng.integers(0, 3, n), "D")
                             + pd.to_timedelta(hours, "h"))
    if n and rng.random() < 0.2:
        dates = dates.where(np.arange(n) != rng.integers(n))  # NaT
    if rng.random() < 0.6:
        dates = dates.tz_localize(_ZONES[rng.integers(1, 4)], ambiguous="NaT",
                                  nonexistent="shift_forward")
    if rng.random() < 0.2:
        dates = dates.as_unit("s")
    if rng.random() < 0.1:
        return pd.Index(dates.strftime("%Y-%m-%d"), dtype=object)
    return dates


def _random_labels(rng, n):
    make = [
        lambda: rng.choice(["PX_LAST", "PX_OPEN"], n),
        lambda: rng.integers(0, 3, n),
        lambda: rng.random(n).round(1),
        lambda: rng.random(n) < 0.5,
        lambda: pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 3, n), "D"),
        lambda: pd.Timestamp("2020-01-01", tz="UTC") + pd.to_timedelta(rng.integers(0, 3, n), "h"),
        lambda: pd.to_timedelta(rng.integers(0, 3, n), "D"),
        lambda: pd.array(rng.choice(["a", "b"], n), dtype="string"),
        lambda: pd.Categorical(rng.choice(["x", "y"], n)),
        lambda: pd.array(rng.choice(["a", 1, 2.5], n), dtype=object),
    ]
    labels = pd.Index(make[rng.choice(10, p=[0.2, 0.15, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05, 0.05, 0.05])]())
    if n and rng.random() < 0.1:
        labels = labels.where(np.arange(n) != rng.integers(n))  # a missing label
    return labels


def random_daily_frame(rng):
    """Mostly frames the shortcut takes, with the shapes at its edges mixed in."""
    nlevels = int(rng.choice([1, 2, 2, 3]))
    n = int(rng.choice([0, 1, 2, 4, 8, 8, 8, 8, 8, 8]))
    pos = int(rng.integers(nlevels))
    names = ["FLDS", "N"][:nlevels - 1]
    names.insert(pos, "DATE")
    arrays = [_random_dates(rng, n) if i == pos else _random_labels(rng, n) for i in range(nlevels)]
    if nlevels == 1 and rng.random() < 0.3:
        index = pd.Index(arrays[0], name="DATE")
    else:
        index = pd.MultiIndex.from_arrays(arrays, names=names)
    labels = [["A", "B", "C"], ["A", "A", "B"], [1, 2, 3], ["FLDS", "B", "C"]][
        rng.choice(4, p=[0.65, 0.15, 0.1, 0.1])]
    ncols = int(rng.choice([0, 1, 1, 2, 2, 3, 3, 3, 3, 3]))
    data = [rng.random(n), rng.integers(0, 9, n), rng.choice(["u", "v"], n)]
    df = pd.DataFrame({j: data[rng.integers(3)] for j in range(ncols)}, index=index)
    df.columns = pd.Index(labels[:ncols], dtype=object if rng.random() < 0.5 else None)
    if n and rng.random() < 0.3:
        df = df[rng.random(n) < 0.6]  # unused level values
    if rng.random() < 0.3:
        df.attrs["k"] = {"a": [1]}
    return df


def test_normalize_daily_index_matches_the_literal_route_on_random_frames():
    rng = np.random.default_rng(20240309)
    for i in range(300):
        df = random_daily_frame(rng)
        try:
            expected = literal_normalize(df)
        except Exception as exc:
            with pytest.raises(type(exc)):
                h.normalize_daily_index(df)
            continue
        got = h.normalize_daily_index(df)
        context = f"frame {i}:\n{df.index!r}\n{df.dtypes!r}"
        assert type(got.index) is type(expected.index), context
        assert_frame_equal(got, expected, check_freq=True, obj=context)
        assert got.columns.dtype == expected.columns.dtype, context
        assert got.attrs == expected.attrs, context
        if isinstance(expected.index, pd.MultiIndex):
            assert_same_index_build(got.index, expected.index)


def test_normalize_daily_index_drops_fields_filtered_away():
    idx = pd.MultiIndex.from_product(
        [["PX_LAST", "PX_OPEN"], pd.DatetimeIndex(["2024-03-01 23:30", "2024-03-04 10:00"])],
        names=["FLDS", "DATE"])
    df = pd.DataFrame({"A": [1.0, 2, 3, 4]}, index=idx)
    got = h.normalize_daily_index(df[df["A"] < 3])
    assert got.index.levels[0].tolist() == ["PX_LAST"]
    assert got.index.levels[1].tolist() == [pd.Timestamp("2024-03-01"), pd.Timestamp("2024-03-04")]


def test_normalize_daily_index_keeps_the_wall_date():
    got = h.normalize_daily_index(ZONED)
    assert list(got.index.names) == ["FLDS", "DATE"]
    assert list(got.index.get_level_values("DATE").unique()) == [
        pd.Timestamp("2024-03-01"), pd.Timestamp("2024-03-04")]
    assert list(ZONED.index.get_level_values("DATE").tz_localize(None).day) == [1, 4, 1, 4]
    assert_frame_equal(got.reset_index(drop=True), ZONED.reset_index(drop=True))


def test_normalize_daily_index_other_level_name():
    df = daily_frame(pd.date_range("2024-01-01 12:00", periods=2, tz="UTC"), names=("FLDS", "DAY"))
    got = h.normalize_daily_index(df, "DAY")
    assert_frame_equal(got, literal_normalize(df, "DAY"))
    with pytest.raises(KeyError):
        h.normalize_daily_index(df)


@pytest.mark.parametrize(
    "df, error",
    [
        (daily_frame(pd.date_range("2024-01-01", periods=2), names=(None, "DATE")), KeyError),
        (daily_frame(["2024-01-01", "not a date"]), ValueError),
        (UTC3.reset_index(level="FLDS").assign(DATE=1), ValueError),
    ],
)
def test_normalize_daily_index_passes_pandas_errors(df, error):
    before = df.copy()
    with pytest.raises(error):
        h.normalize_daily_index(df)
    assert_frame_equal(df, before)


def test_normalize_daily_index_reads_pd_at_call_time(monkeypatch):
    calls = []

    class Pandas:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(pd, name)

    monkeypatch.setattr(h, "pd", Pandas())
    assert_frame_equal(h.normalize_daily_index(ZONED), literal_normalize(ZONED))
    assert calls


# ---------------------------------------------------------- intraday level ----

HK_NAIVE = pd.DatetimeIndex(["2024-01-02 09:30", "2024-01-02 09:31", "2024-01-02 16:00"])
HK_UTC = pd.DatetimeIndex(["2024-01-02 01:30", "2024-01-02 01:31", "2024-01-02 08:00"])


@pytest.mark.parametrize(
    "timestamps, kwargs, expected",
    [
        (HK_NAIVE, {}, HK_NAIVE),
        (HK_NAIVE, {"exchange_tz": "Asia/Hong_Kong"}, HK_NAIVE),
        (HK_NAIVE, {"exchange_tz": "Asia/Hong_Kong", "output_tz": "utc"}, HK_NAIVE),
        (HK_NAIVE, {"exchange_tz": "Asia/Hong_Kong", "output_tz": "Asia/Tokyo"}, HK_NAIVE),
        (HK_NAIVE, {"exchange_tz": "Asia/Hong_Kong", "output_tz": "UTC"}, HK_UTC),
        (list(HK_NAIVE.astype(str)), {"exchange_tz": "Asia/Hong_Kong", "output_tz": "UTC"}, HK_UTC),
        (HK_NAIVE.tz_localize("Asia/Tokyo"), {"exchange_tz": "Asia/Hong_Kong"}, HK_NAIVE),
        (HK_NAIVE.tz_localize("Asia/Tokyo"), {"output_tz": "UTC"}, HK_NAIVE - pd.Timedelta(hours=9)),
        (pd.Series(HK_NAIVE.tz_localize("Asia/Tokyo")), {"output_tz": "utc"}, HK_NAIVE),
        # fall back: the repeated hour is resolved by order
        (pd.DatetimeIndex(["2024-11-03 00:30", "2024-11-03 01:00", "2024-11-03 01:30",
                           "2024-11-03 01:00", "2024-11-03 01:30", "2024-11-03 02:00"]),
         {"exchange_tz": "America/New_York", "output_tz": "UTC"},
         pd.DatetimeIndex(["2024-11-03 04:30", "2024-11-03 05:00", "2024-11-03 05:30",
                           "2024-11-03 06:00", "2024-11-03 06:30", "2024-11-03 07:00"])),
        # spring forward: the missing hour moves to the first valid time
        (pd.DatetimeIndex(["2024-03-10 01:30", "2024-03-10 02:30", "2024-03-10 03:30"]),
         {"exchange_tz": "America/New_York", "output_tz": "UTC"},
         pd.DatetimeIndex(["2024-03-10 06:30", "2024-03-10 07:00", "2024-03-10 07:30"])),
    ],
)
def test_process_intraday_timestamps(timestamps, kwargs, expected):
    got = h.process_intraday_timestamps(timestamps, **kwargs)
    assert type(got) is pd.DatetimeIndex and got.tz is None
    assert got is not timestamps
    assert_index_equal(got, expected.as_unit(got.unit), check_exact=True)


@pytest.mark.parametrize("exchange_tz", [None, ""])
def test_process_intraday_timestamps_needs_a_zone_for_naive_utc(exchange_tz):
    with pytest.raises(ValueError) as exc:
        h.process_intraday_timestamps(HK_NAIVE, exchange_tz=exchange_tz, output_tz="UTC")
    assert str(exc.value) == "exchange_tz is required for output_tz='UTC' when timestamps are naive"


def test_process_intraday_timestamps_passes_pandas_errors():
    with pytest.raises(Exception, match="Cannot infer dst time"):
        h.process_intraday_timestamps(pd.DatetimeIndex(["2024-11-03 01:30"]),
                                      exchange_tz="America/New_York", output_tz="UTC")
    # pandas 3 looks zones up in zoneinfo, pandas 2 in pytz: each line's own error
    with pytest.raises(Exception) as ours:
        h.process_intraday_timestamps(HK_NAIVE, exchange_tz="Mars/Base", output_tz="UTC")
    with pytest.raises(Exception) as theirs:
        HK_NAIVE.tz_localize("Mars/Base")
    assert (ours.type, str(ours.value)) == (theirs.type, str(theirs.value))
    assert "Mars/Base" in str(ours.value)


def test_convert_intraday_time_values():
    values = pd.Series(HK_NAIVE, index=[10, 20, 30], name="t")
    assert h.convert_intraday_time_values(values) is values
    assert h.convert_intraday_time_values(values, exchange_tz="Asia/Hong_Kong", output_tz="utc") is values
    before = values.copy()
    got = h.convert_intraday_time_values(values, exchange_tz="Asia/Hong_Kong", output_tz="UTC")
    assert got is not values
    assert_index_equal(got.index, values.index)
    assert_series_equal(got, pd.Series(HK_UTC.as_unit(got.dt.unit), index=[10, 20, 30], name="t"))
    assert_series_equal(values, before)
    with pytest.raises(ValueError, match="exchange_tz is required"):
        h.convert_intraday_time_values(values, output_tz="UTC")


def test_intraday_functions_read_process_at_call_time(monkeypatch):
    seen = []

    def fake(ts, **kw):
        seen.append(kw)
        return pd.DatetimeIndex(ts)

    monkeypatch.setattr(h, "process_intraday_timestamps", fake)
    h.convert_intraday_time_values(pd.Series(HK_NAIVE), exchange_tz="X", output_tz="UTC")
    h.apply_intraday_index_level(contract_frame(), "DATETIME", output_tz="Y")
    assert seen == [{"exchange_tz": "X", "output_tz": "UTC"}, {"exchange_tz": None, "output_tz": "Y"}]


def contract_frame():
    idx = pd.MultiIndex.from_product([["PX_OPEN", "PX_LAST"], HK_NAIVE], names=["FLDS", "DATETIME"])
    frame = pd.DataFrame({"HK.00700": np.arange(6.0), "HK.00005": np.arange(6.0) * 2}, index=idx)
    frame.columns.name = "ID"
    frame.attrs["k"] = 1
    return frame


def test_apply_intraday_index_level_six_rows():
    df = contract_frame()
    before = df.copy()
    got = h.apply_intraday_index_level(df, "DATETIME", exchange_tz="Asia/Hong_Kong", output_tz="UTC")
    assert got is not df
    assert len(got) == 6 and list(got.index.names) == ["FLDS", "DATETIME"]
    assert list(got.index.get_level_values("FLDS")) == ["PX_OPEN"] * 3 + ["PX_LAST"] * 3
    assert list(got.index.get_level_values("DATETIME")) == list(HK_UTC) * 2
    assert_frame_equal(got.reset_index(drop=True), df.reset_index(drop=True))
    assert got.attrs == {"k": 1}
    assert_frame_equal(df, before)


def test_apply_intraday_index_level_fall_back_repeated_per_field():
    wall = pd.DatetimeIndex(["2024-11-03 00:30", "2024-11-03 01:00", "2024-11-03 01:30",
                             "2024-11-03 01:00", "2024-11-03 01:30", "2024-11-03 02:00"])
    idx = pd.MultiIndex.from_product([["PX_OPEN", "PX_LAST"], wall], names=["FLDS", "DATETIME"])
    got = h.apply_intraday_index_level(pd.DataFrame({"A": range(12)}, index=idx), "DATETIME",
                                       exchange_tz="America/New_York", output_tz="UTC")
    utc = pd.date_range("2024-11-03 04:30", periods=6, freq="30min")
    assert list(got.index.get_level_values("DATETIME")) == list(utc) * 2


def test_apply_intraday_index_level_keeps_level_order_and_local_time():
    df = contract_frame().swaplevel()
    got = h.apply_intraday_index_level(df, "DATETIME")
    assert list(got.index.names) == ["DATETIME", "FLDS"]
    assert_index_equal(got.index, df.index, exact=False)
    zoned = contract_frame()
    zoned.index = zoned.index.set_levels(HK_NAIVE.tz_localize("Asia/Tokyo"), level=1)
    got = h.apply_intraday_index_level(zoned, "DATETIME", exchange_tz="Asia/Hong_Kong")
    assert list(got.index.get_level_values("DATETIME")) == list(HK_NAIVE) * 2


def test_apply_intraday_index_level_errors():
    df = contract_frame()
    with pytest.raises(KeyError):
        h.apply_intraday_index_level(df, "DATE")
    with pytest.raises(ValueError, match="exchange_tz is required"):
        h.apply_intraday_index_level(df, "DATETIME", output_tz="UTC")
    assert_frame_equal(df, contract_frame())


# ------------------------------------------------ interrupted callbacks ----

def _interrupt(*args, **kwargs):
    raise KeyboardInterrupt


class Interrupting:
    """Raises KeyboardInterrupt from whatever Python code asks of it."""
    __eq__ = __hash__ = __contains__ = __getattr__ = _interrupt


class InterruptingDict(dict):
    __contains__ = _interrupt


def _name_eq_after_process(monkeypatch):
    # The name compares quietly while pandas looks the level up, and raises
    # once the conversion has run: inside the function's own loop over names.
    class Name(str):
        armed = False

        def __eq__(self, other):
            if Name.armed:
                raise KeyboardInterrupt
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    def process(ts, **kw):
        Name.armed = True
        return pd.DatetimeIndex(ts)

    monkeypatch.setattr(h, "process_intraday_timestamps", process)
    frame = contract_frame().rename_axis([Name("FLDS"), "DATETIME"])
    return lambda: h.apply_intraday_index_level(frame, "DATETIME")


INTERRUPTS = {
    "is_intraday_freq: DAILY_FREQ.__eq__":
        lambda mp: (mp.setattr(h, "DAILY_FREQ", Interrupting()), lambda: h.is_intraday_freq("5m"))[1],
    "index_time_level: is_intraday_freq":
        lambda mp: (mp.setattr(h, "is_intraday_freq", _interrupt), lambda: h.index_time_level("5m"))[1],
    "yf_interval_for_freq: YF_INTERVAL_MAP.__contains__":
        lambda mp: (mp.setattr(h, "YF_INTERVAL_MAP", Interrupting()), lambda: h.yf_interval_for_freq("1m"))[1],
    "validate_yahoo_1m_range: pd":
        lambda mp: (mp.setattr(h, "pd", Interrupting()), lambda: h.validate_yahoo_1m_range("2024-01-01", "2024-01-02"))[1],
    "resolve_ticker_exchange_tz: timestamps.tz":
        lambda mp: lambda: h.resolve_ticker_exchange_tz("X", Interrupting()),
    "lookup_ticker_exchange_tz: exchange_tz.__contains__":
        lambda mp: lambda: h.lookup_ticker_exchange_tz("X", InterruptingDict()),
    "lookup_ticker_exchange_tz: resolve_ticker_exchange_tz":
        lambda mp: (mp.setattr(h, "resolve_ticker_exchange_tz", _interrupt), lambda: h.lookup_ticker_exchange_tz("X", None, []))[1],
    "summarize_exchange_tz_meta: value.__hash__":
        lambda mp: lambda: h.summarize_exchange_tz_meta({"A": "UTC", "B": Interrupting()}),
    "attach_morvex_meta: make_morvex_meta":
        lambda mp: (mp.setattr(h, "make_morvex_meta", _interrupt), lambda: h.attach_morvex_meta(ZONED.copy(), freq="1D"))[1],
    "normalize_daily_index: pd":
        lambda mp: (mp.setattr(h, "pd", Interrupting()), lambda: h.normalize_daily_index(ZONED))[1],
    "process_intraday_timestamps: pd":
        lambda mp: (mp.setattr(h, "pd", Interrupting()), lambda: h.process_intraday_timestamps(HK_NAIVE))[1],
    "convert_intraday_time_values: process_intraday_timestamps":
        lambda mp: (mp.setattr(h, "process_intraday_timestamps", _interrupt),
                    lambda: h.convert_intraday_time_values(pd.Series(HK_NAIVE), output_tz="UTC"))[1],
    "apply_intraday_index_level: level name __eq__": _name_eq_after_process,
}


@pytest.mark.parametrize("name", list(INTERRUPTS))
def test_keyboard_interrupt_in_a_callback_comes_out(name, monkeypatch):
    call = INTERRUPTS[name](monkeypatch)
    with pytest.raises(KeyboardInterrupt):
        call()


def test_fuzz():
    fuzz([getattr(h, name) for name, _, _ in FACES])
