"""Reference-leak probe: each module's pure callables, called thousands of times
on success and error paths, must not grow memory or hold their arguments.

Run on the sanitizer build only, where the allocator is checked as well.
"""
import gc
import importlib
import pathlib
import sys
import tracemalloc

import pytest

from morvex_data import fields
from native_checks import extension_modules


def _sanitized():
    return b"__asan_init" in pathlib.Path(fields.__file__).read_bytes()


pytestmark = pytest.mark.skipif(not _sanitized(), reason="run on the sanitizer build")

E = Exception  # an error path: any Python exception is the expected end

# module: [(callable, args, raises)], the callable a dotted path in the module
# or a function of the module that gives it; a module without functions of its
# own (zentab) is probed through the package's code applied to what it
# exports, one whose functions all reach a server (tobrel) through a refused
# call.
PROBES = {
    "morvex_data.fields": [("invert_map", ({"a": "b"},), None), ("invert_map", (1,), E)],
    "morvex_data._horalune": [
        ("is_intraday_freq", ("5m",), None),
        ("is_intraday_freq", (5,), E),
        ("yf_interval_for_freq", ("1m",), None),
        ("yf_interval_for_freq", ("zz",), E),
    ],
    "morvex_data.coerce": [
        ("map_px_fields_to_vendor", (["PX_OPEN"], {"PX_OPEN": "open"}), None),
        ("map_px_fields_to_vendor", (["NOPE"], {}), E),
    ],
    "morvex_data.capabilities": [
        ("_p", ("n",), None),
        ("_p", (1,), E),
        ("unsupported_operation_message", ("yahoo", "nope"), None),
        ("describe_channel", ("no-such-channel",), E),
    ],
    "morvex_data.from_qmt.pipewren": [("QmtPipewren.req_key", (), E)],
    "morvex_data.from_qmt.tabulane": [
        ("resolve_table", ("income",), None),
        ("resolve_table", ("  ",), E),
        ("table_of_field", ("DAILY.close",), None),
        ("field_list_for_tables", ([], ["a.b", " x "]), None),
    ],
    "morvex_data.from_qmt.zentab": [
        (lambda m: lambda: fields.invert_map(m.FLDS), (), None),
        (lambda m: lambda: fields.invert_map(m.FLDS, 1), (), E),
    ],
    "morvex_data.from_s3.tobrel": [("read_by_chunks", ("b", "k", 1, 2), E)],
    "morvex_data.from_s3.vessiq": [
        ("get_next_friday", ("20240103",), None),
        ("get_next_friday", ("bad",), E),
    ],
    "morvex_data.from_bqia.querlin": [
        ("_invert_sign", ("-",), None),
        ("convert_tz", ("GMT+08:00",), None),
        ("convert_tz", ("GMT",), E),
    ],
    "morvex_data.from_bqia.barlume": [("get_id_mapping", (1,), E), ("get_roll_config", ({},), None)],
}


def _resolve(module, path):
    if callable(path):
        return path(module)
    obj = module
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def _call(fn, args, raises):
    if raises is None:
        fn(*args)
        return
    try:
        fn(*args)
    except raises:
        return
    raise AssertionError(f"{fn!r}{args} did not raise")


def test_every_module_is_probed():
    assert list(PROBES) == extension_modules()


@pytest.mark.parametrize("name", list(PROBES))
def test_no_growth_per_call(name, request):
    # loaded as their own tests load them: with the stand-ins, or the S3 endpoint
    if ".from_bqia." in name:
        request.getfixturevalue("bql_fake")
    elif ".from_s3." in name:
        request.getfixturevalue(name.rpartition(".")[2])
    module = importlib.import_module(name)
    rounds = 2000
    for path, args, raises in PROBES[name]:
        fn = _resolve(module, path)
        # arguments of their own (small ints and interned texts are everyone's)
        watched = [a for a in args if sys.getrefcount(a) < 100]
        refs = [sys.getrefcount(a) for a in watched]
        for _ in range(300):  # warm caches first
            _call(fn, args, raises)
        gc.collect()
        # Steady growth shows in every window; a server thread of another
        # fixture allocating meanwhile does not.
        growth = []
        tracemalloc.start()
        try:
            for _ in range(rounds):
                _call(fn, args, raises)
            gc.collect()
            before, _ = tracemalloc.get_traced_memory()
            for _ in range(3):
                for _ in range(rounds):
                    _call(fn, args, raises)
                gc.collect()
                after, _ = tracemalloc.get_traced_memory()
                growth.append(after - before)
                before = after
        finally:
            tracemalloc.stop()
        per_call = min(growth) / rounds
        print(f"{name}:{path}{args!r}: {per_call:.2f} bytes per call")
        assert per_call < 8, f"{path}{args!r} grows {per_call:.1f} bytes per call"
        assert [sys.getrefcount(a) for a in watched] == refs, f"{path}{args!r} holds its arguments"
