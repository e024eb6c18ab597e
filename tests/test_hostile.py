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
    # -- the native core: what the host hands back
    *[(f"assert-reads-sys-flags-{label}", f"""
        import sys
        from morvex_data.from_s3 import tobrel as t
        t.s3_resource = types.SimpleNamespace(Object=lambda *a: types.SimpleNamespace(
            upload_file=lambda data: None))
        sys.flags = types.SimpleNamespace(optimize={value})
        t.write_to_s3(1, "k", "local_file_path", bucket="b", prefix=None)
    """, outcome) for label, value, outcome in [
        ("zero", "0", "AssertionError"), ("huge", "2**64", "value"), ("float", "0.0", "AssertionError"),
        ("text", "'x'", "ValueError"), ("none", "None", "TypeError")]],
    ("interrupt-in-sys-flags", """
        import sys
        from morvex_data.from_s3 import tobrel as t
        class Flags:
            @property
            def optimize(self): raise KeyboardInterrupt
        sys.flags = Flags()
        t.write_to_s3(1, "k", "local_file_path", bucket="b", prefix=None)
    """, "KeyboardInterrupt"),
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
    # -- tabulane, pipewren, zentab
    ("tabulane-tables-emptied-through-referrers", """
        from morvex_data.from_qmt import tabulane as t
        class Table(str):
            def __hash__(self):
                for r in gc.get_referrers(self):
                    if type(r) is list:
                        r.clear()
                gc.collect()
                return str.__hash__(self)
        out = t.field_list_for_tables([Table("CAPITALSTRUCTURE"), "ASHAREINCOME", Table("X")], ["total_capital"])
        assert out == ["CAPITALSTRUCTURE.total_capital"], out
    """, "value"),
    ("tabulane-columns-walked-and-emptied-through-referrers", """
        from morvex_data.from_qmt import tabulane as t
        class Col:
            def __str__(self):
                for r in gc.get_referrers(self):
                    if type(r) is list:
                        [str(x) for x in r if type(x) is str]
                        r.clear()
                gc.collect()
                return "revenue"
        out = t.field_list_for_tables(["ASHAREINCOME"], [Col(), "goodwill", "A.b"])
        assert out == ["ASHAREINCOME.revenue"], out
    """, "value"),
    ("tabulane-result-walked-and-emptied-through-referrers", """
        from morvex_data.from_qmt import tabulane as t
        first = t.field_list_for_tables(["CAPITALSTRUCTURE"])[0]  # the field object every call hands out
        class Field(str):
            def strip(self): return self
            def __hash__(self):
                for r in gc.get_referrers(first):
                    if type(r) is list:
                        [len(x) for x in r]
                        r.clear()
                gc.collect()
                return str.__hash__(self)
        class Col:
            def __str__(self): return Field("Q.z")
        print(t.field_list_for_tables(["CAPITALSTRUCTURE"], [Col()]))
    """, "value"),
    ("tabulane-get-default-changed-by-the-mapping", """
        from morvex_data.from_qmt import tabulane as t
        class Fields(dict):
            def get(self, table, default=None):
                if table == "A":
                    default.append("x")
                return default
        t._TABLE_FIELDS = Fields()
        out = t.field_list_for_tables(["A", "B"])
        assert out == ["A.x"], out  # each lookup has its own []
    """, "value"),
    ("tabulane-keyboard-interrupt-in-callbacks", """
        from morvex_data.from_qmt import tabulane as t
        def stop(*a, **k): raise KeyboardInterrupt
        class Col: __str__ = stop
        class Text(str): strip = stop
        class Stripped:
            def __str__(self): return Text("revenue")
        class Empty(str):
            def strip(self): return Box()
        class EmptyCol:
            def __str__(self): return Empty("x")
        class HashStop(str): __hash__ = stop
        class EqStop(str):
            __hash__ = str.__hash__
            __eq__ = stop
        class Box:
            __contains__ = __bool__ = __len__ = __iter__ = __getitem__ = get = stop
        class Iter(dict):
            def get(self, table, default=None): return Box()
        class LtStop(str):
            __hash__ = str.__hash__
            __lt__ = __gt__ = stop
        class EqText(str):
            __hash__ = str.__hash__
            __eq__ = stop
            def strip(self): return self
        class EqCol:
            def __str__(self): return EqText("revenue")
        class HashText(str):
            __hash__ = stop
            def strip(self): return self
        class HashCol:
            def __str__(self): return HashText("A.b")
        from tests_stubs import rebinding
        def rebound(name, value, fn):
            return rebinding(t, fn, **{name: value})
        fl, rt, tf = t.field_list_for_tables, t.resolve_table, t.table_of_field
        calls = [
            ("column __str__", lambda: fl(["ASHAREINCOME"], [Col()])),
            ("column strip", lambda: fl(["ASHAREINCOME"], [Stripped()])),
            ("stripped text's truth", lambda: fl(["ASHAREINCOME"], [EmptyCol()])),
            ("table __hash__", lambda: fl([HashStop("ASHAREINCOME")])),
            ("table __eq__", lambda: fl([EqStop("ASHAREINCOME")], ["revenue"])),
            ("bare column __eq__", lambda: fl(["ASHAREINCOME"], [EqCol()])),
            ("qualified column __hash__", lambda: fl([], ["a", HashCol()])),
            ("table map .get", rebound("_TABLE_FIELDS", Box(), lambda: fl(["ASHAREINCOME"]))),
            ("columns' __iter__", rebound("_TABLE_FIELDS", Iter(), lambda: fl(["ASHAREINCOME"]))),
            ("columns' __contains__", rebound("_TABLE_FIELDS", Iter(), lambda: fl(["A"], ["x"]))),
            ("holders __contains__", rebound("_XTDATA_ONLY", Box(), lambda: rt("income"))),
            ("aliases __contains__", rebound("_ALIAS_TO_TABLE", Box(), lambda: rt("income"))),
            ("tables __contains__", rebound("_TABLE_FIELDS", Box(), lambda: rt("nope"))),
            ("known names' order", rebound("_ALIAS_TO_TABLE", {LtStop("b"): "X", "a": "X"},
                                           lambda: rt("nope"))),
            ("table_of_field tables __contains__", rebound("_TABLE_FIELDS", Box(), lambda: tf("A.b"))),
        ]
        from tests_stubs import interrupt_missed
        lost = [f"{name}: {miss}" for name, fn in calls if (miss := interrupt_missed(fn))]
        assert not lost, lost
    """, "value"),
    ("pipewren-record-seen-while-built", """
        import json
        from morvex_data.from_qmt import pipewren as p
        sent = []
        class Client:
            def __init__(self, **kw): pass
            def delete(self, key): return 0
            def rpush(self, key, text): sent.append(text); return 1
            def brpop(self, key, timeout): return ("k", '{"ok": true, "data": 1}')
        p.redis = types.SimpleNamespace(Redis=Client)
        params = {"codes": ["600000.SH"]}
        def clock():
            for r in gc.get_referrers(params):
                if type(r) is dict and {"id", "op"} <= set(r):
                    r["op"] = "hijacked"
            return 1.0
        p.time = types.SimpleNamespace(time=clock)
        assert p.QmtPipewren().call("echo", params) == 1
        assert json.loads(sent[-1])["op"] == "echo", sent  # the clock ran before the record existed
    """, "value"),
    ("pipewren-keyboard-interrupt-in-callbacks", """
        import json, time, uuid
        from morvex_data.from_qmt import pipewren as p
        def stop(*a, **k): raise KeyboardInterrupt
        class Client:
            pop = ("k", '{"ok": true, "data": 1}')
            def __init__(self, **kw): pass
            def delete(self, key): return 0
            def rpush(self, key, text): return 1
            def brpop(self, key, timeout): return self.pop
            def close(self): pass
        class Text:
            __str__ = stop
        class NoTruth:
            __bool__ = stop
        class NotAPair:
            def __bool__(self): return True
            def __iter__(self): return self
            __next__ = stop
        class Message(dict):
            get = stop
        class Seconds:
            __float__ = stop
        ns = types.SimpleNamespace
        p.redis = ns(Redis=Client)
        def client(**changes):
            c = p.QmtPipewren()
            for k, v in changes.items():
                setattr(c, k, v)
            return c
        from tests_stubs import rebinding
        def rebound(name, value, fn):
            return rebinding(p, fn, **{name: value})
        class Override(p.QmtPipewren):
            call = stop
        def answer(pop):
            c = client()
            c._r.pop = pop
            return lambda: c.call("x")
        def failing(method):
            c = client()
            setattr(c._r, method, stop)
            return lambda: c.call("x", {"a": 1}) if method != "close" else c.close()
        calls = [
            ("Redis()", rebound("redis", ns(Redis=stop), p.QmtPipewren)),
            ("key prefix __str__ (req_key)", lambda: client(key_prefix=Text()).req_key),
            ("key prefix __str__ (res_key)", lambda: client(key_prefix=Text()).res_key("1")),
            ("ping's call", lambda: Override().ping()),
            ("uuid4", rebound("uuid", ns(uuid4=stop), lambda: client().call("x"))),
            ("time", rebound("time", ns(time=stop), lambda: client().call("x"))),
            ("timeout __float__", lambda: client(timeout=Seconds()).call("x")),
            ("json.dumps", rebound("json", ns(dumps=stop, loads=json.loads), lambda: client().call("x"))),
            ("json.loads", rebound("json", ns(dumps=json.dumps, loads=stop), lambda: client().call("x"))),
            ("delete", failing("delete")),
            ("rpush", failing("rpush")),
            ("brpop", failing("brpop")),
            ("close", failing("close")),
            ("reply's truth", answer(NoTruth())),
            ("reply that is not a pair", answer(NotAPair())),
            ("message .get", rebound("json", ns(dumps=json.dumps, loads=lambda raw: Message()),
                                     lambda: client().call("x"))),
        ]
        from tests_stubs import interrupt_missed
        lost = [f"{name}: {miss}" for name, fn in calls if (miss := interrupt_missed(fn))]
        assert not lost, lost
    """, "value"),
    # -- _horalune, coerce, fields: lists seen while the call runs, len() of the frame
    ("horalune-daily-levels-gc-walker-thread", """
        import sys, threading, time
        import pandas as pd
        from morvex_data import _horalune as h
        # levels the shortcut takes on both pandas lines (pandas' own route builds
        # tuples from generators, which a walker that holds them makes fail)
        idx = pd.MultiIndex.from_product(
            [pd.Index(["PX_LAST", "PX_OPEN"], dtype="string"),
             pd.date_range("2024-01-01", periods=20, tz="UTC"), [1, 2]], names=["FLDS", "DATE", "N"])
        df = pd.DataFrame({"A": range(len(idx))}, index=idx)
        sys.setswitchinterval(1e-6)
        stop = time.monotonic() + 1.5
        def walk():
            while time.monotonic() < stop:
                for o in gc.get_objects():
                    if type(o) is list:
                        for x in o:
                            pass
        t = threading.Thread(target=walk)
        t.start()
        while time.monotonic() < stop:
            h.normalize_daily_index(df)
        t.join()
    """, "value"),
    ("horalune-intraday-name-eq-walks-lists", """
        import pandas as pd
        from morvex_data import _horalune as h
        class Name(str):
            def __eq__(self, other):
                for o in gc.get_objects():
                    if type(o) is list:
                        for x in o:
                            pass
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        idx = pd.MultiIndex.from_arrays(
            [["a", "b"], pd.DatetimeIndex(["2024-01-02 09:30", "2024-01-02 09:31"]), [1, 2]],
            names=["FLDS", "DATETIME", Name("N")])
        h.apply_intraday_index_level(pd.DataFrame({"A": [1, 2]}, index=idx), "DATETIME")
    """, "value"),
    ("horalune-intraday-name-eq-clears-names", """
        import pandas as pd
        from morvex_data import _horalune as h
        class Name(str):
            # every list that holds the name, but the index's own
            def __eq__(self, other):
                for r in gc.get_referrers(self):
                    if type(r) is list and r is not idx._names:
                        r.clear()
                gc.collect()
                return str.__eq__(self, other)
            __hash__ = str.__hash__
        idx = pd.MultiIndex.from_arrays(
            [["a", "b"], pd.DatetimeIndex(["2024-01-02 09:30", "2024-01-02 09:31"]), [1, 2]],
            names=[Name("FLDS"), "DATETIME", "N"])
        h.apply_intraday_index_level(pd.DataFrame({"A": [1, 2]}, index=idx), "DATETIME")
    """, "ValueError"),
    ("horalune-daily-column-eq-clears-names", """
        import pandas as pd
        from morvex_data import _horalune as h
        class Label:
            def __hash__(self):
                return hash("FLDS")
            def __eq__(self, other):
                for r in gc.get_referrers(other):
                    if type(r) is list and r is not df.index._names:
                        r.clear()
                gc.collect()
                return False
        idx = pd.MultiIndex.from_product(
            [[7], pd.date_range("2024-01-01", periods=2, tz="UTC"), [1, 2]],
            names=["FLDS", "DATE", "N"])
        df = pd.DataFrame({Label(): range(4), "B": range(4)}, index=idx)
        h.normalize_daily_index(df)
    """, "value"),
    # len(df) answering what no frame answers, once, through each caller
    *[(f"{caller}-daily-len-{label}", f"""
        import pandas as pd
        from morvex_data import _horalune as h, coerce
        idx = pd.MultiIndex.from_product(
            [["PX_LAST"], pd.date_range("2024-01-01", periods=2, tz="UTC")], names=["FLDS", "DATE"])
        df = pd.DataFrame({{"A": [1.0, 2.0]}}, index=idx)
        class Count:
            def __index__(self):
                raise KeyboardInterrupt
        real = pd.DataFrame.__len__
        def once(self):
            pd.DataFrame.__len__ = real
            {answer}
        pd.DataFrame.__len__ = once
        {call}
    """, outcome) for caller, call in [("horalune", "h.normalize_daily_index(df)"),
                                       ("coerce", "coerce.coerce_historical_ohlcv(df, freq='1D')")]
      for label, answer, outcome in [
          ("raises-keyboardinterrupt", "raise KeyboardInterrupt", "KeyboardInterrupt"),
          ("answers-huge-int", "return 2**100", "OverflowError"),
          ("index-raises-keyboardinterrupt", "return Count()", "KeyboardInterrupt"),
          ("answers-text", "return '2'", "TypeError")]],
    # -- capabilities, tobrel, vessiq
    # a list being filled, found through gc while a converter runs, then read and emptied
    ("capabilities-converted-lists-seen-while-made", """
        from morvex_data import capabilities as c
        def hunt(made):
            for r in gc.get_referrers(*made):
                if type(r) is list and r is not made:
                    list(r)
                    r.clear()
        for name in ("_docs_to_dict", "_op_to_dict", "asdict"):
            real, made = getattr(c, name), []
            def conv(x, real=real, made=made):
                hunt(made)
                made.append(real(x))
                return made[-1]
            setattr(c, name, conv)
            c.describe_channel("qmt")
            c.list_channels()
            c.catalog_as_dict()
            setattr(c, name, real)
    """, "value"),
    ("capabilities-operation-names-seen-while-made", """
        from morvex_data import capabilities as c
        made = []
        class Op:
            function = "f"
            @property
            def name(self):
                for r in gc.get_referrers(*made):
                    if type(r) is list and r is not made:
                        list(r)
                        r.clear()
                made.append("op%d" % len(made))
                return made[-1]
        cap = types.SimpleNamespace(source="x", description="", ticker_convention="",
                                    operations=(Op(), Op(), Op()), notes=(), docs_urls=(),
                                    search_hints=())
        c.CHANNEL_CAPABILITIES = {"x": cap}
        c.list_channels()
        c.unsupported_operation_message("x", "get_data")
        try:
            c.get_operation("x", "nothing")
        except ValueError:
            pass
    """, "value"),
    ("capabilities-keyboard-interrupt-in-callbacks", """
        import sys
        from morvex_data import capabilities as c
        ns = types.SimpleNamespace
        def stop(*a, **k):
            raise KeyboardInterrupt
        class Note(str):
            def __bool__(self):
                raise KeyboardInterrupt
        class Name(str):
            def __eq__(self, other):
                raise KeyboardInterrupt
            __hash__ = str.__hash__
        class NoContains(dict):
            def __contains__(self, key):
                raise KeyboardInterrupt
        class NoGet(dict):
            def get(self, key, default=None):
                raise KeyboardInterrupt
        from tests_stubs import interrupt_missed, rebinding
        missed = []
        def expect(label, name, value, fn, *args):
            if miss := interrupt_missed(rebinding(c, lambda: fn(*args), **{name: value})):
                missed.append((label, miss))
        yahoo = c.CHANNEL_CAPABILITIES["yahoo"]
        sys.modules["morvex_data.api"] = ns(load_api=stop)
        expect("_doc", "DocsLink", stop, c._doc, "t", "u")
        expect("_p", "ParamSpec", stop, c._p, "n")
        expect("_op_to_dict", "asdict", stop, c._op_to_dict, yahoo.operations[0])
        expect("_docs_to_dict", "DocsLink", c.DocsLink, c._docs_to_dict, c.DocsLink("t", "u", Note("n")))
        expect("_channel_to_dict", "FIELD_MAPS", NoContains(c.FIELD_MAPS), c._channel_to_dict, yahoo)
        expect("list_channels", "_docs_to_dict", stop, c.list_channels)
        expect("describe_channel", "_channel_to_dict", stop, c.describe_channel, "yahoo")
        expect("catalog_as_dict", "_channel_to_dict", stop, c.catalog_as_dict)
        expect("get_operation", "CHANNEL_CAPABILITIES",
               {"x": ns(operations=(ns(name=Name("a"), function="a"),))}, c.get_operation, "x", "b")
        expect("unsupported_operation_message", "CHANNEL_CAPABILITIES", NoGet(),
               c.unsupported_operation_message, "x", "get_data")
        expect("run_operation", "get_operation", c.get_operation, c.run_operation, "yahoo", "get_data")
        assert not missed, missed
    """, "value"),
    # weekday() answering other numbers: the same steps in Python decide
    *[(f"vessiq-next-friday-weekday-{label}", """
        import datetime as dt
        from morvex_data.from_s3 import vessiq as v
        class Index:
            def __index__(self):
                return 2
        class Day(dt.datetime):
            def weekday(self):
                return ANSWER
        def steps(date_string):
            date = Day.strptime(date_string, "%Y%m%d")
            days_until_friday = (4 - date.weekday() + 7) % 7
            if days_until_friday == 0:
                days_until_friday = 7
            return (date + dt.timedelta(days=days_until_friday)).strftime("%Y%m%d")
        def outcome(fn, *args):
            try:
                return ("value", fn(*args))
            except Exception as exc:
                return (type(exc).__name__, str(exc))
        v.datetime = Day
        got, want = outcome(v.get_next_friday, "20240103"), outcome(steps, "20240103")
        assert got == want, (got, want)
    """.replace("ANSWER", answer), "value") for label, answer in [
        ("float", "2.0"), ("huge", "2**64"), ("text", '"2"'), ("index", "Index()"),
        ("large", "100")]],
    ("vessiq-closest-earlier-date-bisect-answers", """
        import bisect
        from morvex_data.from_s3 import vessiq as v
        class Index:
            def __index__(self):
                return 2
        def outcome(fn, *args):
            try:
                return ("value", fn(*args))
            except Exception as exc:
                return (type(exc).__name__, str(exc))
        def steps(target, dates):
            insert_point = v.bisect.bisect_right(dates, target)
            if insert_point > 0:
                return dates[insert_point - 1]
            return None
        days = ["20240101", "20240105", "20240110"]
        for answer in (-2**70, 2**70, -1, 2.0, Index(), True, 3, 4):
            v.bisect = types.SimpleNamespace(bisect_right=lambda a, x: answer)
            got = outcome(v.find_closest_earlier_date, "20240106", days)
            assert got == outcome(steps, "20240106", days), (answer, got)
    """, "value"),
    ("vessiq-keyboard-interrupt-in-callbacks", """
        import pandas as pd
        from morvex_data.from_s3 import vessiq as v
        ns = types.SimpleNamespace
        def stop(*a, **k):
            raise KeyboardInterrupt
        class Day(str):
            def __gt__(self, other):
                raise KeyboardInterrupt
        class Weekday(__import__("datetime").datetime):
            def weekday(self):
                raise KeyboardInterrupt
        class Frame:
            def __getitem__(self, key):
                raise KeyboardInterrupt
        from tests_stubs import interrupt_missed, rebinding
        missed = []
        def expect(label, fn, *args, **globals_):
            if miss := interrupt_missed(rebinding(v, lambda: fn(*args), **globals_)):
                missed.append((label, miss))
        service = ns(execute=stop)
        key = "alt_data/supply_chain/dl/datasets/supplyChainHistoryV2/snapshots/20240105/x"
        expect("get_next_friday", v.get_next_friday, "20240103", datetime=Weekday)
        expect("find_closest_earlier_date", v.find_closest_earlier_date, "20240106",
               [Day("20240101"), Day("20240105")])
        expect("find_closest_earlier_date, bisect", v.find_closest_earlier_date, "20240106", [],
               bisect=ns(bisect_right=stop))
        expect("ticker_to_figi", v.ticker_to_figi, ["A"], service)
        expect("figi_to_ticker", v.figi_to_ticker, ["F"], service)
        expect("SPLC listing", v.SPLC, list_s3_objects=stop)
        expect("SPLC read", v.SPLC, list_s3_objects=lambda **k: [key], read_from_s3=stop)
        splc = object.__new__(v.SPLC)
        d = pd.Timestamp("2024-01-01").date()
        splc.data = pd.DataFrame({"RELTNSHP_START_DT": [d], "RELTNSHP_END_DT": [d],
                                  "ID_BB_GLOBAL": ["F"], "RELATIONSHIP": ["SUPPLIER"],
                                  "RELATED_FIGI": ["G"]})
        splc.dataset, splc.bq = "supplier", service
        expect("SPLC.get_data, bq", splc.get_data, ["A"], "2024-01-01", "2024-01-01")
        expect("ECOEST", v.ECOEST, boto3=ns(resource=stop))
        eco = object.__new__(v.ECOEST)
        eco.data = Frame()
        expect("ECOEST.get_data", eco.get_data, [], "2024-01-01")
        assert not missed, missed
    """, "value"),
    ("tobrel-keyboard-interrupt-in-callbacks", """
        import io
        from morvex_data.from_s3 import tobrel as t
        ns = types.SimpleNamespace
        def stop(*a, **k):
            raise KeyboardInterrupt
        class Stream:
            closes = 0
            def close(self):
                Stream.closes += 1
                raise KeyboardInterrupt
        def bad_csv(*a, **k):
            raise ValueError("no rows")
        from tests_stubs import interrupt_missed, rebinding
        missed = []
        def expect(label, fn, *args, **globals_):
            if miss := interrupt_missed(rebinding(t, lambda: fn(*args), **globals_)):
                missed.append((label, miss))
        client = ns(list_objects_v2=stop, delete_object=stop, head_object=stop, get_object=stop,
                    download_fileobj=stop, upload_fileobj=stop)
        resource = ns(Bucket=stop, Object=stop)
        expect("list_s3_objects", t.list_s3_objects, "f", s3_client=client)
        expect("delete_s3_object", t.delete_s3_object, "f", s3_client=client)
        expect("s3_path_exists", t.s3_path_exists, "f", s3_client=client)
        class Botocore:
            @property
            def exceptions(self):
                raise KeyboardInterrupt
        expect("s3_path_exists, the error class", t.s3_path_exists, "f",
               s3_client=ns(head_object=bad_csv), botocore=Botocore())
        expect("read_by_chunks", t.read_by_chunks, "b", "k", s3_client=client)
        reply = ns(get_object=lambda **k: {"Body": io.BytesIO(b"")})
        chunked = dict(s3_client=reply, gzip=ns(open=lambda *a: Stream()))
        expect("read_by_chunks, closing after a failed read", t.read_by_chunks, "b", "k",
               pd=ns(read_csv=bad_csv), **chunked)
        Stream.closes = 0
        expect("read_by_chunks, closing after the read", t.read_by_chunks, "b", "k",
               pd=ns(read_csv=lambda *a, **k: [], concat=lambda frames: "frame"), **chunked)
        if Stream.closes != 1:
            missed.append(("read_by_chunks, closes", Stream.closes))
        expect("read_from_s3", t.read_from_s3, "f", "pickle", s3_client=client)
        expect("read_from_s3, local", t.read_from_s3, "f", "local_file_path", Path=stop)
        expect("write_to_s3", t.write_to_s3, 1, "f", "pickle", s3_client=client)
        expect("write_to_s3, csv", t.write_to_s3, ns(to_csv=stop), "f", "csv")
        expect("delete_local_folder", t.delete_local_folder, "d",
               subprocess=ns(PIPE=-1, Popen=stop))
        expect("delete_s3_folder", t.delete_s3_folder, "d", s3_resource=resource)
        assert not missed, missed
    """, "value"),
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
    # the calendar's release times: the column-wide conversion, then its fallback
    *[(f"querlin-calendar-{which}-conversion-interrupts", f"""
        import pandas as pd
        from morvex_data.from_bqia import querlin as q
        ns = types.SimpleNamespace
        frame = pd.DataFrame({{"ACTUAL": [1.0], "TIMEZONE": ["GMT+08:00"],
                              "RELEASE_DATE_TIME": [pd.Timestamp("2024-03-04 08:30")]}})
        q._split_date_range = lambda *a: [2024]
        q.bql = ns(Request=lambda *a, **k: None)
        bq = ns(func=ns(range=lambda a, b: None), data=ns(calendar=lambda **k: None),
                execute_many=lambda requests, **k: [[ns(df=lambda: frame)]])
        calls = []
        def to_datetime(*a, **k):
            calls.append(a)
            if len(calls) < {fails_first}:
                raise TypeError("first way")
            raise KeyboardInterrupt
        q.pd = ns(concat=pd.concat, to_datetime=to_datetime)
        q.get_eco_calendar_data(bq, "US", "2024-01-01", "2024-02-01", event_timezone="UTC")
    """, "KeyboardInterrupt") for which, fails_first in [("first", 1), ("second", 2)]],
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


# What every case can import from tests_stubs: a call with module globals
# rebound, the check that a call ends in KeyboardInterrupt, and stand-ins for
# the BQL service and pandas calls of get_id_mapping that take its row-by-row
# path with the lists given.
_STUBS = '''
import types

def rebinding(module, call, **names):
    """call, to run with the module's globals `names` rebound, restored after."""
    def run():
        real = {k: getattr(module, k) for k in names}
        for k, v in names.items():
            setattr(module, k, v)
        try:
            return call()
        finally:
            for k, v in real.items():
                setattr(module, k, v)
    return run

def interrupt_missed(call):
    """None when call() ends in KeyboardInterrupt, else what it did."""
    try:
        call()
    except KeyboardInterrupt:
        return None
    except BaseException as exc:
        return f"{type(exc).__name__} {exc}"
    return "returned"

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
