import os
import subprocess
import sys
import tempfile

from _harness import Info, Row, ratio

from morvex_data import fields


def py_invert_map(mapping):
    if type(mapping) is not dict:
        raise TypeError("bad")
    out = {}
    for k, v in mapping.items():
        out[v] = k
    return out


# The same module written in Python, for the import measure.
TWIN = '''"""Canonical Bloomberg-style field names and per-channel vendor maps."""
from typing import Dict

PX_OPEN = "PX_OPEN"
PX_HIGH = "PX_HIGH"
PX_LOW = "PX_LOW"
PX_LAST = "PX_LAST"
PX_VOLUME = "PX_VOLUME"
PX_TURNOVER = "PX_TURNOVER"
NUM_TRDS = "NUM_TRDS"

OHLCV_FIELDS = (PX_OPEN, PX_HIGH, PX_LOW, PX_LAST, PX_VOLUME)

YAHOO_FLD_TO_VENDOR = {PX_OPEN: "Open", PX_HIGH: "High", PX_LOW: "Low", PX_LAST: "Close",
                       PX_VOLUME: "Volume"}
TUSHARE_FLD_TO_VENDOR = {PX_HIGH: "high", PX_LAST: "close", PX_LOW: "low", PX_OPEN: "open",
                         PX_VOLUME: "vol", PX_TURNOVER: "amount"}
XTDATA_FLD_TO_VENDOR = {PX_OPEN: "open", PX_HIGH: "high", PX_LOW: "low", PX_LAST: "close",
                        PX_VOLUME: "volume"}
QMT_FLD_TO_VENDOR = {PX_OPEN: "open", PX_HIGH: "high", PX_LOW: "low", PX_LAST: "close",
                     PX_VOLUME: "volume"}
FUTU_FLD_TO_VENDOR = {PX_OPEN: "open", PX_HIGH: "high", PX_LOW: "low", PX_LAST: "close",
                      PX_VOLUME: "volume", PX_TURNOVER: "turnover"}
FUTU_SNAPSHOT_FLD_TO_VENDOR = {PX_OPEN: "open_price", PX_HIGH: "high_price",
                               PX_LOW: "low_price", PX_LAST: "last_price",
                               PX_VOLUME: "volume", PX_TURNOVER: "turnover"}
VENDOR_BAR_TO_PX = {"open": PX_OPEN, "high": PX_HIGH, "low": PX_LOW, "close": PX_LAST,
                    "volume": PX_VOLUME, "num_ticks": NUM_TRDS, "num_trds": NUM_TRDS}
PX_TO_OHLCV = {PX_OPEN: "open", PX_HIGH: "high", PX_LOW: "low", PX_LAST: "close",
               PX_VOLUME: "volume"}

FIELD_MAPS = {"yahoo": YAHOO_FLD_TO_VENDOR, "tushare": TUSHARE_FLD_TO_VENDOR,
              "xtdata": XTDATA_FLD_TO_VENDOR, "qmt": QMT_FLD_TO_VENDOR,
              "futu": FUTU_FLD_TO_VENDOR, "bqia": VENDOR_BAR_TO_PX,
              "localcsv": VENDOR_BAR_TO_PX}


def invert_map(mapping: Dict[str, str]) -> Dict[str, str]:
    if type(mapping) is not dict:
        raise TypeError("bad")
    out = {}
    for k, v in mapping.items():
        out[v] = k
    return out
'''


def _import_cost(module, path=None):
    """Best cumulative `-X importtime` of `import <module>` in a fresh interpreter (ms)."""
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (path, env.get("PYTHONPATH")) if p)
    best = float("inf")
    for _ in range(15):
        out = subprocess.run([sys.executable, "-X", "importtime", "-c", f"import {module}"],
                             capture_output=True, text=True, env=env, check=True)
        total = 0
        for line in out.stderr.splitlines():
            if line.rstrip().endswith(f" {module}"):
                total = int(line.split("|")[1])
        best = min(best, total)
    return best / 1000.0


def rows():
    empty = {}
    bar = fields.VENDOR_BAR_TO_PX
    inv = fields.invert_map
    yield Row("invert_map({}) native / def, by position",
              ratio(lambda: inv(empty), lambda: py_invert_map(empty), 200000), 1.0)
    yield Row("invert_map({}) native / def, by keyword",
              ratio(lambda: inv(mapping=empty), lambda: py_invert_map(mapping=empty), 200000), 1.0)
    yield Row("invert_map(VENDOR_BAR_TO_PX) native / def",
              ratio(lambda: inv(bar), lambda: py_invert_map(bar), 100000), 0.6)

    # Shown, not judged: most of the native import is the loader mapping a
    # C++ shared object and binding its runtime's symbols, which nothing in
    # the module's code moves, and `typing` may already be loaded at start
    # on either side.  The twin's bytecode is cached after its first import,
    # as an installed module's would be.
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "fields_twin.py"), "w") as f:
            f.write(TWIN)
        twin = _import_cost("fields_twin", tmp)
    native = _import_cost("morvex_data.fields")
    yield Info(f"import morvex_data.fields ({native:.2f} ms) / Python twin ({twin:.2f} ms)",
               native / twin)
