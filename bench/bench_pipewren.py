"""One bridge round trip through a real redis-server and an answering agent
(a separate process), against the same DEL / RPUSH / BRPOP sequence written
directly with redis-py and json; and the client's calls that send nothing
(construction, the keys) against the same class written in Python."""
import json
import numbers
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

from _harness import Row, ratio

ROOT = pathlib.Path(__file__).resolve().parent.parent
AGENT = ROOT / "tests" / "fakes" / "qmt_agent.py"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_port(port, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("redis-server did not start")


def paired_ratio(native, baseline, pairs=4000, warmup=200):
    """Median of single round trips, the two taken in turn (order swapped
    every pair), so load on the machine and the agent's wake-ups hit both."""
    clock = time.perf_counter
    a, b = [], []
    for i in range(warmup + pairs):
        first, second = (native, baseline) if i % 2 else (baseline, native)
        t0 = clock()
        first()
        t1 = clock()
        second()
        t2 = clock()
        if i >= warmup:
            n, m = (t1 - t0, t2 - t1) if i % 2 else (t2 - t1, t1 - t0)
            a.append(n)
            b.append(m)
    a.sort()
    b.sort()
    return a[len(a) // 2] / b[len(b) // 2]


def _real(v, name, expected):
    if not isinstance(v, numbers.Real):
        raise TypeError(f"Argument '{name}' has incorrect type (expected {expected}, got {type(v).__name__})")
    return v


def _text(v, name, none=False):
    if type(v) is not str and not (none and v is None):
        raise TypeError(f"Argument '{name}' has incorrect type (expected str, got {type(v).__name__})")


def python_client(redis):
    class PyPipewren:
        def __init__(self, host="127.0.0.1", port=6379, password=None, db=5, key_prefix="morvex:qmt",
                     timeout=30.0):
            _text(host, "host")
            port = int(_real(port, "port", "int"))
            _text(password, "password", none=True)
            db = int(_real(db, "db", "int"))
            _text(key_prefix, "key_prefix")
            timeout = float(_real(timeout, "timeout", "float"))
            self.key_prefix = key_prefix.rstrip(":")
            self.timeout = timeout
            settings = {"host": host, "port": int(port), "db": int(db), "decode_responses": True,
                        "socket_connect_timeout": min(self.timeout, 5.0),
                        "socket_timeout": self.timeout + 1.0, "protocol": 2}
            if password:
                settings["password"] = password
            self._r = redis.Redis(**settings)

        @property
        def req_key(self):
            return f"{self.key_prefix}:req"

        def res_key(self, req_id):
            _text(req_id, "req_id")
            return f"{self.key_prefix}:res:{req_id}"

    return PyPipewren


def local_rows(redis, QmtPipewren):
    """Calls that send nothing, against the same class written in Python."""
    PyPipewren = python_client(redis)
    for label, kwargs in [("defaults", {}), ("every setting", dict(host="10.1.2.3", port=7000, password="pw",
                                                                      db=2, key_prefix="p:::", timeout=2))]:
        a, b = QmtPipewren(**kwargs), PyPipewren(**kwargs)
        assert (vars(a).keys(), a.key_prefix, a.timeout) == (vars(b).keys(), b.key_prefix, b.timeout)
        settings = [r.get_connection_kwargs() for r in (a._r, b._r)]
        for s in settings:
            s.pop("himport_registry", None)  # a fresh registry object per client
        assert settings[0] == settings[1]
        yield Row(f"QmtPipewren({label}) construction native / class",
                  ratio(lambda: QmtPipewren(**kwargs), lambda: PyPipewren(**kwargs), 2000), 1.0)
    a, b = QmtPipewren(), PyPipewren()
    assert (a.req_key, a.res_key("0f" * 16)) == (b.req_key, b.res_key("0f" * 16))
    yield Row("QmtPipewren.req_key native / class",
              ratio(lambda: a.req_key, lambda: b.req_key, 200000), 1.0)
    rid = "0f" * 16
    yield Row("QmtPipewren.res_key(req_id) native / class",
              ratio(lambda: a.res_key(rid), lambda: b.res_key(rid), 200000), 1.0)


def rows():
    import redis

    from morvex_data.from_qmt.pipewren import QmtPipewren

    yield from local_rows(redis, QmtPipewren)
    if shutil.which("redis-server") is None:
        print("(skipped: redis-server is not installed)")
        return

    workdir = tempfile.mkdtemp(prefix="bench-redis-")
    port = _free_port()
    server = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", workdir], stdout=subprocess.DEVNULL)
    agent = None
    try:
        _wait_port(port)
        prefix = f"bench{uuid.uuid4().hex[:8]}:qmt"
        agent = subprocess.Popen([sys.executable, str(AGENT), "127.0.0.1", str(port), prefix, "5"],
                                 stdout=subprocess.PIPE, text=True)
        assert agent.stdout.readline().strip() == "ready"

        client = QmtPipewren(port=port, key_prefix=prefix)
        r = redis.Redis(host="127.0.0.1", port=port, db=5, decode_responses=True,
                        socket_connect_timeout=5.0, socket_timeout=31.0, protocol=2)
        req_key = f"{prefix}:req"

        def raw_call(op, params=None):
            req_id = uuid.uuid4().hex
            payload = {"id": req_id, "op": op, "params": params or {}, "ts": time.time()}
            key = f"{prefix}:res:{req_id}"
            r.delete(key)
            r.rpush(req_key, json.dumps(payload, ensure_ascii=False))
            res = r.brpop(key, timeout=30)
            if not res:
                raise TimeoutError(op)
            _, raw = res
            msg = json.loads(raw)
            if not msg.get("ok"):
                raise RuntimeError(msg.get("error") or f"RPC op={op} failed")
            return msg.get("data")

        small = {"stock_code": "600000.SH", "period": "1d"}
        fields = {"stock_code": ["600000.SH", "000001.SZ"], "table": "ASHAREINCOME",
                  "fields": [f"ASHAREINCOME.col_{i}" for i in range(40)], "名称": "浦发银行"}
        for label, params in [("small params", small), ("40-field params", fields)]:
            assert client.call("echo", params) == raw_call("echo", params) == params
            yield Row(f"call('echo', {label}) round trip native / raw redis-py + json",
                      paired_ratio(lambda: client.call("echo", params), lambda: raw_call("echo", params)),
                      1.05)
        client.close()
        r.close()
    finally:
        if agent:
            agent.terminate()
            agent.wait()
        server.terminate()
        server.wait()
        shutil.rmtree(workdir, ignore_errors=True)
