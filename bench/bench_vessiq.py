"""The models' get_data, the BQL conversions, the snapshot key and the date
functions against the same steps written in Python: get_data on large
in-memory snapshots (with the two BQL requests of a call where it makes
them), the others per call."""
import bisect
import datetime
import os

import numpy as np
import pandas as pd

from _harness import Row, ratio

os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")

from morvex_data.from_s3 import vessiq  # noqa: E402

ROWS = 1_000_000


class _Item:
    def __init__(self, frame):
        self._frame = frame

    def df(self):
        return self._frame


class FixedBql:
    """Answers the two queries of a call with frames built once, so the bench
    weighs the model's pandas work rather than a stand-in's parsing."""

    def __init__(self, figis, parsekeys):
        self.figis = [_Item(pd.DataFrame({"ID_BB_GLOBAL": figis}))]
        self.parsekeys = [_Item(parsekeys[[c]]) for c in parsekeys.columns]

    def execute(self, query):
        return self.figis if query.startswith("get(ID_BB_GLOBAL)") else self.parsekeys


def _snapshot(rng):
    figis = np.char.add("BBG_A", np.arange(2000).astype(str))
    related = np.char.add("BBG_R", np.arange(5000).astype(str))
    base = datetime.date(2015, 1, 1)
    days = pd.to_timedelta(rng.integers(0, 3650, ROWS), unit="D")
    start = (pd.Timestamp(base) + days).to_series().dt.date.to_numpy().copy()
    end = (pd.Timestamp(base) + days + pd.to_timedelta(rng.integers(30, 900, ROWS), unit="D"))
    end = end.to_series().dt.date.to_numpy().copy()
    start[rng.random(ROWS) < 0.05] = pd.NaT
    end[rng.random(ROWS) < 0.2] = pd.NaT
    frame = pd.DataFrame({
        "ID_BB_GLOBAL": rng.choice(figis, ROWS), "RELATED_FIGI": rng.choice(related, ROWS),
        "RELATIONSHIP": rng.choice(["SUPPLIER", "CUSTOMER"], ROWS),
        "RELTNSHP_START_DT": start, "RELTNSHP_END_DT": end,
        "REVENUE_PCT": rng.random(ROWS)})
    return frame, figis, related


def py_ticker_to_figi(tickers, bq):
    if type(tickers) is str:
        tickers = [tickers]
    return bq.execute(f"get(ID_BB_GLOBAL) for({tickers})")[0].df()["ID_BB_GLOBAL"].to_dict()


def py_figi_to_ticker(figis, bq):
    if type(figis) is str:
        figis = [figis]
    res = bq.execute(f"get(TICKER, EXCH_CODE, MARKET_SECTOR_DES) for({figis})")
    df = pd.concat([r.df() for r in res], axis=1)
    df["parsekey"] = df["TICKER"] + " " + df["EXCH_CODE"] + " " + df["MARKET_SECTOR_DES"]
    return df["parsekey"].to_dict()


def py_get_data(self, tickers, start, end):
    df = self.data
    df = df[(df["RELTNSHP_START_DT"] <= pd.to_datetime(start).date())
            | (df["RELTNSHP_END_DT"] >= pd.to_datetime(end).date())].reset_index(drop=True)
    dataset, bq = self.dataset, self.bq
    if bq is None:
        return df
    ticker_to_figi_map = py_ticker_to_figi(tickers, bq)
    figis = list(ticker_to_figi_map.values())
    if dataset in ("supplier", "customer"):
        df = df[df["ID_BB_GLOBAL"].isin(figis) & (df["RELATIONSHIP"] == dataset.upper())]
        df = df.reset_index(drop=True)
    elif dataset == "competitor":
        df = df[df["ID_BB_GLOBAL"].isin(figis)].reset_index(drop=True)
    figi_to_ticker_map = py_figi_to_ticker(df["RELATED_FIGI"].tolist(), bq)
    df["TICKER"] = df["ID_BB_GLOBAL"].map({v: k for k, v in ticker_to_figi_map.items()})
    df["RELATED_TICKER"] = df["RELATED_FIGI"].map(figi_to_ticker_map)
    return df


def py_get_next_friday(date_string):
    date = datetime.datetime.strptime(date_string, "%Y%m%d")
    days_until_friday = (4 - date.weekday() + 7) % 7
    if days_until_friday == 0:
        days_until_friday = 7
    return (date + datetime.timedelta(days=days_until_friday)).strftime("%Y%m%d")


def py_find_closest_earlier_date(target_date_str, date_list):
    insert_point = bisect.bisect_right(date_list, target_date_str)
    if insert_point > 0:
        return date_list[insert_point - 1]
    return None


def py_file_path_func(self, dataset_name, file_date):
    return (f"alt_data/supply_chain/dl/datasets/{dataset_name}/snapshots/{file_date}"
            f"/distributions/{dataset_name}.csv.gz")


def py_eco_get_data(self, tickers, start=None, end=None):
    df = self.data
    if start is not None or end is not None:
        when = df["economistSurveyTimestamp"]
        if start is not None and end is not None:
            mask = (when >= pd.to_datetime(start).date()) & (when <= pd.to_datetime(end).date())
        elif start is not None:
            mask = when >= pd.to_datetime(start).date()
        else:
            mask = when <= pd.to_datetime(end).date()
        df = df[mask].reset_index(drop=True)
    df = df.rename(columns={"column0": "event_ticker"})
    if len(tickers) > 0:
        df = df[df["event_ticker"].isin(tickers)].reset_index(drop=True)
    return df


def _eco_snapshot(rng, rows):
    base = datetime.date(2020, 1, 1)
    days = rng.integers(0, 1500, rows)
    return pd.DataFrame({
        "dlSnapshotDate": pd.Timestamp("2024-01-12"),
        "economistSurveyTimestamp": [base + datetime.timedelta(days=int(d)) for d in days],
        "column0": rng.choice([f"EV{i} Index" for i in range(300)], rows),
        "value": rng.random(rows)})


def _small_rows(bq, tickers, related):
    # both sides reach their function the same way: a name bound here
    friday, closest, key = (vessiq.get_next_friday, vessiq.find_closest_earlier_date,
                            vessiq.SPLC.file_path_func)
    to_figi, to_ticker = vessiq.ticker_to_figi, vessiq.figi_to_ticker
    day_list = [f"2024{m:02d}{d:02d}" for m in range(1, 13) for d in (1, 8, 15, 22)]
    for label, native, twin, number, goal in [
        # Nearly all of it is datetime.strptime (Python code in _strptime) and
        # strftime, the same calls on both sides: 1.0 within the noise.
        ("get_next_friday / the same steps in Python",
         lambda: friday("20240104"), lambda: py_get_next_friday("20240104"), 5000, 1.1),
        ("find_closest_earlier_date, 48 dates, found / the same steps in Python",
         lambda: closest("20240610", day_list),
         lambda: py_find_closest_earlier_date("20240610", day_list), 50000, 1.0),
        ("find_closest_earlier_date, 48 dates, none / the same steps in Python",
         lambda: closest("20231231", day_list),
         lambda: py_find_closest_earlier_date("20231231", day_list), 50000, 1.0),
        # One join, as the f-string's; what is left is the call into a native
        # callable, some nanoseconds dearer than the interpreter's call of its
        # own function, which is most of so short a call.
        ("SPLC.file_path_func / an f-string lambda",
         lambda: key(None, "supplyChainHistoryV2", "20240105"),
         lambda: py_file_path_func(None, "supplyChainHistoryV2", "20240105"), 50000, 1.25),
        # the same pandas calls on both sides: the ratio is 1.0 and the noise of a
        # shared machine around it, as for the models' get_data
        ("ticker_to_figi, 50 tickers / the same calls in Python",
         lambda: to_figi(tickers, bq), lambda: py_ticker_to_figi(tickers, bq), 500, 1.1),
        ("figi_to_ticker, 5,000 FIGIs / the same calls in Python",
         lambda: to_ticker(related, bq), lambda: py_figi_to_ticker(related, bq), 50, 1.1),
    ]:
        assert native() == twin()
        yield Row(label, ratio(native, twin, number=number, repeat=15), goal)


def _eco_rows(rng):
    # the same pandas calls on both sides, as in the SPLC rows
    model = vessiq.ECOEST.__new__(vessiq.ECOEST)  # the snapshot is built here, not loaded
    model.data = _eco_snapshot(rng, 200_000)
    events = [f"EV{i} Index" for i in range(0, 300, 7)]
    for label, args in [("both bounds, 43 events", (events, "2021-03-01", "2022-12-31")),
                        ("no bounds, all events", ([],))]:
        assert model.get_data(*args).equals(py_eco_get_data(model, *args))
        yield Row(f"ECOEST.get_data, 200,000 rows, {label} / the same pandas calls",
                  ratio(lambda: model.get_data(*args), lambda: py_eco_get_data(model, *args),
                        number=5, repeat=15), 1.1)


def rows():
    rng = np.random.default_rng(11)
    frame, figis, related = _snapshot(rng)
    tickers = [f"T{i} US Equity" for i in range(50)]
    parsekeys = pd.DataFrame({"TICKER": [f"R{i}" for i in range(len(related))],
                              "EXCH_CODE": "US", "MARKET_SECTOR_DES": "Equity"},
                             index=pd.Index(related, name="ID"))
    bq = FixedBql(pd.Series(figis[:50], index=pd.Index(tickers, name="ID")), parsekeys)

    model = vessiq.SPLC.__new__(vessiq.SPLC)  # the snapshot is built here, not loaded
    model.dataset, model.dataset_name, model.bq, model.data = "supplier", "x", bq, frame
    args = (tickers, "2018-06-30", "2020-01-01")
    assert model.get_data(*args).equals(py_get_data(model, *args))
    yield Row("SPLC.get_data, 1,000,000 rows, with BQL / the same pandas calls",
              ratio(lambda: model.get_data(*args), lambda: py_get_data(model, *args),
                    number=1, repeat=7), 1.2)
    model.bq = None
    yield Row("SPLC.get_data, 1,000,000 rows, no BQL / the same pandas calls",
              ratio(lambda: model.get_data(*args), lambda: py_get_data(model, *args),
                    number=1, repeat=7), 1.2)
    yield from _small_rows(bq, tickers, related.tolist())
    yield from _eco_rows(rng)
