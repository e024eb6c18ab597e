"""Module life: one interpreter per process owns a module, and its body runs once."""
import subprocess
import sys
import textwrap

import pytest

MODULES = [
    "morvex_data.fields",
    "morvex_data._horalune",
    "morvex_data.coerce",
    "morvex_data.capabilities",
    "morvex_data.from_qmt.pipewren",
    "morvex_data.from_qmt.tabulane",
    "morvex_data.from_qmt.zentab",
    "morvex_data.from_s3.tobrel",
    "morvex_data.from_s3.vessiq",
    "morvex_data.from_bqia.querlin",
    "morvex_data.from_bqia.barlume",
]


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
