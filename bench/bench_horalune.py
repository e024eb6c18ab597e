import numpy as np
import pandas as pd
from pandas.testing import assert_frame_equal

from _harness import Row, ratio

from morvex_data import _horalune as h

_PREFIX = {"HK": "Asia/Hong_Kong", "US": "America/New_York", "SH": "Asia/Shanghai",
           "SZ": "Asia/Shanghai", "CN": "Asia/Shanghai", "SG": "Asia/Singapore",
           "JP": "Asia/Tokyo", "MY": "Asia/Kuala_Lumpur", "CA": "America/Toronto",
           "AU": "Australia/Sydney"}
_CHICAGO = (".CBOT.", ".CME.", ".NYMEX.", ".COMEX.", " CBOT ", " CME ", " NYMEX ", " COMEX ")


def _str(value, optional=False):
    if type(value) is not str and not (optional and value is None):
        raise TypeError("bad")


# Plain-Python twins of the module's functions, calling one another as the
# module's functions do.

DAILY_FREQ = "1D"
YF_INTERVAL_MAP = dict(h.YF_INTERVAL_MAP)
YAHOO_1M_MAX_DAYS = 7
YAHOO_1M_LOOKBACK_DAYS = 60


def py_is_intraday_freq(freq):
    _str(freq, True)
    if freq is None:
        return False
    upper = freq.upper()
    return not (upper == DAILY_FREQ or upper == "D")


def py_index_time_level(freq):
    _str(freq, True)
    return "DATETIME" if py_is_intraday_freq(freq) else "DATE"


def py_yf_interval_for_freq(freq):
    _str(freq)
    key = freq.upper()
    if key not in YF_INTERVAL_MAP:
        raise ValueError(f"Unsupported intraday freq `{freq}` for Yahoo. Allowed: {sorted(YF_INTERVAL_MAP)}")
    return YF_INTERVAL_MAP[key]


def py_validate_yahoo_1m_range(start, end, *, now=None):
    _str(start)
    _str(end)
    start_ts, end_ts = pd.Timestamp(start), pd.Timestamp(end)
    if end_ts < start_ts:
        raise ValueError(f"end ({end}) must be on or after start ({start})")
    start_day = start_ts.normalize()
    span = (end_ts.normalize() - start_day).days + 1
    if span > YAHOO_1M_MAX_DAYS:
        raise ValueError("span")
    ref = pd.Timestamp.now() if now is None else now
    cutoff = ref.normalize() - pd.Timedelta(days=YAHOO_1M_LOOKBACK_DAYS)
    if start_day < cutoff:
        raise ValueError("cutoff")


def py_resolve_ticker_exchange_tz(ticker, timestamps):
    _str(ticker)
    if getattr(timestamps, "tz", None) is not None:
        return str(timestamps.tz)
    return py_infer_exchange_tz(ticker)


def py_lookup_ticker_exchange_tz(ticker, exchange_tz=None, timestamps=None):
    _str(ticker)
    if isinstance(exchange_tz, dict):
        if ticker in exchange_tz:
            out = exchange_tz[ticker]
            _str(out, True)
            return out
    elif exchange_tz:
        return str(exchange_tz)
    if timestamps is not None:
        return py_resolve_ticker_exchange_tz(ticker, timestamps)
    return py_infer_exchange_tz(ticker)


def py_summarize_exchange_tz_meta(exchange_tz_by_ticker):
    if type(exchange_tz_by_ticker) is not dict:
        raise TypeError("bad")
    if not exchange_tz_by_ticker:
        return None
    distinct = set(exchange_tz_by_ticker.values())
    if len(distinct) == 1:
        return next(iter(distinct))
    return dict(exchange_tz_by_ticker)


def py_make_morvex_meta(freq, *, index_semantics, output_tz=None, exchange_tz=None,
                        frame_schema=None):
    _str(freq)
    _str(index_semantics)
    _str(output_tz, True)
    _str(frame_schema, True)
    meta = {"freq": freq, "index_semantics": index_semantics, "output_tz": output_tz}
    if exchange_tz is not None:
        meta["exchange_tz"] = exchange_tz
    if frame_schema is not None:
        meta["frame_schema"] = frame_schema
    return meta


def py_attach_morvex_meta(df, **kwargs):
    meta = py_make_morvex_meta(**kwargs)
    df.attrs["morvex_meta"] = meta
    return df


def py_process_intraday_timestamps(timestamps, *, exchange_tz=None, output_tz=None):
    _str(exchange_tz, True)
    _str(output_tz, True)
    ts = pd.DatetimeIndex(pd.to_datetime(timestamps))
    utc = output_tz == "UTC"
    if ts.tz is not None:
        if utc:
            ts = ts.tz_convert("UTC")
        return ts.tz_localize(None)
    if not utc:
        return ts
    if not exchange_tz:
        raise ValueError("exchange_tz is required for output_tz='UTC' when timestamps are naive")
    return (ts.tz_localize(exchange_tz, ambiguous="infer", nonexistent="shift_forward")
            .tz_convert("UTC").tz_localize(None))


def py_convert_intraday_time_values(values, *, exchange_tz=None, output_tz=None):
    _str(exchange_tz, True)
    _str(output_tz, True)
    if output_tz != "UTC":
        return values
    converted = py_process_intraday_timestamps(pd.DatetimeIndex(values), exchange_tz=exchange_tz,
                                               output_tz=output_tz)
    return pd.Series(converted, index=values.index)


def py_apply_intraday_index_level(df, level_name, *, exchange_tz=None, output_tz=None):
    _str(level_name)
    _str(exchange_tz, True)
    _str(output_tz, True)
    idx = df.index
    converted = py_process_intraday_timestamps(idx.get_level_values(level_name),
                                               exchange_tz=exchange_tz, output_tz=output_tz)
    if isinstance(idx, pd.MultiIndex):
        names = list(idx.names)
        arrays = [converted if name == level_name else idx.get_level_values(i)
                  for i, name in enumerate(names)]
        new_idx = pd.MultiIndex.from_arrays(arrays, names=names)
    else:
        new_idx = converted.rename(idx.name)
    return df.set_axis(new_idx, axis=0)


def py_infer_exchange_tz(ticker):
    if type(ticker) is not str:
        raise TypeError("bad")
    upper = ticker.upper()
    if "." in upper:
        zone = _PREFIX.get(upper.split(".", 1)[0])
        if zone is not None:
            return zone
    for marker in _CHICAGO:
        if marker in upper:
            return "America/Chicago"
    if ".HK" in upper or " HK " in upper:
        return "Asia/Hong_Kong"
    if " US " in upper:
        return "America/New_York"
    return None


def literal_normalize(df, date_level="DATE"):
    out = df.reset_index()
    out[date_level] = pd.to_datetime(out[date_level])
    if out[date_level].dt.tz is not None:
        out[date_level] = out[date_level].dt.tz_localize(None)
    out[date_level] = out[date_level].dt.normalize()
    return out.set_index(list(df.index.names))


def direct_to_utc(ts, exchange_tz):
    ts = pd.DatetimeIndex(pd.to_datetime(ts))
    return (ts.tz_localize(exchange_tz, ambiguous="infer", nonexistent="shift_forward")
            .tz_convert("UTC").tz_localize(None))


def _tickers(n):
    forms = ["HK.00700", "us.aapl", "SH.600000", "600000.SH", "AAPL US Equity",
             "700 HK Equity", "FUT.CBOT.ZC", "CL CME Index", "NDX Index", "7203.T",
             "ESZ4 COMEX Comdty", "SZ.000001", "0700.hk", "AAPL", "Zürich.SW"]
    return [forms[i % len(forms)] + ("" if i % 3 else str(i)) for i in range(n)]


def _daily_frame():
    dates = pd.date_range("1990-01-01", periods=50_000, freq="D", tz="America/New_York")
    flds = [f"FLD_{i:02d}" for i in range(20)]
    idx = pd.MultiIndex.from_product([flds, dates], names=["FLDS", "DATE"])
    rng = np.random.default_rng(0)
    cols = pd.Index([f"ID{i}" for i in range(5)], name="ID")
    return pd.DataFrame(rng.random((len(idx), 5)), index=idx, columns=cols)


# Rows whose cost is pandas' work, the same calls on both sides: the ratio
# is 1.0 give or take the machine's noise, so they carry the goal of the
# process_intraday_timestamps row.
PANDAS_BOUND = 1.1


class Frame:
    """Only what attach_morvex_meta touches: `attrs`."""

    def __init__(self):
        self.attrs = {}


def _small_rows():
    """The functions whose own work is what a call costs."""
    freq_codes = ["1D", "d", "5m", "1H", "", None, "15M", "1w"]
    for f in freq_codes:
        assert h.is_intraday_freq(f) == py_is_intraday_freq(f)
        assert h.index_time_level(f) == py_index_time_level(f)
    fn = h.is_intraday_freq
    yield Row("is_intraday_freq over 8 codes native / def",
              ratio(lambda: [fn(f) for f in freq_codes],
                    lambda: [py_is_intraday_freq(f) for f in freq_codes], 20000), 1.0)
    fn = h.index_time_level
    yield Row("index_time_level over 8 codes native / def",
              ratio(lambda: [fn(f) for f in freq_codes],
                    lambda: [py_index_time_level(f) for f in freq_codes], 20000), 1.0)
    yahoo = ["1m", "5M", "15m", "1h", "90M", "60m"]
    assert [h.yf_interval_for_freq(f) for f in yahoo] == [py_yf_interval_for_freq(f) for f in yahoo]
    fn = h.yf_interval_for_freq
    yield Row("yf_interval_for_freq over 6 codes native / def",
              ratio(lambda: [fn(f) for f in yahoo],
                    lambda: [py_yf_interval_for_freq(f) for f in yahoo], 20000), 1.0)

    # pandas' parsing of the two texts is most of it
    now = pd.Timestamp("2024-03-31 10:00")
    fn = h.validate_yahoo_1m_range
    yield Row("validate_yahoo_1m_range(7-day span, now=...) native / def",
              ratio(lambda: fn("2024-03-25", "2024-03-31", now=now),
                    lambda: py_validate_yahoo_1m_range("2024-03-25", "2024-03-31", now=now),
                    2000), PANDAS_BOUND)

    naive = pd.DatetimeIndex(["2024-01-02 09:30"])
    zoned = naive.tz_localize("Asia/Tokyo")
    cases = [("HK.00700", naive), ("AAPL US Equity", zoned), ("FUT.CBOT.ZC", [])]
    for t, ts in cases:
        assert h.resolve_ticker_exchange_tz(t, ts) == py_resolve_ticker_exchange_tz(t, ts)
    fn = h.resolve_ticker_exchange_tz
    yield Row("resolve_ticker_exchange_tz over 3 (ticker, index) native / def",
              ratio(lambda: [fn(t, ts) for t, ts in cases],
                    lambda: [py_resolve_ticker_exchange_tz(t, ts) for t, ts in cases], 20000), 1.0)
    per_ticker = {"HK.00700": "Asia/Hong_Kong", "7203.T": "Asia/Tokyo"}
    lookups = [("HK.00700", per_ticker, None), ("AAPL", "America/New_York", None),
               ("AAPL US Equity", None, None), ("SH.600000", {}, naive), ("X", None, zoned)]
    for args in lookups:
        assert h.lookup_ticker_exchange_tz(*args) == py_lookup_ticker_exchange_tz(*args)
    fn = h.lookup_ticker_exchange_tz
    yield Row("lookup_ticker_exchange_tz over 5 cases native / def",
              ratio(lambda: [fn(*a) for a in lookups],
                    lambda: [py_lookup_ticker_exchange_tz(*a) for a in lookups], 20000), 1.0)
    zone_maps = [{}, {"A": "Asia/Tokyo", "B": "Asia/Tokyo"}, dict(per_ticker)]
    for d in zone_maps:
        assert h.summarize_exchange_tz_meta(d) == py_summarize_exchange_tz_meta(d)
    fn = h.summarize_exchange_tz_meta
    yield Row("summarize_exchange_tz_meta over 3 maps native / def",
              ratio(lambda: [fn(d) for d in zone_maps],
                    lambda: [py_summarize_exchange_tz_meta(d) for d in zone_maps], 20000), 1.0)

    fn = h.make_morvex_meta
    yield Row("make_morvex_meta(freq, 4 keywords) native / def",
              ratio(lambda: fn("5M", index_semantics="timestamp", output_tz="UTC",
                               exchange_tz="Asia/Hong_Kong", frame_schema="ohlcv_wide"),
                    lambda: py_make_morvex_meta("5M", index_semantics="timestamp", output_tz="UTC",
                                                exchange_tz="Asia/Hong_Kong",
                                                frame_schema="ohlcv_wide"), 100000), 1.0)
    frame = Frame()
    fn = h.attach_morvex_meta
    yield Row("attach_morvex_meta(frame, 5 keywords) native / def",
              ratio(lambda: fn(frame, freq="5M", index_semantics="timestamp", output_tz="UTC",
                               exchange_tz="Asia/Hong_Kong", frame_schema=None),
                    lambda: py_attach_morvex_meta(frame, freq="5M", index_semantics="timestamp",
                                                  output_tz="UTC", exchange_tz="Asia/Hong_Kong",
                                                  frame_schema=None), 100000), 1.0)


def _frame_rows():
    """The functions whose cost is pandas' work, the same on both sides."""
    stamps = pd.date_range("2024-01-02 09:30", periods=3_000, freq="min")
    values = pd.Series(stamps)
    fn = h.convert_intraday_time_values
    assert fn(values, exchange_tz="Asia/Hong_Kong", output_tz="UTC").equals(
        py_convert_intraday_time_values(values, exchange_tz="Asia/Hong_Kong", output_tz="UTC"))
    yield Row("convert_intraday_time_values 3,000 naive to UTC native / def",
              ratio(lambda: fn(values, exchange_tz="Asia/Hong_Kong", output_tz="UTC"),
                    lambda: py_convert_intraday_time_values(values, exchange_tz="Asia/Hong_Kong",
                                                            output_tz="UTC"), 100, 9),
              PANDAS_BOUND)
    idx = pd.MultiIndex.from_product([["PX_OPEN", "PX_LAST"], stamps], names=["FLDS", "DATETIME"])
    df = pd.DataFrame({"A": np.zeros(len(idx))}, index=idx)
    fn = h.apply_intraday_index_level
    assert_frame_equal(fn(df, "DATETIME", exchange_tz="Asia/Hong_Kong", output_tz="UTC"),
                       py_apply_intraday_index_level(df, "DATETIME", exchange_tz="Asia/Hong_Kong",
                                                     output_tz="UTC"))
    yield Row("apply_intraday_index_level 6,000 rows to UTC native / def",
              ratio(lambda: fn(df, "DATETIME", exchange_tz="Asia/Hong_Kong", output_tz="UTC"),
                    lambda: py_apply_intraday_index_level(df, "DATETIME",
                                                          exchange_tz="Asia/Hong_Kong",
                                                          output_tz="UTC"), 50, 9),
              PANDAS_BOUND)


def rows():
    yield from _small_rows()
    tickers = _tickers(100_000)
    assert [h.infer_exchange_tz(t) for t in tickers] == [py_infer_exchange_tz(t) for t in tickers]
    infer = h.infer_exchange_tz
    yield Row("infer_exchange_tz over 100,000 mixed tickers native / def",
              ratio(lambda: list(map(infer, tickers)),
                    lambda: list(map(py_infer_exchange_tz, tickers)), 1, 7), 0.3)

    df = _daily_frame()
    got, expected = h.normalize_daily_index(df), literal_normalize(df)
    assert_frame_equal(got, expected, check_freq=True)
    assert all(a.dtype == b.dtype and a.equals(b) for a, b in zip(got.index.levels, expected.index.levels))
    assert all((a == b).all() for a, b in zip(got.index.codes, expected.index.codes))
    yield Row("normalize_daily_index 1,000,000 zoned daily rows native / literal route",
              ratio(lambda: h.normalize_daily_index(df), lambda: literal_normalize(df), 1, 5), 0.2)

    naive = pd.date_range("2024-01-02 09:30", periods=1_000_000, freq="min")
    assert h.process_intraday_timestamps(
        naive, exchange_tz="Asia/Hong_Kong", output_tz="UTC").equals(
        direct_to_utc(naive, "Asia/Hong_Kong"))
    yield Row("process_intraday_timestamps 1,000,000 naive to UTC native / pandas calls",
              ratio(lambda: h.process_intraday_timestamps(
                  naive, exchange_tz="Asia/Hong_Kong", output_tz="UTC"),
                  lambda: direct_to_utc(naive, "Asia/Hong_Kong"), 1, 7), 1.1)
    yield from _frame_rows()
