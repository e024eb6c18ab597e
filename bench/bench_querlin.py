import datetime as dt
import pathlib
import re
import sys

import pandas as pd
import pytz

from _harness import Row, ratio

sys.path.append(str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "fakes"))

import bql  # noqa: E402  (our stand-in)

from morvex_data.from_bqia import querlin  # noqa: E402

YELLOW = ["Curncy", "Corp", "Equity", "Index", "Govt", "CURNCY", "Comdty"]


def _answer(n):
    ids = [f"T{i} US {YELLOW[i % len(YELLOW)]}" for i in range(n)]
    figis = [f"BBG{i:09d}" for i in range(n)]
    return ids, pd.DataFrame({"figi": figis}, index=pd.Index(ids, name="ID"))


def row_wise(universe, figi_col_name="figi", id_col_name="parsekey", tickers_to_add_pcs=None):
    """The same mapping with the suffix rule as a row-wise apply."""
    df = querlin.bq.execute(querlin.bql.Request(universe, {figi_col_name: querlin.bq.data.ID_BB_GLOBAL()}))
    df = df.get(figi_col_name).df().reset_index()
    if tickers_to_add_pcs is None:
        rule = lambda r: (f"{r[figi_col_name]}.BGN"
                          if r["ID"].split(" ")[-1].lower() in ("curncy", "corp") else r[figi_col_name])
    else:
        rule = lambda r: f"{r[figi_col_name]}.BGN" if r["ID"] in tickers_to_add_pcs else r[figi_col_name]
    df[figi_col_name] = df.apply(rule, axis=1)
    return df.rename(columns={"ID": id_col_name})


def py_invert_sign(sign):
    if sign == "-":
        return "+"
    if sign == "+":
        return "-"
    return None


def py_convert_tz(custom_timezone):
    """convert_tz written in Python."""
    sign = re.findall(r"\-|\+", custom_timezone)[0]
    inverted = py_invert_sign(sign)
    parts = re.split(r"\-|\+|\:", custom_timezone)
    hours = int(parts[1])
    if len(parts) > 2:
        try:
            minutes = int(parts[2])
        except ValueError:
            minutes = None
        if minutes:
            total = hours * 60 + minutes
            if sign == "-":
                total = -total
            return pytz.FixedOffset(total)
    return pytz.timezone(f"Etc/GMT{inverted}{hours}")


def py_round_event_datetime(datetime_obj, round_down=True):
    """round_event_datetime written in Python."""
    sec = datetime_obj.second
    if sec > 0:
        if round_down:
            return datetime_obj + dt.timedelta(seconds=-sec)
        return datetime_obj + dt.timedelta(seconds=-sec, minutes=1)
    return datetime_obj


def rows():
    for text in ("GMT+08:00", "GMT-05:30"):
        assert querlin.convert_tz(text) == py_convert_tz(text)
        yield Row(f"convert_tz({text!r}) / Python twin",
                  ratio(lambda: querlin.convert_tz(text), lambda: py_convert_tz(text), 20000), 1.0)
    stamp = pd.Timestamp("2024-03-08 08:30:45", tz="America/New_York")
    moment = dt.datetime(2024, 3, 8, 8, 30, 45)
    whole = moment.replace(second=0)
    for label, args in [("Timestamp, down", (stamp, True)), ("Timestamp, up", (stamp, False)),
                        ("datetime, down", (moment, True)), ("datetime, default", (moment,)),
                        ("whole minute", (whole, True)), ("whole minute, default", (whole,))]:
        assert querlin.round_event_datetime(*args) == py_round_event_datetime(*args)
        yield Row(f"round_event_datetime({label}) / Python twin",
                  ratio(lambda: querlin.round_event_datetime(*args),
                        lambda: py_round_event_datetime(*args), 20000), 1.0)
    ids, frame = _answer(10_000)
    svc = bql.Service()
    svc.answer = lambda req: [("figi", frame)]
    querlin.bql, querlin.bq = bql, svc
    some = ids[::3]
    pd.testing.assert_frame_equal(querlin.get_id_to_figi_mapping(ids), row_wise(ids))
    pd.testing.assert_frame_equal(querlin.get_id_to_figi_mapping(ids, tickers_to_add_pcs=some),
                                  row_wise(ids, tickers_to_add_pcs=some))
    yield Row("get_id_to_figi_mapping(10,000 ids) / apply(axis=1), yellow-key rule",
              ratio(lambda: querlin.get_id_to_figi_mapping(ids), lambda: row_wise(ids), 3, 5), 0.1)
    yield Row("get_id_to_figi_mapping(10,000 ids) / apply(axis=1), list of 3,334 ids",
              ratio(lambda: querlin.get_id_to_figi_mapping(ids, tickers_to_add_pcs=some),
                    lambda: row_wise(ids, tickers_to_add_pcs=some), 3, 5), 0.1)
