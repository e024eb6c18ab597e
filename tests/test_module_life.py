"""Module life: one interpreter per process owns a module, and its body runs once."""
import subprocess
import sys
import textwrap

import pytest

from native_checks import extension_modules

MODULES = extension_modules()


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout.strip()


# fields needs no numpy, which refuses sub-interpreters on its own.
@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-first"])
def test_second_interpreter_refused(main_first):
    out = run(f"""
        import _xxsubinterpreters as si
        sub = si.create()
        def in_sub():
            si.run_string(sub, "import morvex_data.fields")
        def in_main():
            import morvex_data.fields
        first, second = (in_main, in_sub) if {main_first} else (in_sub, in_main)
        first()
        try:
            second()
        except (ImportError, si.RunFailedError) as exc:
            print(type(exc).__name__, exc)
        else:
            print("loaded twice")
    """)
    assert "ImportError" in out and "fields can be loaded into one interpreter per process only" in out


@pytest.mark.parametrize("name", MODULES)
def test_reimport_and_reload_give_the_same_module(name):
    leaf = name.rpartition(".")[2]  # zentab only re-exports
    out = run(f"""
        import importlib, sys, types
        import {name} as first
        found = list(vars(first).values())
        found += [m for c in found if isinstance(c, type) for m in vars(c).values()]
        funcs = [v for v in found if type(v).__name__ == "function"  # the module's own
                 and not isinstance(v, types.FunctionType) and v.__module__ == {name!r}]
        first.REBOUND = "kept"
        del sys.modules[{name!r}]
        second = importlib.import_module({name!r})
        third = importlib.reload(second)
        print(first is second is third, third.REBOUND,
              all(f.__globals__ is vars(third) for f in funcs), len(funcs) > 0 or {leaf!r} == "zentab")
    """)
    assert out.splitlines()[-1] == "True kept True True"


def test_reload_rebuilds_nothing():
    out = run("""
        import importlib
        from morvex_data import capabilities as c
        table, fn = c.CHANNEL_CAPABILITIES, c.describe_channel
        c.SOMETHING = 1
        c.describe_channel = None
        importlib.reload(c)
        print(c.CHANNEL_CAPABILITIES is table, c.describe_channel, c.SOMETHING)
    """)
    assert out == "True None 1"


def test_rebinding_reaches_functions_after_reimport():
    out = run("""
        import sys
        import pandas as pd
        import morvex_data.coerce
        del sys.modules["morvex_data.coerce"]
        import morvex_data.coerce as b
        b.VENDOR_BAR_TO_PX = {"open": "OPEN_PX"}
        print(list(b.rename_vendor_bars_to_px(pd.DataFrame({"open": [1]})).columns))
    """)
    assert out == "['OPEN_PX']"


# A body interrupted at any of its Python calls leaves nothing behind: the
# next import runs it again and gives the module a first import gives.
_DESCRIBE = """
import inspect, json, sys, types
def describe(v, depth=0):
    if type(v).__name__ == "function" and not isinstance(v, types.FunctionType):
        return ["function", v.__qualname__, str(inspect.signature(v)), v.__doc__]
    if isinstance(v, type) and depth == 0:
        return ["class", v.__qualname__,
                [[k, describe(x, 1)] for k, x in vars(v).items() if k not in ("__dict__", "__weakref__")]]
    if isinstance(v, (str, int, float, bool, type(None))):
        return repr(v)
    return type(v).__name__
def dump(mod):
    return [[k, describe(v)] for k, v in vars(mod).items()
            if k not in ("__loader__", "__spec__", "__file__", "__cached__", "__builtins__")]
"""

_ENV = {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing",
        "AWS_DEFAULT_REGION": "us-east-1", "AWS_ENDPOINT_URL_S3": "http://127.0.0.1:9"}


def _run_env(code):
    import os
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=600, env={**os.environ, **_ENV})
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("name", MODULES)
def test_interrupted_body_leaves_nothing_behind(name):
    import json
    # what the module needs is loaded first, so only its own body is interrupted
    deps = json.loads(_run_env(f"""
        import importlib, json, sys
        importlib.import_module({name!r})
        print(json.dumps(sorted(m for m in sys.modules if m != {name!r})))
    """))
    # Python calls the body makes, those of the import system (a nested
    # import, a finder) left out, are counted; the one at stop_at raises.
    prelude = _DESCRIBE + f"""
import _imp, importlib, json
for dep in {deps!r}:
    try:
        importlib.import_module(dep)
    except Exception:
        pass
calls, stop_at, body = 0, 0, None
def counting(frame, event, arg):
    global calls
    if event != "call":
        return
    while frame is not None and frame is not body:
        if frame.f_code.co_filename.startswith("<frozen importlib"):
            return
        frame = frame.f_back
    calls += 1
    if calls == stop_at:
        raise KeyboardInterrupt(stop_at)
exec_dynamic = _imp.exec_dynamic
def traced(mod):
    global body, calls
    if mod.__name__ != {name!r}:
        return exec_dynamic(mod)
    body, calls = sys._getframe(), 0
    sys.settrace(counting)
    try:
        return exec_dynamic(mod)
    finally:
        sys.settrace(None)
_imp.exec_dynamic = traced
"""
    total, expected = json.loads(_run_env(prelude + f"""
mod = importlib.import_module({name!r})
print(json.dumps([calls, dump(mod)]))
"""))
    points = list(range(1, min(total, 60) + 1))
    if total > 60:
        points += sorted({60 + (total - 60) * k // 90 for k in range(1, 91)})
    interrupted, got = json.loads(_run_env(prelude + f"""
interrupted = 0
for stop_at in {points!r}:
    try:
        importlib.import_module({name!r})
    except KeyboardInterrupt:
        interrupted += 1
    else:
        # warmed caches can make the body shorter than the first count
        assert calls < stop_at, f"interrupted at call {{stop_at}}, the import went on"
        break
    assert {name!r} not in sys.modules
stop_at = 0
mod = importlib.import_module({name!r})
print(json.dumps([interrupted, dump(mod)]))
"""))
    assert interrupted >= min(len(points), 60)
    assert got == expected
