"""Hostile input: arguments, dunders and module globals that fight back.

Each case runs in a fresh interpreter, so a crash is seen as one (a signal, a
fatal error, a sanitizer report) rather than taking the suite down.  A case
passes when its snippet ends in a value or in the Python exception named.
"""
import subprocess
import sys
import textwrap

import pytest

_RUNNER = """
import gc, sys, types
try:
    exec(compile({src!r}, "<case>", "exec"), {{"__name__": "__case__", "gc": gc, "types": types}})
except BaseException as exc:
    print("raised", type(exc).__name__, exc)
else:
    print("value")
"""

_CRASH_MARKS = ("Fatal Python error", "AddressSanitizer", "runtime error:", "Segmentation fault")


def run_case(src, timeout=120):
    code = _RUNNER.format(src=textwrap.dedent(src))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, f"exit {out.returncode}\n{out.stderr[-3000:]}"
    for mark in _CRASH_MARKS:
        assert mark not in out.stderr, out.stderr[-3000:]
    return out.stdout.strip().splitlines()[-1]


# (id, snippet, outcome): "value", or the name of the exception (or a tuple of names).
CASES = [
    # -- defaults freed while the call runs
    ("coerce-kwdefault-freed", """
        from morvex_data import coerce
        class Zone(str): pass
        f = coerce.coerce_historical_ohlcv
        f.__kwdefaults__["exchange_tz"] = Zone("Asia/Tokyo-unique")
        class Frame:
            @property
            def index(self):
                f.__kwdefaults__["exchange_tz"] = None
                gc.collect()
                return types.SimpleNamespace(names=[])
        f(Frame(), freq="1D")
    """, "AttributeError"),
    ("horalune-now-default-freed", """
        import pandas as pd
        from morvex_data import _horalune as h
        h.validate_yahoo_1m_range.__kwdefaults__["now"] = pd.Timestamp("2026-01-05")
        def stamp(x):
            h.validate_yahoo_1m_range.__kwdefaults__["now"] = None
            gc.collect()
            return pd.Timestamp(x)
        h.pd = types.SimpleNamespace(Timestamp=stamp, Timedelta=pd.Timedelta)
        h.validate_yahoo_1m_range("2026-01-02", "2026-01-03")
    """, "value"),
    ("capabilities-p-default-replaced-by-bool", """
        from morvex_data import capabilities as c
        class X:
            def __bool__(self):
                c._p.__kwdefaults__["default"] = object()
                c._p.__kwdefaults__["type"] = "x" * 3
                gc.collect()
                return True
        c._p.__kwdefaults__["default"] = [object()]
        print(c._p("n", required=X()))
    """, "value"),
    # -- lists read after Python code ran
    ("barlume-id-mapping-ne-clears-list", """
        from morvex_data.from_bqia import barlume as b
        from tests_stubs import id_mapping_stubs
        class Src(str):
            def __ne__(self, other):
                sources.clear(); gc.collect(); return True
        sources = [Src("BGN"), Src("CBBT")]
        id_mapping_stubs(b, figis=["F1", "F2"], sources=sources)
        b.get_id_mapping({"a": ("A", "BGN"), "b": ("B", "CBBT")})
    """, "value"),
    ("barlume-id-mapping-tolist-tuple", """
        from morvex_data.from_bqia import barlume as b
        from tests_stubs import id_mapping_stubs
        id_mapping_stubs(b, figis=("F1", "F2"), sources=("X", "Y"))
        b.get_id_mapping({"a": ("A", "X"), "b": ("B", "Y")})
    """, "value"),
    ("barlume-id-mapping-fewer-sources", """
        from morvex_data.from_bqia import barlume as b
        from tests_stubs import id_mapping_stubs
        id_mapping_stubs(b, figis=["F1", "F2", "F3"], sources=["X"])
        b.get_id_mapping({"a": ("A", "X")})
    """, "value"),
    # -- recursion through rebound globals
    ("horalune-recursion-through-eq", """
        from morvex_data import _horalune as h
        class Again:
            def __eq__(self, other):
                return h.is_intraday_freq(other)
            __hash__ = None
        h.DAILY_FREQ = Again()
        h.is_intraday_freq("1D")
    """, "RecursionError"),
    ("capabilities-recursion-through-contains", """
        from morvex_data import capabilities as c
        class Table(dict):
            def __contains__(self, key):
                return c.describe_channel(key)
        c.CHANNEL_CAPABILITIES = Table(c.CHANNEL_CAPABILITIES)
        c.describe_channel("yahoo")
    """, "RecursionError"),
    ("cold-first-error-near-recursion-limit", """
        from morvex_data import fields
        def deep():
            try:
                return deep()
            except RecursionError:
                return fields.invert_map(1)
        deep()
    """, ("TypeError", "RecursionError")),
    # -- errors that must not be left set on a success path
    ("querlin-convert-tz-len-raises", """
        import re
        from morvex_data.from_bqia import querlin as q
        class Parts(list):
            def __len__(self): raise ZeroDivisionError("len")
        q.re = types.SimpleNamespace(findall=re.findall, split=lambda p, s: Parts(re.split(p, s)))
        q.convert_tz("GMT+08:00")
    """, "ZeroDivisionError"),
    ("querlin-date-range-len-raises", """
        import datetime
        from morvex_data.from_bqia import querlin as q
        class Values(list):
            def __len__(self): raise ZeroDivisionError("len")
        class Column:
            def tolist(self): return Values([datetime.date(2020, 1, 1), datetime.date(2021, 1, 1)])
        class Frame:
            def sort_values(self, **kw): return self
            def __getitem__(self, k): return Column()
        class Result:
            def df(self): return Frame()
        ns = types.SimpleNamespace
        bq = ns(func=ns(range=lambda a, b: None), data=ns(px_last=lambda **kw: None),
                execute=lambda r: [Result()])
        q.bql = ns(Request=lambda *a: None)
        q._split_date_range(bq, "2020-01-01", "2021-06-01")
    """, "ZeroDivisionError"),
    ("barlume-event-metadata-huge-window", """
        import pandas as pd
        from morvex_data.from_bqia import barlume as b
        cal = pd.DataFrame({"EVENT_NAME": ["CPI"],
                            "event_datetime": [pd.Timestamp("2026-01-05 08:30")]})
        b.get_event_metadata(cal, -2**100, 10)
    """, "OverflowError"),
    # -- dunders that answer the wrong type
    ("tabulane-strip-answers-bytes", """
        from morvex_data.from_qmt import tabulane as t
        class Text(str):
            def strip(self): return b"Close"
        class Col:
            def __str__(self): return Text("Close")
        t.field_list_for_tables(["DAILY"], [Col()])
    """, "TypeError"),
    ("tabulane-strip-answers-int", """
        from morvex_data.from_qmt import tabulane as t
        class Text(str):
            def strip(self): return 7
        class Col:
            def __str__(self): return Text("Close")
        t.field_list_for_tables([], [Col()])
    """, "TypeError"),
    ("tabulane-str-answers-bytes", """
        from morvex_data.from_qmt import tabulane as t
        class Col:
            def __str__(self): return b"x"
        t.field_list_for_tables([], [Col()])
    """, "TypeError"),
    # -- arguments mutated or raising during the call
    ("tabulane-str-clears-columns", """
        from morvex_data.from_qmt import tabulane as t
        class Col:
            def __str__(self):
                cols.clear(); gc.collect(); return "A.b"
        cols = [Col(), Col(), "x.y"]
        print(t.field_list_for_tables([], cols))
    """, "value"),
    ("fields-invert-map-hash-raises", """
        from morvex_data import fields
        class Key(str):
            def __hash__(self): raise ZeroDivisionError("hash")
        fields.invert_map({"a": Key("b")})
    """, "ZeroDivisionError"),
    ("fields-invert-map-eq-mutates", """
        from morvex_data import fields
        class Key(str):
            def __hash__(self): return 1
            def __eq__(self, other):
                m.clear(); gc.collect(); return False
        m = {"a": Key("x"), "b": Key("y"), "c": Key("z")}
        fields.invert_map(m)
    """, "RuntimeError"),
    ("querlin-invert-sign-eq-raises", """
        from morvex_data.from_bqia import querlin as q
        class S:
            def __eq__(self, other): raise ZeroDivisionError("eq")
        q._invert_sign(S())
    """, "ZeroDivisionError"),
    ("keyword-name-eq-raises", """
        from morvex_data import capabilities as c
        class K(str):
            def __eq__(self, other): raise ZeroDivisionError("eq")
            __hash__ = str.__hash__
        c._p("n", **{K("requiredx"): 1})
    """, "ZeroDivisionError"),
    ("signature-getter-with-inspect-broken", """
        import inspect
        from morvex_data import fields
        inspect.Parameter = None
        fields.invert_map.__signature__
    """, "AttributeError"),
    ("print-rebound-while-printing", """
        import builtins
        from morvex_data.from_bqia import querlin as q
        real = builtins.print
        def noisy(*a, **k):
            builtins.print = real
            gc.collect()
            raise ZeroDivisionError("print")
        builtins.print = noisy
        q.get_eco_calendar_data(None, [], "2020-01-01", "2020-02-01", verbose=True)
    """, "ZeroDivisionError"),
    # -- querlin, barlume: containers found through gc while the call runs
    ("barlume-id-mapping-ne-empties-its-referrers", """
        from morvex_data.from_bqia import barlume as b
        from tests_stubs import id_mapping_stubs
        class Src(str):
            def __ne__(self, other):
                for o in gc.get_referrers(self):
                    if type(o) is list:
                        o.clear()
                gc.collect()
                return True
        id_mapping_stubs(b, figis=["F1", "F2", "F3"], sources=[Src("BGN"), Src("CBBT"), Src("X")])
        out = b.get_id_mapping({"a": ("A", "BGN"), "b": ("B", "CBBT"), "c": ("C", "X")})
        assert out == ["F1.BGN", "F2.CBBT", "F3.X"], out
    """, "value"),
    ("barlume-event-grid-timedelta-empties-names", """
        import datetime
        import pandas as pd
        from morvex_data.from_bqia import barlume as b
        names = pd.Series(["EVT-0", "EVT-1", "EVT-2"], dtype=object)
        cal = pd.DataFrame({"EVENT_NAME": names,
                            "event_datetime": [pd.Timestamp("2024-03-08 08:30")] * 3})
        def timedelta(**kw):
            for o in gc.get_objects():
                if type(o) is list and any(type(x) is str and x == "EVT-1" for x in o):
                    o.clear()
            gc.collect()
            return datetime.timedelta(**kw)
        b.timedelta = timedelta
        out = b.get_event_metadata(cal, 0, 1)
        assert out["EVENT_NAME"].tolist() == ["EVT-0", "EVT-0", "EVT-1", "EVT-1", "EVT-2", "EVT-2"]
    """, "value"),
    ("barlume-event-grid-round-empties-times", """
        import pandas as pd
        from morvex_data.from_bqia import barlume as b
        real = b.round_event_datetime
        def rounding(t):
            for o in gc.get_referrers(t):
                if type(o) is list:
                    o.clear()
            gc.collect()
            return real(t)
        b.round_event_datetime = rounding
        at = [pd.Timestamp("2024-03-08 08:30"), pd.Timestamp("2024-03-08 09:30:20")]
        cal = pd.DataFrame({"EVENT_NAME": ["A", "A", "B"], "event_datetime": at + at[:1]})
        out = b.get_event_metadata(cal, 0, 1)
        assert out["EVENT_NAME"].tolist() == ["A"] * 4 + ["B"] * 2, out
    """, "value"),
    ("barlume-descriptions-hash-empties-the-map", """
        import pandas as pd
        from morvex_data.from_bqia import barlume as b
        armed = False
        class Figi(str):
            def __hash__(self):
                if armed:
                    for o in gc.get_referrers(self):
                        if type(o) is dict:
                            o.clear()
                    gc.collect()
                return str.__hash__(self)
        class Column:
            def to_dict(self):
                global armed
                found = {Figi("F1"): "One", Figi("F2"): None}
                armed = True
                return found
        ns = types.SimpleNamespace
        b.get_figi_to_id_mapping = lambda *a, **k: ns(set_index=lambda key: {
            "short_name": Column(), "parsekey": Column()})
        b.set_intraday_config = lambda *a: None
        b.bqia = ns(get_bars=lambda **k: pd.DataFrame({"security": ["F1", "F2"]}))
        out = b.get_intraday_bars(dict_sec_pcs=None)
        assert out["short_name"].tolist() == ["One", "F2"], out
    """, "value"),
    ("barlume-descriptions-from-a-mapping-that-is-no-dict", """
        import pandas as pd
        from morvex_data.from_bqia import barlume as b
        class Found:
            def __getitem__(self, figi):
                return None if figi == "F2" else figi.lower()
        ns = types.SimpleNamespace
        b.get_figi_to_id_mapping = lambda *a, **k: ns(set_index=lambda key: {
            "short_name": ns(to_dict=Found), "parsekey": ns(to_dict=Found)})
        b.set_intraday_config = lambda *a: None
        b.bqia = ns(get_bars=lambda **k: pd.DataFrame({"security": ["F1", "F2"]}))
        out = b.get_intraday_bars(dict_sec_pcs=None)
        assert out["short_name"].tolist() == ["f1", "F2"], out
    """, "value"),
    # -- querlin, barlume: an interrupt inside a callback comes out of the call
    ("barlume-id-mapping-ne-interrupts", """
        from morvex_data.from_bqia import barlume as b
        from tests_stubs import id_mapping_stubs
        class Src(str):
            def __ne__(self, other): raise KeyboardInterrupt
        id_mapping_stubs(b, figis=["F1"], sources=[Src("BGN")])
        b.get_id_mapping({"a": ("A", "BGN")})
    """, "KeyboardInterrupt"),
    ("barlume-id-mapping-bq-interrupts", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        from morvex_data.from_bqia import barlume as b
        from tests_stubs import id_mapping_stubs
        id_mapping_stubs(b, figis=["F1"], sources=["BGN"])
        b.bq.univ = types.SimpleNamespace(list=interrupt)
        b.get_id_mapping({"a": ("A", "BGN")})
    """, "KeyboardInterrupt"),
    ("barlume-roll-config-dateoffset-interrupts", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        from morvex_data.from_bqia import barlume as b
        b.bqia = types.SimpleNamespace(FuturesRollConfig=lambda *a: a, FuturesRollFactory=dict)
        b.DateOffset = interrupt
        b.get_roll_config({"es": ("ES", "Index", 1)})
    """, "KeyboardInterrupt"),
    ("barlume-set-config-interrupts", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        from morvex_data.from_bqia import barlume as b
        b.bqia = types.SimpleNamespace(set_config=interrupt)
        b.set_intraday_config()
    """, "KeyboardInterrupt"),
    ("barlume-intraday-bars-descriptions-interrupt", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        import pandas as pd
        from morvex_data.from_bqia import barlume as b
        b.set_intraday_config = lambda *a: None
        b.bqia = types.SimpleNamespace(get_bars=lambda **k: pd.DataFrame({"security": ["F1"]}))
        b.get_figi_to_id_mapping = interrupt
        b.get_intraday_bars(dict_sec_pcs=None)
    """, "KeyboardInterrupt"),
    ("barlume-event-grid-round-interrupts-at-second-event", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        import pandas as pd
        from morvex_data.from_bqia import barlume as b
        real = b.round_event_datetime
        b.round_event_datetime = lambda t: interrupt() if t.hour == 9 else real(t)
        cal = pd.DataFrame({"EVENT_NAME": ["A", "B"], "event_datetime": [
            pd.Timestamp("2024-03-08 08:30"), pd.Timestamp("2024-03-08 09:30")]})
        b.get_event_metadata(cal, 0, 1)
    """, "KeyboardInterrupt"),
    ("barlume-event-grid-timedelta-interrupts", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        import pandas as pd
        from morvex_data.from_bqia import barlume as b
        b.timedelta = interrupt
        cal = pd.DataFrame({"EVENT_NAME": ["A"], "event_datetime": [pd.Timestamp("2024-03-08 08:30")]})
        b.get_event_metadata(cal, 0, 1)
    """, "KeyboardInterrupt"),
    ("barlume-event-bars-grid-interrupts", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        from morvex_data.from_bqia import barlume as b
        b.get_event_metadata = interrupt
        b.filter_bars_around_events(None, None)
    """, "KeyboardInterrupt"),
    ("querlin-split-date-range-bq-interrupts", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        from morvex_data.from_bqia import querlin as q
        q._split_date_range(types.SimpleNamespace(func=types.SimpleNamespace(range=interrupt)), "a", "b")
    """, "KeyboardInterrupt"),
    ("querlin-invert-sign-eq-interrupts", """
        from morvex_data.from_bqia import querlin as q
        class S:
            def __eq__(self, other): raise KeyboardInterrupt
        q._invert_sign(S())
    """, "KeyboardInterrupt"),
    ("querlin-convert-tz-minutes-interrupt", """
        import re
        from morvex_data.from_bqia import querlin as q
        class Minutes:
            def __int__(self): raise KeyboardInterrupt
        q.re = types.SimpleNamespace(findall=re.findall, split=lambda p, s: ["GMT", "05", Minutes()])
        q.convert_tz("GMT+05:30")
    """, "KeyboardInterrupt"),
    ("querlin-round-second-interrupts", """
        from morvex_data.from_bqia import querlin as q
        class Moment:
            @property
            def second(self): raise KeyboardInterrupt
        q.round_event_datetime(Moment())
    """, "KeyboardInterrupt"),
    ("querlin-calendar-first-conversion-interrupts", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        import pandas as pd
        from morvex_data.from_bqia import querlin as q
        ns = types.SimpleNamespace
        frame = pd.DataFrame({"ACTUAL": [1.0], "TIMEZONE": ["GMT+08:00"],
                              "RELEASE_DATE_TIME": [pd.Timestamp("2024-03-04 08:30")]})
        q._split_date_range = lambda *a: [2024]
        q.bql = ns(Request=lambda *a, **k: None)
        bq = ns(func=ns(range=lambda a, b: None), data=ns(calendar=lambda **k: None),
                execute_many=lambda requests, **k: [[ns(df=lambda: frame)]])
        q.pd = ns(concat=pd.concat, to_datetime=interrupt)
        q.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01", event_timezone="UTC")
    """, "KeyboardInterrupt"),
    ("querlin-calendar-second-conversion-interrupts", """
        import pandas as pd
        from morvex_data.from_bqia import querlin as q
        ns = types.SimpleNamespace
        frame = pd.DataFrame({"ACTUAL": [1.0], "TIMEZONE": ["GMT+08:00"],
                              "RELEASE_DATE_TIME": [pd.Timestamp("2024-03-04 08:30")]})
        q._split_date_range = lambda *a: [2024]
        q.bql = ns(Request=lambda *a, **k: None)
        bq = ns(func=ns(range=lambda a, b: None), data=ns(calendar=lambda **k: None),
                execute_many=lambda requests, **k: [[ns(df=lambda: frame)]])
        calls = []
        def to_datetime(*a, **k):
            calls.append(a)
            if len(calls) == 1:
                raise TypeError("first way")
            raise KeyboardInterrupt
        q.pd = ns(concat=pd.concat, to_datetime=to_datetime)
        q.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01", event_timezone="UTC")
    """, "KeyboardInterrupt"),
    ("querlin-id-to-figi-lower-interrupts", """
        def interrupt(*a, **k): raise KeyboardInterrupt
        from morvex_data.from_bqia import querlin as q
        ns = types.SimpleNamespace
        column = ns(str=ns(lower=interrupt))
        frame = ns(reset_index=lambda: {"ID": column, "figi": column})
        q.bql = ns(Request=lambda *a: None)
        q.bq = ns(data=ns(ID_BB_GLOBAL=lambda: None),
                  execute=lambda r: ns(get=lambda name: ns(df=lambda: frame)))
        q.get_id_to_figi_mapping(["X Curncy"])
    """, "KeyboardInterrupt"),
    ("querlin-id-to-figi-contains-interrupts", """
        import pandas as pd
        from morvex_data.from_bqia import querlin as q
        ns = types.SimpleNamespace
        frame = pd.DataFrame({"figi": ["F1"]}, index=pd.Index(["X Curncy"], name="ID"))
        q.bql = ns(Request=lambda *a: None)
        q.bq = ns(data=ns(ID_BB_GLOBAL=lambda: None),
                  execute=lambda r: ns(get=lambda name: ns(df=lambda: frame)))
        class Pcs:
            def __contains__(self, x): raise KeyboardInterrupt
        q.get_id_to_figi_mapping(["X Curncy"], tickers_to_add_pcs=Pcs())
    """, "KeyboardInterrupt"),
    ("querlin-figi-to-id-data-item-interrupts", """
        from morvex_data.from_bqia import querlin as q
        class Items:
            def __getattr__(self, name): raise KeyboardInterrupt
        q.bql = types.SimpleNamespace(Request=lambda *a: None)
        q.bq = types.SimpleNamespace(data=Items())
        q.get_figi_to_id_mapping(["F1"])
    """, "KeyboardInterrupt"),
]


@pytest.mark.parametrize("src, outcome", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_input_ends_in_python(src, outcome, tmp_path):
    stubs = tmp_path / "tests_stubs.py"
    stubs.write_text(_STUBS)
    last = run_case(f"import sys; sys.path.insert(0, {str(tmp_path)!r})\n" + textwrap.dedent(src))
    if outcome == "value":
        assert last == "value" or not last.startswith("raised"), last
    else:
        names = outcome if isinstance(outcome, tuple) else (outcome,)
        assert last.split()[:2] in [["raised", n] for n in names], last


# Stand-ins for the BQL service and pandas calls of get_id_mapping that take
# its row-by-row path with the lists given.
_STUBS = '''
import types

class _Col:
    def __init__(self, values):
        self.values = values
    def __ne__(self, other):
        return types.SimpleNamespace(any=lambda: True)
    def __invert__(self):
        return self
    def isna(self):
        return types.SimpleNamespace(any=lambda: True)
    def tolist(self):
        return self.values
    def where(self, *a):
        return self

class _Merged:
    def __init__(self, figis, sources):
        self.cols = {"figi": _Col(figis), "pcs": _Col(sources)}
    def __getitem__(self, key):
        return self.cols[key] if isinstance(key, str) else self
    def __setitem__(self, key, value):
        self.cols[key] = value
    def drop(self, *a, **k):
        return self.cols["figi"]

def id_mapping_stubs(module, figis, sources):
    ns = types.SimpleNamespace
    answer = ns(df=lambda: ns(reset_index=lambda: ns(rename=lambda **k: None)))
    module.bq = ns(univ=ns(list=lambda keys: keys),
                   data=ns(id_bb_global=lambda: ns(droppe=lambda: None)),
                   execute=lambda request: [answer])
    module.bql = ns(Request=lambda *a: None)
    module.pd = ns(DataFrame=lambda **k: None, Series=lambda *a, **k: None,
                   merge=lambda **k: _Merged(figis, sources))
'''
