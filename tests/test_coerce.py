import collections
import typing

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

from morvex_data import _horalune, coerce, fields
from native_checks import assert_binds_like_def, assert_introspects_like_def, fuzz

ZONES = "Optional[Union[str, Dict[str, str]]]"


def test_module_face():
    assert coerce.__doc__ == "Coerce vendor-shaped frames into the Morvex DataFrame contract."
    names = [n for n in vars(coerce) if not n.startswith("__")]
    assert names == [
        "Dict", "Optional", "Union", "pd",
        "attach_morvex_meta", "is_intraday_freq", "normalize_daily_index",
        "PX_TO_OHLCV", "VENDOR_BAR_TO_PX",
        "rename_with_map", "rename_vendor_bars_to_px", "map_px_fields_to_vendor",
        "coerce_historical_ohlcv", "px_to_ohlcv_columns",
    ]
    for name in ("Dict", "Optional", "Union"):
        assert getattr(coerce, name) is getattr(typing, name)
    assert coerce.pd is pd
    for name in ("attach_morvex_meta", "is_intraday_freq", "normalize_daily_index"):
        assert getattr(coerce, name) is getattr(_horalune, name)
    assert coerce.PX_TO_OHLCV is fields.PX_TO_OHLCV
    assert coerce.VENDOR_BAR_TO_PX is fields.VENDOR_BAR_TO_PX


FACES = [
    ("rename_with_map",
     "(df: 'pd.DataFrame', mapping: 'Dict[str, str]', *, columns: 'bool' = True) -> 'pd.DataFrame'",
     "Rename columns (default) or index labels using ``mapping``."),
    ("rename_vendor_bars_to_px", "(df: 'pd.DataFrame') -> 'pd.DataFrame'",
     "Rename open/high/low/close/volume(/num_*) columns to PX_* / NUM_TRDS."),
    ("map_px_fields_to_vendor", "(flds, mapping: 'Dict[str, str]') -> 'list'",
     "Translate requested PX_* fields to vendor names; raise on unknown."),
    ("coerce_historical_ohlcv",
     "(df: 'pd.DataFrame', *, freq: 'Optional[str]' = None, output_tz: 'Optional[str]' = None, "
     f"exchange_tz: '{ZONES}' = None, frame_schema: 'Optional[str]' = None) -> 'pd.DataFrame'",
     "Normalize daily index when applicable and attach ``morvex_meta``.\n\n"
     "Callers must already have MultiIndex ``(FLDS, DATE|DATETIME)`` × ``ID``."),
    ("px_to_ohlcv_columns",
     "(df: 'pd.DataFrame', extra: 'Optional[Dict[str, str]]' = None) -> 'pd.DataFrame'",
     "Rename PX_* columns to open/high/low/close/volume."),
]


@pytest.mark.parametrize("name, signature, doc", FACES, ids=[f[0] for f in FACES])
def test_functions_look_like_defs(name, signature, doc):
    fn = getattr(coerce, name)
    assert_introspects_like_def(fn, signature, doc)
    assert fn.__module__ == "morvex_data.coerce"
    assert_binds_like_def(fn)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: coerce.rename_with_map(pd.DataFrame(), None),
         "Argument 'mapping' has incorrect type (expected dict, got NoneType)"),
        (lambda: coerce.rename_with_map(pd.DataFrame(), collections.OrderedDict()),
         "Argument 'mapping' has incorrect type (expected dict, got OrderedDict)"),
        (lambda: coerce.map_px_fields_to_vendor([], None),
         "Argument 'mapping' has incorrect type (expected dict, got NoneType)"),
        (lambda: coerce.px_to_ohlcv_columns(pd.DataFrame(), [("PX_LAST", "c")]),
         "Argument 'extra' has incorrect type (expected dict, got list)"),
        (lambda: coerce.coerce_historical_ohlcv(None, freq=5),
         "Argument 'freq' has incorrect type (expected str, got int)"),
        (lambda: coerce.coerce_historical_ohlcv(None, output_tz=b"UTC"),
         "Argument 'output_tz' has incorrect type (expected str, got bytes)"),
        (lambda: coerce.coerce_historical_ohlcv(None, frame_schema=["raw"]),
         "Argument 'frame_schema' has incorrect type (expected str, got list)"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


# ----------------------------------------------------------------- renames ----

def contract_frame(level="DATE", dates=None):
    dates = dates if dates is not None else pd.date_range("2024-01-01", periods=3)
    idx = pd.MultiIndex.from_product([["PX_OPEN", "PX_LAST"], dates], names=["FLDS", level])
    df = pd.DataFrame({"HK.00700": np.arange(6.0), "AAPL": np.arange(6.0) + 10}, index=idx)
    df.columns.name = "ID"
    return df


@pytest.mark.parametrize(
    "columns, expected_cols, expected_flds",
    [
        (True, ["close", "AAPL"], ["PX_OPEN", "PX_LAST"]),
        (1, ["close", "AAPL"], ["PX_OPEN", "PX_LAST"]),
        (False, ["HK.00700", "AAPL"], ["PX_OPEN", "close"]),
        (0, ["HK.00700", "AAPL"], ["PX_OPEN", "close"]),
        ("", ["HK.00700", "AAPL"], ["PX_OPEN", "close"]),
        (None, ["HK.00700", "AAPL"], ["PX_OPEN", "close"]),
    ],
)
def test_rename_with_map(columns, expected_cols, expected_flds):
    df = contract_frame()
    before = df.copy()
    mapping = {"HK.00700": "close", "PX_LAST": "close", "nowhere": "x"}
    out = coerce.rename_with_map(df, mapping, columns=columns)
    assert out is not df
    assert list(out.columns) == expected_cols
    assert list(out.index.get_level_values("FLDS").unique()) == expected_flds
    assert_frame_equal(df, before)
    assert mapping == {"HK.00700": "close", "PX_LAST": "close", "nowhere": "x"}


def test_rename_with_map_takes_truth_when_called():
    class Flag:
        calls = 0

        def __bool__(self):
            Flag.calls += 1
            return False

    out = coerce.rename_with_map(pd.DataFrame({"a": [1]}, index=["a"]), {"a": "b"}, columns=Flag())
    assert Flag.calls == 1 and list(out.columns) == ["a"] and list(out.index) == ["b"]


def test_rename_with_map_passes_pandas_errors():
    with pytest.raises(AttributeError, match="rename"):
        coerce.rename_with_map([1, 2], {})


@pytest.mark.parametrize(
    "cols, expected",
    [
        (["open", "close", "num_ticks", "amount"], ["PX_OPEN", "PX_LAST", "NUM_TRDS", "amount"]),
        (["open", "high", "low", "close", "volume"], ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"]),
        (["num_ticks", "num_trds"], ["NUM_TRDS", "NUM_TRDS"]),
        (["Open", "CLOSE"], ["Open", "CLOSE"]),
    ],
)
def test_rename_vendor_bars_to_px(cols, expected):
    df = pd.DataFrame([range(len(cols))], columns=cols)
    assert list(coerce.rename_vendor_bars_to_px(df).columns) == expected
    assert list(df.columns) == cols
    assert fields.VENDOR_BAR_TO_PX == dict(fields.FIELD_MAPS["bqia"])


def test_renames_read_module_names_at_call_time(monkeypatch):
    df = pd.DataFrame([[1, 2]], columns=["open", "PX_LAST"])
    monkeypatch.setattr(coerce, "VENDOR_BAR_TO_PX", {"open": "O"})
    assert list(coerce.rename_vendor_bars_to_px(df).columns) == ["O", "PX_LAST"]
    monkeypatch.setattr(coerce, "PX_TO_OHLCV", {"PX_LAST": "last"})
    assert list(coerce.px_to_ohlcv_columns(df).columns) == ["open", "last"]
    seen = []
    monkeypatch.setattr(coerce, "rename_with_map", lambda d, m: seen.append(m) or d)
    assert coerce.rename_vendor_bars_to_px(df) is df
    assert seen == [{"open": "O"}]


@pytest.mark.parametrize(
    "extra, expected",
    [
        (None, ["open", "high", "low", "close", "volume", "PX_TURNOVER"]),
        ({}, ["open", "high", "low", "close", "volume", "PX_TURNOVER"]),
        ({"PX_TURNOVER": "amount"}, ["open", "high", "low", "close", "volume", "amount"]),
        ({"PX_LAST": "last", "PX_TURNOVER": "amount"}, ["open", "high", "low", "last", "volume", "amount"]),
    ],
)
def test_px_to_ohlcv_columns(extra, expected):
    df = pd.DataFrame([range(6)], columns=["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "PX_TURNOVER"])
    kept = dict(extra) if extra is not None else None
    assert list(coerce.px_to_ohlcv_columns(df, extra).columns) == expected
    assert list(fields.PX_TO_OHLCV.items()) == [
        ("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"), ("PX_LAST", "close"),
        ("PX_VOLUME", "volume")]
    assert extra == kept


# ------------------------------------------------------ field translation ----

YAHOO_KEYS = "['PX_HIGH', 'PX_LAST', 'PX_LOW', 'PX_OPEN', 'PX_VOLUME']"


@pytest.mark.parametrize(
    "flds, mapping, expected",
    [
        (["PX_LAST", "PX_OPEN"], fields.YAHOO_FLD_TO_VENDOR, ["Close", "Open"]),
        ([], fields.YAHOO_FLD_TO_VENDOR, []),
        (("PX_LAST", "PX_LAST"), fields.TUSHARE_FLD_TO_VENDOR, ["close", "close"]),
        (iter(["PX_TURNOVER"]), fields.FUTU_FLD_TO_VENDOR, ["turnover"]),
        ({"PX_VOLUME": 1}, fields.TUSHARE_FLD_TO_VENDOR, ["vol"]),
        ([1, 2], {1: "a", 2: None}, ["a", None]),
    ],
)
def test_map_px_fields_to_vendor(flds, mapping, expected):
    out = coerce.map_px_fields_to_vendor(flds, mapping)
    assert type(out) is list and out == expected


@pytest.mark.parametrize(
    "flds, mapping, message",
    [
        (["PX_LAST", "NUM_TRDS"], fields.YAHOO_FLD_TO_VENDOR,
         f"Unsupported field `NUM_TRDS`. Allowed: {YAHOO_KEYS}"),
        (["px_last"], fields.YAHOO_FLD_TO_VENDOR, f"Unsupported field `px_last`. Allowed: {YAHOO_KEYS}"),
        ("PX_LAST", fields.YAHOO_FLD_TO_VENDOR, f"Unsupported field `P`. Allowed: {YAHOO_KEYS}"),
        ([" PX_LAST"], fields.YAHOO_FLD_TO_VENDOR, f"Unsupported field ` PX_LAST`. Allowed: {YAHOO_KEYS}"),
        ([5], {"b": "x", "a": "y"}, "Unsupported field `5`. Allowed: ['a', 'b']"),
        (["x"], {}, "Unsupported field `x`. Allowed: []"),
    ],
)
def test_map_px_fields_to_vendor_refuses_unknown(flds, mapping, message):
    with pytest.raises(ValueError) as exc:
        coerce.map_px_fields_to_vendor(flds, mapping)
    assert str(exc.value) == message


@pytest.mark.parametrize(
    "flds, mapping, match",
    [
        (5, {}, "'int' object is not iterable"),
        (["x"], {"a": 1, 2: 3}, "'<' not supported"),
        ([["PX_LAST"]], {"a": 1}, "unhashable type: 'list'"),
    ],
)
def test_map_px_fields_to_vendor_host_errors(flds, mapping, match):
    with pytest.raises(TypeError, match=match):
        coerce.map_px_fields_to_vendor(flds, mapping)


def test_map_px_fields_to_vendor_passes_iteration_errors():
    def fields_then_fail():
        yield "PX_LAST"
        raise RuntimeError("source gone")

    with pytest.raises(RuntimeError, match="source gone"):
        coerce.map_px_fields_to_vendor(fields_then_fail(), fields.YAHOO_FLD_TO_VENDOR)


# ---------------------------------------------------------------- coercion ----

@pytest.mark.parametrize(
    "freq, recorded, semantics",
    [
        (None, "1D", "calendar_date"), ("", "1D", "calendar_date"), ("D", "1D", "calendar_date"),
        ("d", "1D", "calendar_date"), ("1D", "1D", "calendar_date"), ("1d", "1D", "calendar_date"),
        ("5m", "5M", "timestamp"), ("1h", "1H", "timestamp"), ("1w", "1W", "timestamp"),
        (" 1d", " 1D", "timestamp"),
    ],
)
def test_coerce_resolves_codes(freq, recorded, semantics):
    df = contract_frame(level="DATETIME")
    out = coerce.coerce_historical_ohlcv(df, freq=freq)
    assert out is df
    assert out.attrs["morvex_meta"] == {"freq": recorded, "index_semantics": semantics, "output_tz": None}


def test_coerce_intraday_returns_the_callers_frame_unconverted():
    naive = pd.date_range("2024-01-02 09:30", periods=3, freq="min")
    df = contract_frame(level="DATETIME", dates=naive)
    before = df.copy()
    out = coerce.coerce_historical_ohlcv(df, freq="5m", output_tz="UTC", exchange_tz="Asia/Hong_Kong")
    assert out is df
    assert list(df.attrs["morvex_meta"].items()) == [
        ("freq", "5M"), ("index_semantics", "timestamp"), ("output_tz", "UTC"),
        ("exchange_tz", "Asia/Hong_Kong")]
    assert_frame_equal(df, before)


def test_coerce_daily_zoned_returns_a_new_frame():
    zoned = pd.DatetimeIndex(["2024-03-01 23:30", "2024-03-04 00:00", "2024-03-05 00:00"]).tz_localize("America/New_York")
    df = contract_frame(dates=zoned)
    df.attrs["source"] = "yahoo"
    before = df.copy()
    out = coerce.coerce_historical_ohlcv(df)
    assert out is not df
    assert out.attrs["morvex_meta"] == {"freq": "1D", "index_semantics": "calendar_date", "output_tz": None}
    assert out.attrs["source"] == "yahoo"
    dates = out.index.get_level_values("DATE")
    assert dates.tz is None
    assert list(dates[:3]) == [pd.Timestamp("2024-03-01"), pd.Timestamp("2024-03-04"), pd.Timestamp("2024-03-05")]
    # the caller's frame keeps its zone and gets no record
    assert df.attrs == {"source": "yahoo"}
    assert str(df.index.get_level_values("DATE").tz) == "America/New_York"
    assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "df",
    [contract_frame(level="DATETIME"), pd.DataFrame({"A": [1]}), pd.DataFrame({"A": [1]}).rename_axis("DAY")],
    ids=["DATETIME level", "unnamed index", "other name"],
)
def test_coerce_daily_without_date_level_is_recorded_only(df):
    before = df.copy()
    out = coerce.coerce_historical_ohlcv(df, freq="d")
    assert out is df
    assert df.attrs["morvex_meta"]["index_semantics"] == "calendar_date"
    assert_frame_equal(df, before)


def test_coerce_plain_date_index_is_normalised():
    df = pd.DataFrame({"A": [1, 2]}, index=pd.DatetimeIndex(["2024-01-01 10:00", "2024-01-02 11:00"], name="DATE"))
    out = coerce.coerce_historical_ohlcv(df)
    assert out is not df and list(out.index) == [pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-02")]


def test_coerce_one_level_date_multiindex_gives_the_literal_index():
    dates = pd.DatetimeIndex(["2024-03-01 23:30", "2024-03-04 10:00"], tz="America/New_York")
    df = pd.DataFrame({"A": [1.0, 2.0]}, index=pd.MultiIndex.from_arrays([dates], names=["DATE"]))
    out = coerce.coerce_historical_ohlcv(df)
    assert_frame_equal(out, df.reset_index().assign(DATE=dates.tz_localize(None).normalize()).set_index(["DATE"]),
                       check_freq=True)
    assert type(out.index) is pd.DatetimeIndex


def test_coerce_stores_extras_as_passed_and_replaces_old_record():
    df = contract_frame(level="DATETIME")
    df.attrs["morvex_meta"] = {"freq": "old", "stale": True}
    zones = {"HK.00700": "Asia/Hong_Kong", "AAPL": "America/New_York"}
    coerce.coerce_historical_ohlcv(df, freq="1m", exchange_tz=zones, frame_schema="ohlcv_wide")
    meta = df.attrs["morvex_meta"]
    assert list(meta) == ["freq", "index_semantics", "output_tz", "exchange_tz", "frame_schema"]
    assert meta["exchange_tz"] is zones and meta["frame_schema"] == "ohlcv_wide"
    coerce.coerce_historical_ohlcv(df, freq="1m", frame_schema="")
    assert df.attrs["morvex_meta"] == {"freq": "1M", "index_semantics": "timestamp", "output_tz": None,
                                       "frame_schema": ""}


def test_coerce_failure_leaves_the_frame_alone():
    df = contract_frame(dates=["2024-01-01", "not a date", "2024-01-03"])
    df.attrs["morvex_meta"] = old = {"freq": "old"}
    before = df.copy()
    with pytest.raises(ValueError):
        coerce.coerce_historical_ohlcv(df)
    assert df.attrs == {"morvex_meta": old}
    assert_frame_equal(df, before)


def test_coerce_reads_module_names_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(coerce, "is_intraday_freq", lambda f: calls.append(("intraday", f)) or False)
    monkeypatch.setattr(coerce, "normalize_daily_index",
                        lambda d, **kw: calls.append(("normalize", kw)) or pd.DataFrame({"new": [1]}))
    monkeypatch.setattr(coerce, "attach_morvex_meta", lambda d, **kw: calls.append(("attach", list(kw))) or d)
    out = coerce.coerce_historical_ohlcv(contract_frame(level="DATETIME").rename_axis(["FLDS", "DATE"]), freq="5m")
    assert list(out.columns) == ["new"]
    assert calls == [("intraday", "5M"), ("normalize", {"date_level": "DATE"}),
                     ("attach", ["freq", "index_semantics", "output_tz", "exchange_tz", "frame_schema"])]


def _interrupt(*args, **kwargs):
    raise KeyboardInterrupt


class Interrupting:
    """Raises KeyboardInterrupt from whatever Python code asks of it."""
    __eq__ = __hash__ = __iter__ = __format__ = __bool__ = __getattr__ = _interrupt


class Formatting:
    __format__ = _interrupt


INTERRUPTS = {
    "rename_with_map: df.rename": (None, lambda: coerce.rename_with_map(Interrupting(), {})),
    "rename_vendor_bars_to_px: rename_with_map":
        ("rename_with_map", lambda: coerce.rename_vendor_bars_to_px(contract_frame())),
    "map_px_fields_to_vendor: flds.__iter__":
        (None, lambda: coerce.map_px_fields_to_vendor(Interrupting(), {})),
    "map_px_fields_to_vendor: field.__hash__":
        (None, lambda: coerce.map_px_fields_to_vendor([Interrupting()], {})),
    # the element's text comes before the sorted keys, which cannot be sorted here
    "map_px_fields_to_vendor: field.__format__":
        (None, lambda: coerce.map_px_fields_to_vendor([Formatting()], {"PX_LAST": "close", 1: "one"})),
    "coerce_historical_ohlcv: is_intraday_freq":
        ("is_intraday_freq", lambda: coerce.coerce_historical_ohlcv(contract_frame())),
    "coerce_historical_ohlcv: index.names":
        (None, lambda: coerce.coerce_historical_ohlcv(type("F", (), {"index": Interrupting()})())),
    "coerce_historical_ohlcv: normalize_daily_index":
        ("normalize_daily_index", lambda: coerce.coerce_historical_ohlcv(contract_frame())),
    "coerce_historical_ohlcv: attach_morvex_meta":
        ("attach_morvex_meta", lambda: coerce.coerce_historical_ohlcv(contract_frame(), freq="5m")),
    "px_to_ohlcv_columns: PX_TO_OHLCV": ("PX_TO_OHLCV", lambda: coerce.px_to_ohlcv_columns(contract_frame())),
}


@pytest.mark.parametrize("name", list(INTERRUPTS))
def test_keyboard_interrupt_in_a_callback_comes_out(name, monkeypatch):
    rebound, call = INTERRUPTS[name]
    if rebound:
        monkeypatch.setattr(coerce, rebound, Interrupting() if rebound == "PX_TO_OHLCV" else _interrupt)
    with pytest.raises(KeyboardInterrupt):
        call()


def test_fuzz():
    fuzz([getattr(coerce, name) for name, _, _ in FACES])
