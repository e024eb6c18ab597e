import pathlib
import subprocess
import sys
import timeit
from dataclasses import asdict

from _harness import Row, ratio

from morvex_data import capabilities as cap

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from fakes import morvex_api  # noqa: E402

CC = cap.CHANNEL_CAPABILITIES
FIELD_MAPS = cap.FIELD_MAPS


# The obvious Python implementation over the same records.
def py_docs(d):
    out = {"title": d.title, "url": d.url}
    if d.note:
        out["note"] = d.note
    return out


def py_op(o):
    return {"name": o.name, "function": o.function, "description": o.description,
            "frame_schema": o.frame_schema, "convenience": o.convenience,
            "params": [asdict(p) for p in o.params]}


def py_channel(c):
    fm = None
    if c.field_map_key and c.field_map_key in FIELD_MAPS:
        fm = dict(FIELD_MAPS[c.field_map_key])
    return {"source": c.source, "description": c.description, "ticker_convention": c.ticker_convention,
            "notes": list(c.notes), "docs_urls": [py_docs(d) for d in c.docs_urls],
            "search_hints": list(c.search_hints), "field_map": fm,
            "operations": [py_op(o) for o in c.operations],
            "operation_names": [o.name for o in c.operations]}


def py_describe(source):
    if source not in CC:
        raise ValueError(source)
    return py_channel(CC[source])


def py_list():
    return [{"source": c.source, "description": c.description, "ticker_convention": c.ticker_convention,
             "operations": [o.name for o in c.operations], "notes": list(c.notes),
             "docs_urls": [py_docs(d) for d in c.docs_urls], "search_hints": list(c.search_hints)}
            for c in CC.values()]


def py_catalog():
    return {"channels": {k: py_channel(v) for k, v in CC.items()},
            "output_contract": {"daily_index": "(FLDS, DATE) naive calendar dates",
                                "intraday_index": "(FLDS, DATETIME) exchange-local or UTC via output_tz",
                                "meta": "df.attrs['morvex_meta'] with freq, index_semantics, output_tz, "
                                        "exchange_tz, frame_schema"}}


def py_get_operation(source, operation):
    if type(source) is not str or type(operation) is not str:
        raise TypeError("bad")
    if source not in CC:
        raise ValueError(f"Unknown channel `{source}`. Known: {', '.join(sorted(CC))}")
    cap_ = CC[source]
    for op in cap_.operations:
        if op.name == operation or op.function == operation:
            return op
    names = ", ".join(o.name for o in cap_.operations)
    raise ValueError(f"Channel `{source}` has no operation `{operation}`. Available: {names}. "
                     f"Call describe_channel('{source}') for params.")


def py_unsupported(source, convenience):
    if type(source) is not str or type(convenience) is not str:
        raise TypeError("bad")
    cap_ = CC.get(source)
    if cap_ is None:
        return (f"`{convenience}` is not available for unknown channel `{source}`. "
                "Use list_channels() to see supported sources.")
    names = ", ".join(o.name for o in cap_.operations) or "(none)"
    return (f"`{convenience}` is not supported on channel `{source}`. Available operations: {names}. "
            f"Use describe_channel('{source}') then client.run_operation('{source}', '<operation>', params).")


def _dispatch_overhead_us():
    api = morvex_api.new_facade()
    channel = api.load_api("yahoo")
    channel.get_data = lambda **kw: None
    api.load_api = lambda source: channel  # a facade that only hands the module back
    sys.modules["morvex_data.api"] = api
    params = {"tickers": ["AAPL"], "flds": ["PX_LAST"]}
    run, fn = cap.run_operation, channel.get_data
    assert run("yahoo", "get_data", params) is None
    n, best_run, best_direct = 100000, float("inf"), float("inf")
    for _ in range(7):
        best_run = min(best_run, timeit.timeit(lambda: run("yahoo", "get_data", params), number=n) / n)
        best_direct = min(best_direct, timeit.timeit(lambda: fn(**params), number=n) / n)
    del sys.modules["morvex_data.api"]
    return (best_run - best_direct) * 1e6


def _import_cost_ms():
    code = ("import time, pandas\nt = time.perf_counter()\nimport morvex_data.capabilities\n"
            "print(time.perf_counter() - t)")
    best = float("inf")
    for _ in range(10):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        best = min(best, float(out.stdout))
    return best * 1000


def rows():
    assert cap.catalog_as_dict() == py_catalog()
    assert cap.describe_channel("qmt") == py_describe("qmt")
    assert cap.list_channels() == py_list()
    yield Row("catalog_as_dict() native / Python", ratio(cap.catalog_as_dict, py_catalog, 200), 0.1)
    yield Row("describe_channel('qmt') native / Python",
              ratio(lambda: cap.describe_channel("qmt"), lambda: py_describe("qmt"), 2000), 0.2)
    # 79 fresh containers a call bound it
    yield Row("list_channels() native / Python", ratio(cap.list_channels, py_list, 2000), 0.8)
    last = ("qmt", "get_instrumentdetail")
    assert cap.get_operation(*last) is py_get_operation(*last)
    yield Row("get_operation('qmt', <its last operation>) native / Python",
              ratio(lambda: cap.get_operation(*last), lambda: py_get_operation(*last), 100000), 1.0)
    for args in (("s3", "get_historical_data"), ("Yahoo", "get_data")):
        assert cap.unsupported_operation_message(*args) == py_unsupported(*args)
    yield Row("unsupported_operation_message('s3', ...) native / Python",
              ratio(lambda: cap.unsupported_operation_message("s3", "get_historical_data"),
                    lambda: py_unsupported("s3", "get_historical_data"), 100000), 1.0)
    yield Row("run_operation overhead over the direct call (us)", _dispatch_overhead_us(), 3.0, unit="us")
    yield Row("import morvex_data.capabilities after pandas (ms)", _import_cost_ms(), 15.0, unit="ms")
