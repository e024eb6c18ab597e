import datetime as dt
import pathlib
import sys

import numpy as np
import pandas as pd

from _harness import Row, ratio

_tests = pathlib.Path(__file__).resolve().parents[1] / "tests"
sys.path.append(str(_tests / "fakes"))
sys.path.append(str(_tests))

import bloomberg.bquant.intraday as bqia  # noqa: E402  (our stand-in)
import bql  # noqa: E402  (our stand-in)
from fixtures_bql import join_bars_to_grid  # noqa: E402
from morvex_data.from_bqia import barlume  # noqa: E402

DateOffset = pd.DateOffset

TZ = "America/New_York"


def calendar(n_events, n_times, seed=7):
    rng = np.random.default_rng(seed)
    base = pd.Timestamp("2024-01-02 08:30", tz=TZ)
    names = np.repeat([f"EVENT {i}" for i in range(n_events)], n_times)
    offsets = rng.integers(0, 60 * 24 * 200, size=n_events * n_times)
    seconds = rng.integers(0, 3, size=n_events * n_times) * 20
    when = base + pd.to_timedelta(offsets, unit="min") + pd.to_timedelta(seconds, unit="s")
    order = rng.permutation(len(names))
    df = pd.DataFrame({"EVENT_NAME": names[order], "event_datetime": when[order],
                       "ACTUAL": rng.normal(size=len(names))})
    df.index = pd.Index(["US"] * len(df), name="ID")
    return df


def loop_event_metadata(df_calendar, pre_event_window=-5, post_event_window=10):
    """The grid built row by row."""
    rows = []
    for event in df_calendar["EVENT_NAME"].unique():
        sub = df_calendar[df_calendar["EVENT_NAME"] == event]
        times = [barlume.round_event_datetime(t) for t in sub["event_datetime"].drop_duplicates().tolist()]
        for t in times:
            for m in range(pre_event_window, post_event_window + 1):
                rows.append((event, t, t + dt.timedelta(minutes=m), m))
    return pd.DataFrame(rows, columns=["EVENT_NAME", "event_datetime", "datetime", "time_diff"])


def pandas_filter(df_bars, df_calendar, pre_event_window=-5, post_event_window=10):
    """The joins and sort of filter_bars_around_events, written in Python."""
    grid = barlume.get_event_metadata(df_calendar, pre_event_window, post_event_window)
    return join_bars_to_grid(grid, df_bars, df_calendar)


def bars(n_securities, days):
    minutes = pd.date_range("2024-01-02 09:30", periods=390, freq="min", tz=TZ)
    stamps = minutes.append([minutes + pd.Timedelta(days=d) for d in range(1, days)])
    secs = [f"BBG{i:09d}" for i in range(n_securities)]
    n = len(stamps)
    return pd.DataFrame({
        "security": np.repeat(secs, n),
        "datetime": np.tile(stamps, n_securities),
        "key": np.repeat([f"{s}|1" for s in secs], n),
        "close": np.arange(n * n_securities, dtype=float),
    })


def event_calendar_over_bars(n_events):
    rng = np.random.default_rng(3)
    day = rng.integers(0, 5, size=n_events)
    minute = rng.integers(0, 390, size=n_events)
    when = (pd.Timestamp("2024-01-02 09:30", tz=TZ) + pd.to_timedelta(day, unit="D")
            + pd.to_timedelta(minute, unit="min"))
    df = pd.DataFrame({"EVENT_NAME": [f"E{i % 50}" for i in range(n_events)],
                       "event_datetime": when, "ACTUAL": np.arange(n_events, dtype=float)})
    df.index = pd.Index(["US"] * n_events, name="ID")
    return df


def py_get_roll_config(dict_fut):
    """get_roll_config written in Python."""
    rolls = {}
    for key, value in dict_fut.items():
        future_root, yellow_key, roll_offset = value
        rolls[key] = bqia.FuturesRollConfig(future_root, yellow_key, DateOffset(roll_offset))
    return bqia.FuturesRollFactory(rolls)


def py_set_intraday_config(id_mapping=None, roll_config=None,
                           packages=["equity", "macro", "fixed-income"]):
    """set_intraday_config written in Python."""
    config = {}
    if id_mapping is not None:
        config["security_id_mapping"] = id_mapping
    if roll_config is not None:
        config["futures_roll_factory"] = roll_config
    config["enabled_packages"] = packages
    bqia.set_config(config)


def py_get_id_mapping(dict_sec_pcs):
    """get_id_mapping written in Python, the FIGI rule as a row-wise apply."""
    customs = list(dict_sec_pcs.keys())
    parsekeys = [v[0] for v in dict_sec_pcs.values()]
    sources = [v[1] for v in dict_sec_pcs.values()]
    wanted = pd.DataFrame(data={"custom": customs, "parsekey": parsekeys, "pcs": sources})
    bq = barlume.bq
    request = bql.Request(bq.univ.list(parsekeys), {"figi": bq.data.id_bb_global().droppe()})
    answer = bq.execute(request)[0].df().reset_index()
    answer.rename(columns={"ID": "parsekey"}, inplace=True)
    merged = pd.merge(left=wanted, left_on="parsekey", right=answer, right_on="parsekey")
    merged["figi"] = merged.apply(
        lambda row: row["figi"] + "." + row["pcs"] if row["pcs"] != "" else row["figi"], axis=1)
    merged.drop("pcs", axis=1, inplace=True)
    return merged


def id_mapping_case(n, missing_figi):
    """n securities, every third one priced; with ``missing_figi`` BQL gives no
    FIGI for one unpriced security, which takes the row-by-row route."""
    spec = {f"s{i}": (f"T{i} Index", "BGN" if i % 3 == 0 else "") for i in range(n)}
    figis = [f"BBG{i:09d}" for i in range(n)]
    if missing_figi:
        figis[1] = None
    frame = pd.DataFrame({"figi": figis},
                         index=pd.Index([f"T{i} Index" for i in range(n)], name="ID"), dtype=object)
    svc = bql.Service()
    svc.answer = lambda req: [("figi", frame)]
    return spec, svc


def rows():
    assert barlume.bqia is bqia
    barlume.bql = bql
    for label, missing in [("text columns", False), ("a missing FIGI, row by row", True)]:
        spec, barlume.bq = id_mapping_case(2000, missing)
        pd.testing.assert_frame_equal(barlume.get_id_mapping(spec), py_get_id_mapping(spec))
        yield Row(f"get_id_mapping(2,000 securities, {label}) / apply(axis=1)",
                  ratio(lambda: barlume.get_id_mapping(spec), lambda: py_get_id_mapping(spec),
                        3, 5), 0.5)
    futs = {f"f{i}": (f"R{i}", "Comdty", i % 5) for i in range(20)}
    got, want = barlume.get_roll_config(futs), py_get_roll_config(futs)
    assert [(c.future_root, c.yellow_key, c.roll_offset) for c in got.configs.values()] == [
        (c.future_root, c.yellow_key, c.roll_offset) for c in want.configs.values()]
    # Nearly all of it is BQIA's constructors and pandas' DateOffset, the same
    # calls on both sides: 1.0 within a shared machine's noise.
    yield Row("get_roll_config(20 futures) / Python twin",
              ratio(lambda: barlume.get_roll_config(futs), lambda: py_get_roll_config(futs), 200),
              1.1)
    mapping, factory = object(), object()
    for label, args in [("defaults", ()), ("mapping and factory", (mapping, factory))]:
        barlume.set_intraday_config(*args)
        py_set_intraday_config(*args)
        assert bqia.configs[-1] == bqia.configs[-2]
        # The call is a hand-over to BQIA: both sides spend most of it in the
        # package's set_config, which the twin enters as an inlined Python
        # frame and native code through the interpreter's call (callgrind:
        # 2,472 instructions a call native, 2,505 the twin), so the ratio is
        # 1.0 within the noise of a shared machine.
        yield Row(f"set_intraday_config({label}) / Python twin",
                  ratio(lambda: barlume.set_intraday_config(*args),
                        lambda: py_set_intraday_config(*args), 20000), 1.1)
        bqia.reset()


    cal = calendar(2000, 3)
    pd.testing.assert_frame_equal(barlume.get_event_metadata(cal), loop_event_metadata(cal))
    yield Row("get_event_metadata(2,000 events x 3 times x 16 min) / row loop",
              ratio(lambda: barlume.get_event_metadata(cal), lambda: loop_event_metadata(cal), 1, 3),
              0.05)

    b = bars(500, 5)
    ev = event_calendar_over_bars(200)
    pd.testing.assert_frame_equal(barlume.filter_bars_around_events(b, ev), pandas_filter(b, ev))
    yield Row("filter_bars_around_events(500 secs x 5 days 1-min, 200 events) / pandas",
              ratio(lambda: barlume.filter_bars_around_events(b, ev), lambda: pandas_filter(b, ev),
                    1, 5), 1.1)
