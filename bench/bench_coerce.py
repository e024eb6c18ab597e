import numpy as np
import pandas as pd

from _harness import Row, ratio

from morvex_data import coerce
from morvex_data._horalune import attach_morvex_meta, is_intraday_freq, normalize_daily_index
from morvex_data.fields import PX_TO_OHLCV, VENDOR_BAR_TO_PX

# Plain-Python twins: the same signatures and argument checks, calling the
# same imported functions and maps as the module does.


def _str_or_none(value):
    if value is not None and type(value) is not str:
        raise TypeError("bad")


def py_rename_with_map(df, mapping, *, columns=True):
    if type(mapping) is not dict:
        raise TypeError("bad")
    if columns:
        return df.rename(columns=mapping)
    return df.rename(index=mapping)


def py_rename_vendor_bars_to_px(df):
    return py_rename_with_map(df, VENDOR_BAR_TO_PX)


def py_map_px_fields_to_vendor(flds, mapping):
    if type(mapping) is not dict:
        raise TypeError("bad")
    out = []
    for f in flds:
        if f not in mapping:
            raise ValueError(f"Unsupported field `{f}`. Allowed: {sorted(mapping)}")
        out.append(mapping[f])
    return out


def py_coerce_historical_ohlcv(df, *, freq=None, output_tz=None, exchange_tz=None,
                               frame_schema=None):
    _str_or_none(freq)
    _str_or_none(output_tz)
    _str_or_none(frame_schema)
    code = (freq or "1D").upper()
    if code == "1D" or code == "D":
        code = "1D"
    if is_intraday_freq(code):
        semantics = "timestamp"
    else:
        semantics = "calendar_date"
        names = df.index.names or []
        if "DATE" in names:
            df = normalize_daily_index(df, date_level="DATE")
    return attach_morvex_meta(df, freq=code, index_semantics=semantics, output_tz=output_tz,
                              exchange_tz=exchange_tz, frame_schema=frame_schema)


def py_px_to_ohlcv_columns(df, extra=None):
    if extra is not None and type(extra) is not dict:
        raise TypeError("bad")
    mapping = dict(PX_TO_OHLCV)
    if extra:
        mapping.update(extra)
    return py_rename_with_map(df, mapping)


class StubFrame:
    """A frame whose `rename` is a C call that costs next to nothing (it
    builds the dict of its keywords): the rows that use it measure the
    function's own work, the only part that differs from its twin, since
    pandas' rename is the same call on both sides and hides that part in
    noise.  A Python-level rename would add the cost of entering a Python
    frame from C, which only the native side pays."""

    rename = staticmethod(dict)


def _intraday(rows):
    stamps = pd.date_range("2024-01-02 09:30", periods=rows // 2, freq="min")
    idx = pd.MultiIndex.from_product([["PX_OPEN", "PX_LAST"], stamps], names=["FLDS", "DATETIME"])
    return pd.DataFrame({"A": np.zeros(len(idx))}, index=idx)


def rows():
    small = _intraday(100)
    call = coerce.coerce_historical_ohlcv
    kw = dict(freq="5m", output_tz="UTC", exchange_tz="Asia/Hong_Kong")
    assert call(small, **kw) is py_coerce_historical_ohlcv(small, **kw)
    yield Row("coerce_historical_ohlcv intraday, 100 rows native / def",
              ratio(lambda: call(small, freq="5m", output_tz="UTC", exchange_tz="Asia/Hong_Kong"),
                    lambda: py_coerce_historical_ohlcv(small, freq="5m", output_tz="UTC",
                                                       exchange_tz="Asia/Hong_Kong"),
                    20000), 1.0)

    # The two pure delegations to `rename` run at about 0.9-1.0 of their
    # twins: what is left of them is entering a native function, which the
    # interpreter's inlined call of a `def` nearly matches; the goal allows
    # for the machine's noise.
    stub = StubFrame()
    yahoo = {"PX_LAST": "Close"}
    rename = coerce.rename_with_map
    yield Row("rename_with_map(stub frame, map, columns=False) native / def",
              ratio(lambda: rename(stub, yahoo, columns=False),
                    lambda: py_rename_with_map(stub, yahoo, columns=False), 100000), 1.1)
    bars = coerce.rename_vendor_bars_to_px
    yield Row("rename_vendor_bars_to_px(stub frame) native / def",
              ratio(lambda: bars(stub), lambda: py_rename_vendor_bars_to_px(stub), 100000), 1.1)
    px = coerce.px_to_ohlcv_columns
    extra = {"PX_TURNOVER": "amount"}
    yield Row("px_to_ohlcv_columns(stub frame, extra) native / def",
              ratio(lambda: px(stub, extra), lambda: py_px_to_ohlcv_columns(stub, extra), 100000),
              1.0)

    to_vendor = coerce.map_px_fields_to_vendor
    flds = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"] * 4
    tushare = {"PX_HIGH": "high", "PX_LAST": "close", "PX_LOW": "low", "PX_OPEN": "open",
               "PX_VOLUME": "vol", "PX_TURNOVER": "amount"}
    assert to_vendor(flds, tushare) == py_map_px_fields_to_vendor(flds, tushare)
    yield Row("map_px_fields_to_vendor(20 fields, map) native / def",
              ratio(lambda: to_vendor(flds, tushare),
                    lambda: py_map_px_fields_to_vendor(flds, tushare), 50000), 1.0)
