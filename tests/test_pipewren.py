import collections
import concurrent.futures
import copy
import json
import re
import secrets
import subprocess
import sys
import threading
import time
import types
import typing
import uuid

import pytest

redis = pytest.importorskip("redis")

from morvex_data.from_qmt import pipewren  # noqa: E402
from morvex_data.from_qmt.pipewren import QmtPipewren  # noqa: E402
from fakes.qmt_agent import BridgeAgent  # noqa: E402
from native_checks import assert_binds_like_def, assert_introspects_like_def, fuzz  # noqa: E402

MOD = "morvex_data.from_qmt.pipewren"


# ------------------------------------------------------------------ helpers ----

class RecordingRedis:
    """Stand-in for the library's client class: records its settings and
    commands and answers BRPOP with ``pop_result``."""

    made = []

    def __init__(self, **settings):
        self.settings = list(settings.items())
        self.calls = []
        self.pop_result = None
        RecordingRedis.made.append(self)

    def delete(self, *args, **kwargs):
        self.calls.append(("delete", args, kwargs))
        return 0

    def rpush(self, *args, **kwargs):
        self.calls.append(("rpush", args, kwargs))
        return 1

    def brpop(self, *args, **kwargs):
        self.calls.append(("brpop", args, kwargs))
        return self.pop_result

    def close(self):
        self.calls.append(("close", (), {}))


@pytest.fixture
def fake_redis(monkeypatch):
    RecordingRedis.made = []
    monkeypatch.setattr(pipewren, "redis", types.SimpleNamespace(Redis=RecordingRedis))
    return RecordingRedis


class SentRedis(redis.Redis):
    """The library's own client, keeping the command lines it sends."""

    def __init__(self, **settings):
        super().__init__(**settings)
        self.sent = []

    def execute_command(self, *args, **options):
        self.sent.append(args)
        return super().execute_command(*args, **options)


@pytest.fixture
def prefix():
    return f"t{uuid.uuid4().hex[:10]}:qmt"


@pytest.fixture
def agent(redis_server, prefix):
    with BridgeAgent(redis_server.client(db=5), prefix) as a:
        yield a


@pytest.fixture
def client(redis_server, prefix):
    c = QmtPipewren(port=redis_server.port, key_prefix=prefix, timeout=5)
    yield c
    c.close()


def fixed_ids(monkeypatch, hex_id="0f" * 16, ts=1700000000.25):
    monkeypatch.setattr(pipewren, "uuid", types.SimpleNamespace(
        uuid4=lambda: types.SimpleNamespace(hex=hex_id)))
    monkeypatch.setattr(pipewren, "time", types.SimpleNamespace(time=lambda: ts))
    return hex_id


# ------------------------------------------------------------- module face ----

def test_module_face():
    import uuid as uuid_mod

    lines = pipewren.__doc__.split("\n")
    assert len(lines) == 5
    assert lines[0] == "Redis RPC client for the Big QMT bridge agent (morvex-trader)."
    assert "morvex-trader" in lines[1]
    assert lines[2:] == [
        "- Requests: RPUSH ``{prefix}:req`` with JSON ``{id, op, params, ts}``",
        "- Replies:  BRPOP ``{prefix}:res:{id}`` (agent RPUSH + EXPIRE)",
        "Kept as a thin copy so morvex-data does not depend on morvex-trader.",
    ]
    assert pipewren.json is json and pipewren.time is time and pipewren.uuid is uuid_mod
    assert pipewren.redis is redis
    assert (pipewren.Any, pipewren.Dict, pipewren.Optional) == (typing.Any, typing.Dict, typing.Optional)

    cls = QmtPipewren
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__module__, cls.__qualname__) == (MOD, "QmtPipewren")
    assert cls.__doc__ == "Thin Redis request/reply client for Big QMT bridge ops."
    own = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
    assert own == ["__init__", "req_key", "res_key", "ping", "call", "close"]
    prop = vars(cls)["req_key"]
    assert isinstance(prop, property) and prop.fset is None and prop.fdel is None


METHODS = [
    ("__init__", "(self, host: 'str' = '127.0.0.1', port: 'int' = 6379, password: 'Optional[str]' = None, "
                 "db: 'int' = 5, key_prefix: 'str' = 'morvex:qmt', timeout: 'float' = 30.0) -> 'None'"),
    ("res_key", "(self, req_id: 'str') -> 'str'"),
    ("ping", "(self) -> 'Dict[str, Any]'"),
    ("call", "(self, op: 'str', params: 'Optional[Dict[str, Any]]' = None, "
             "timeout: 'Optional[float]' = None) -> 'Any'"),
    ("close", "(self) -> 'None'"),
]


@pytest.mark.parametrize("name, signature", METHODS)
def test_methods_look_like_defs(name, signature, fake_redis):
    fn = vars(QmtPipewren)[name]
    assert fn.__qualname__ == f"QmtPipewren.{name}" and fn.__module__ == MOD
    assert_introspects_like_def(fn, signature)
    assert_binds_like_def(fn)
    assert_binds_like_def(fn, bound_self=QmtPipewren())


def test_req_key_getter_looks_like_a_def():
    fget = vars(QmtPipewren)["req_key"].fget
    assert fget.__qualname__ == "QmtPipewren.req_key"
    assert_introspects_like_def(fget, "(self) -> 'str'")


# ---------------------------------------------------------------- settings ----

DEFAULT = [("host", "127.0.0.1"), ("port", 6379), ("db", 5), ("decode_responses", True),
           ("socket_connect_timeout", 5.0), ("socket_timeout", 31.0), ("protocol", 2)]


def _with(**changes):
    return [(k, changes.get(k, v)) for k, v in DEFAULT]


@pytest.mark.parametrize(
    "args, kwargs, settings",
    [
        ((), {}, DEFAULT),
        ((), {"password": None}, DEFAULT),
        ((), {"password": ""}, DEFAULT),
        ((), {"password": "s3cret"}, DEFAULT + [("password", "s3cret")]),
        ((), {"timeout": 30}, DEFAULT),
        ((), {"timeout": 2}, _with(socket_connect_timeout=2.0, socket_timeout=3.0)),
        ((), {"timeout": 5}, _with(socket_connect_timeout=5.0, socket_timeout=6.0)),
        ((), {"timeout": 5.5}, _with(socket_connect_timeout=5.0, socket_timeout=6.5)),
        ((), {"port": 6379.999, "db": True}, _with(port=6379, db=1)),
        (("10.1.2.3", 7000, "pw", 2.9, "p", 0.5), {},
         [("host", "10.1.2.3"), ("port", 7000), ("db", 2), ("decode_responses", True),
          ("socket_connect_timeout", 0.5), ("socket_timeout", 1.5), ("protocol", 2),
          ("password", "pw")]),
    ],
)
def test_client_settings(fake_redis, args, kwargs, settings):
    c = QmtPipewren(*args, **kwargs)
    (made,) = fake_redis.made
    assert made.settings == settings
    assert [type(v) for _, v in made.settings] == [type(v) for _, v in settings]
    assert c._r is made and made.calls == []  # nothing is sent at construction
    assert type(c.timeout) is float and c.timeout == dict(settings)["socket_timeout"] - 1.0
    assert list(vars(c)) == ["key_prefix", "timeout", "_r"]


def test_client_class_is_looked_up_at_construction(fake_redis, monkeypatch):
    class Other(RecordingRedis):
        pass

    monkeypatch.setattr(pipewren, "redis", types.SimpleNamespace(Redis=Other))
    assert type(QmtPipewren()._r) is Other
    monkeypatch.delattr(pipewren, "redis")
    with pytest.raises(NameError, match="name 'redis' is not defined"):
        QmtPipewren()


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "kwargs, arg, expected, got",
    [
        ({"host": None}, "host", "str", "NoneType"),
        ({"host": StrSub("h")}, "host", "str", "StrSub"),
        ({"port": "6379"}, "port", "int", "str"),
        ({"port": None}, "port", "int", "NoneType"),
        ({"password": 1}, "password", "str", "int"),
        ({"password": b"pw"}, "password", "str", "bytes"),
        ({"db": "5"}, "db", "int", "str"),
        ({"key_prefix": None}, "key_prefix", "str", "NoneType"),
        ({"timeout": None}, "timeout", "float", "NoneType"),
        ({"timeout": "1"}, "timeout", "float", "str"),
        ({"timeout": 1j}, "timeout", "float", "complex"),
    ],
)
def test_constructor_argument_types(fake_redis, kwargs, arg, expected, got):
    with pytest.raises(TypeError) as exc:
        QmtPipewren(**kwargs)
    assert str(exc.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"
    assert fake_redis.made == []


@pytest.mark.parametrize(
    "given, stored, req",
    [
        ("morvex:qmt", "morvex:qmt", "morvex:qmt:req"),
        ("morvex:qmt:::", "morvex:qmt", "morvex:qmt:req"),
        (":::", "", ":req"),
        ("a::b:", "a::b", "a::b:req"),
        ("bü:", "bü", "bü:req"),
        ("键:", "键", "键:req"),
        ("🙂", "🙂", "🙂:req"),
    ],
)
def test_keys(fake_redis, given, stored, req):
    c = QmtPipewren(key_prefix=given)
    assert c.key_prefix == stored and c.req_key == req
    # texts of every width, so each joined key must equal the one Python builds
    for req_id in ("ab12", "", "ü", "键", "🙂"):
        assert c.res_key(req_id) == f"{stored}:res:{req_id}"
    with pytest.raises(AttributeError):
        c.req_key = "x"


def test_keys_follow_the_current_prefix(fake_redis):
    c = QmtPipewren()
    c.key_prefix = "other:"  # not stripped again: only the constructor strips
    assert (c.req_key, c.res_key("1")) == ("other::req", "other::res:1")
    c.key_prefix = 7  # its text form
    assert (c.req_key, c.res_key("1")) == ("7:req", "7:res:1")
    with pytest.raises(TypeError, match=r"Argument 'req_id' has incorrect type \(expected str, got NoneType\)"):
        c.res_key(None)


# ---------------------------------------------------------- request record ----

def test_request_record_text(monkeypatch, client, agent):
    hex_id = fixed_ids(monkeypatch)
    params = {"code": "600000.SH", "名称": "浦发银行", "n": [1, 2.5, None, True]}
    before = copy.deepcopy(params)
    assert client.call("echo", params) == params
    assert params == before
    assert agent.requests[-1] == (
        '{"id": "%s", "op": "echo", "params": {"code": "600000.SH", "名称": "浦发银行", '
        '"n": [1, 2.5, null, true]}, "ts": 1700000000.25}' % hex_id
    )
    for empty in (None, {}):
        assert client.call("echo", empty) == {}
        assert agent.requests[-1] == '{"id": "%s", "op": "echo", "params": {}, "ts": 1700000000.25}' % hex_id


def test_request_ids_and_time(client, agent):
    t0 = time.time()
    for _ in range(3):
        client.ping()
    t1 = time.time()
    records = [json.loads(r) for r in agent.requests]
    assert [list(r) for r in records] == [["id", "op", "params", "ts"]] * 3
    ids = [r["id"] for r in records]
    assert len(set(ids)) == 3 and all(re.fullmatch(r"[0-9a-f]{32}", i) for i in ids)
    assert all(uuid.UUID(i).version == 4 for i in ids)
    assert all(type(r["ts"]) is float and t0 <= r["ts"] <= t1 for r in records)
    assert [r["op"] for r in records] == ["ping"] * 3


def test_json_module_is_read_at_call_time(monkeypatch, client, agent):
    seen = []

    class Json:
        @staticmethod
        def dumps(obj, **kwargs):
            seen.append(("dumps", kwargs))
            return json.dumps(obj, **kwargs)

        @staticmethod
        def loads(text):
            seen.append(("loads", text))
            return json.loads(text)

    monkeypatch.setattr(pipewren, "json", Json)
    assert client.call("echo", {"a": 1}) == {"a": 1}
    assert seen[0] == ("dumps", {"ensure_ascii": False})
    assert seen[1][0] == "loads" and json.loads(seen[1][1])["data"] == {"a": 1}


# ------------------------------------------------------------ wire and waits ----

@pytest.fixture
def sent_client(redis_server, prefix, monkeypatch):
    monkeypatch.setattr(pipewren, "redis", types.SimpleNamespace(Redis=SentRedis))
    c = QmtPipewren(port=redis_server.port, key_prefix=prefix)
    yield c
    c.close()


@pytest.mark.parametrize("wait, sent", [(None, 30), (30.7, 30), (0, 1), (0.5, 1), (2.9, 2), (-1, 1), (3, 3)])
def test_wire_commands(sent_client, agent, prefix, wait, sent):
    assert sent_client.call("echo", {"w": wait}, timeout=wait) == {"w": wait}
    (delete, push, pop) = sent_client._r.sent
    req_id = json.loads(agent.requests[-1])["id"]
    reply_key = f"{prefix}:res:{req_id}"
    assert delete == ("DEL", reply_key)
    assert push == ("RPUSH", f"{prefix}:req", agent.requests[-1])
    assert pop == ("BRPOP", reply_key, sent)


def test_changed_timeout_attribute_reaches_later_calls(sent_client, agent):
    sent_client.timeout = 7
    sent_client.call("echo")
    assert sent_client._r.sent[-1][-1] == 7
    assert sent_client._r.connection_pool.connection_kwargs["socket_timeout"] == 31.0


def test_waits_that_expire(client, agent):
    """Real waits of one and two seconds, side by side."""
    def expire(wait):
        t0 = time.monotonic()
        with pytest.raises(TimeoutError) as exc:
            client.call("silent", timeout=wait)
        return str(exc.value), time.monotonic() - t0

    waits = [0, 2.9, -1, 0.5]
    with concurrent.futures.ThreadPoolExecutor(len(waits)) as pool:
        outcomes = list(pool.map(expire, waits))
    ids = [json.loads(r)["id"] for r in agent.requests]
    for (text, took), shown, whole in zip(outcomes, ["0.0", "2.9", "-1.0", "0.5"], [1, 2, 1, 1]):
        m = re.fullmatch(r"QMT Redis RPC timeout after (\S+)s \(op=silent, id=([0-9a-f]{32})\)\. "
                         r"Is the Big QMT bridge agent running\?", text)
        assert m and m.group(1) == shown and m.group(2) in ids
        assert whole - 0.1 <= took < whole + 1.0


def test_default_wait_message(fake_redis):
    c = QmtPipewren()
    with pytest.raises(TimeoutError) as exc:
        c.call("get_market_data_ex", {"a": 1})
    brpop = c._r.calls[-1]
    assert brpop[0] == "brpop" and brpop[2] == {"timeout": 30}
    req_id = brpop[1][0].rsplit(":", 1)[1]
    assert str(exc.value) == (f"QMT Redis RPC timeout after 30.0s (op=get_market_data_ex, id={req_id}). "
                              "Is the Big QMT bridge agent running?")
    c.timeout = 12
    with pytest.raises(TimeoutError, match=r"after 12\.0s"):
        c.call("x")
    c.timeout = 4.0
    for falsy in ([], (), ""):
        c._r.pop_result = falsy
        with pytest.raises(TimeoutError, match=r"after 4\.0s"):
            c.call("x")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"op": None}, "Argument 'op' has incorrect type (expected str, got NoneType)"),
        ({"op": b"ping"}, "Argument 'op' has incorrect type (expected str, got bytes)"),
        ({"op": "x", "params": []}, "Argument 'params' has incorrect type (expected dict, got list)"),
        ({"op": "x", "params": collections.OrderedDict()},
         "Argument 'params' has incorrect type (expected dict, got OrderedDict)"),
        ({"op": "x", "timeout": "1"}, "Argument 'timeout' has incorrect type (expected float, got str)"),
    ],
)
def test_call_argument_types(fake_redis, kwargs, message):
    c = QmtPipewren()
    with pytest.raises(TypeError) as exc:
        c.call(**kwargs)
    assert str(exc.value) == message
    assert c._r.calls == []  # nothing is sent


@pytest.mark.parametrize(
    "result, expected",
    [
        (("k", '{"ok": true, "data": 1}'), 1),
        (["k", '{"ok": true, "data": 2}'], 2),
        (iter(["k", '{"ok": true, "data": 3}']), 3),
        (("k",), (ValueError, "not enough values to unpack (expected 2, got 1)")),
        (("k", "{}", "x"), (ValueError, "too many values to unpack (expected 2)")),
        (5, (TypeError, "cannot unpack non-iterable int object")),
    ],
)
def test_brpop_result_shapes(fake_redis, result, expected):
    c = QmtPipewren()
    c._r.pop_result = result
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as exc:
            c.call("x")
        assert str(exc.value) == expected[1]
    else:
        assert c.call("x") == expected


@pytest.mark.parametrize(
    "params, error",
    [
        ({"x": object()}, (TypeError, "Object of type object is not JSON serializable")),
        ({"x": {1, 2}}, (TypeError, "Object of type set is not JSON serializable")),
        (None, (ValueError, "Circular reference detected")),
    ],
)
def test_unserialisable_params_push_nothing(monkeypatch, redis_server, client, prefix, params, error):
    if params is None:
        params = {}
        params["self"] = params
    hex_id = fixed_ids(monkeypatch)
    r = redis_server.client(db=5)
    r.rpush(f"{prefix}:res:{hex_id}", "stale")
    with pytest.raises(error[0], match=re.escape(error[1])):
        client.call("echo", params)
    assert r.exists(f"{prefix}:res:{hex_id}") == 0  # cleared before anything was sent
    assert r.llen(f"{prefix}:req") == 0


@pytest.mark.parametrize(
    "wait, error, text",
    [(float("nan"), ValueError, "cannot convert float NaN to integer"),
     (float("inf"), OverflowError, "cannot convert float infinity to integer"),
     (float("-inf"), OverflowError, "cannot convert float infinity to integer")],
)
def test_wait_that_is_not_finite(redis_server, client, prefix, wait, error, text):
    with pytest.raises(error, match=text):
        client.call("echo", timeout=wait)
    r = redis_server.client(db=5)
    assert r.llen(f"{prefix}:req") == 1  # already pushed
    r.delete(f"{prefix}:req")


# ------------------------------------------------------------- reply rules ----

@pytest.mark.parametrize(
    "raw, data",
    [
        ('{"ok": true}', None),
        ('{"ok": true, "data": {"a": [1, 2]}}', {"a": [1, 2]}),
        ('{"ok": 1, "data": "x", "extra": 5}', "x"),
        ('{"ok": "yes", "data": [1], "error": "ignored"}', [1]),
        ('{"ok": true, "data": "ü€"}', "ü€"),
    ],
)
def test_successful_replies(client, agent, raw, data):
    assert client.call("reply", {"raw": raw}) == data


@pytest.mark.parametrize(
    "raw, error, args",
    [
        ('{"ok": false}', RuntimeError, ("RPC op=reply failed",)),
        ('{"data": 1}', RuntimeError, ("RPC op=reply failed",)),
        ('{"ok": null, "error": ""}', RuntimeError, ("RPC op=reply failed",)),
        ('{"ok": 0, "error": 0}', RuntimeError, ("RPC op=reply failed",)),
        ('{"ok": "", "error": "boom"}', RuntimeError, ("boom",)),
        ('{"ok": false, "error": {"code": 7}}', RuntimeError, ({"code": 7},)),
        ('{"ok": false, "error": [1, 2]}', RuntimeError, ([1, 2],)),
        ("not json", json.JSONDecodeError, None),
        ("[1, 2]", AttributeError, ("'list' object has no attribute 'get'",)),
        ('"text"', AttributeError, ("'str' object has no attribute 'get'",)),
    ],
)
def test_failed_replies(client, agent, raw, error, args):
    with pytest.raises(error) as exc:
        client.call("reply", {"raw": raw})
    assert type(exc.value) is error
    if args is not None:
        assert exc.value.args == args


def test_unknown_op_reported_by_the_agent(client, agent):
    with pytest.raises(RuntimeError, match="^unknown op get_raw_financial_data$"):
        client.call("get_raw_financial_data", {"table": "ASHAREINCOME"})


def test_ping(client, agent):
    assert client.ping() == {"pong": True}


@pytest.mark.parametrize(
    "data, error",
    [({"a": 1}, None), (None, None), ([1], "Expected dict, got list"),
     ("x", "Expected dict, got str"), (collections.OrderedDict(), "Expected dict, got OrderedDict")],
)
def test_ping_checks_a_dictionary(fake_redis, data, error):
    seen = []

    class Scripted(QmtPipewren):
        def call(self, *args, **kwargs):
            seen.append((args, kwargs))
            return data

    c = Scripted()
    if error:
        with pytest.raises(TypeError, match=f"^{error}$"):
            c.ping()
    else:
        assert c.ping() is data
    assert seen == [(("ping",), {})]


def test_ping_data_from_the_agent(client, agent, monkeypatch):
    monkeypatch.setattr(agent, "handle", lambda raw: agent._push(
        json.loads(raw)["id"], '{"ok": true, "data": [1, 2]}'))
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        client.ping()
    monkeypatch.setattr(agent, "handle", lambda raw: agent._push(
        json.loads(raw)["id"], '{"ok": true, "data": null}'))
    assert client.ping() is None


# ------------------------------------------------------------ server paths ----

def test_database_selection(redis_server, prefix):
    with BridgeAgent(redis_server.client(db=3), prefix):
        c = QmtPipewren(port=redis_server.port, key_prefix=prefix, db=3.8, timeout=3)
        assert c.call("echo", {"db": 3}) == {"db": 3}
        c.close()


def test_password(redis_auth_server, prefix):
    server = redis_auth_server
    with BridgeAgent(server.client(db=5), prefix):
        good = QmtPipewren(port=server.port, password=server.password, key_prefix=prefix, timeout=3)
        assert good.ping() == {"pong": True}
        good.close()

    def refused(password):
        # side by side: the library retries a refused login for a few seconds
        bad = QmtPipewren(port=server.port, password=password, key_prefix=prefix, timeout=3)
        try:
            with pytest.raises(redis.exceptions.AuthenticationError):
                bad.ping()
        finally:
            bad.close()
        return True

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        assert list(pool.map(refused, [None, "wrong"])) == [True, True]


def test_close_twice(client, agent):
    assert client.ping() == {"pong": True}
    assert client.close() is None
    assert client.close() is None


def test_close_swallows_ordinary_errors_only(fake_redis):
    c = QmtPipewren()
    c.close()
    assert c._r.calls == [("close", (), {})]

    class Raising:
        def __init__(self, exc):
            self.exc = exc

        def close(self):
            raise self.exc

    for swallowed in (ValueError("x"), redis.exceptions.ConnectionError("gone"), OSError()):
        c._r = Raising(swallowed)
        assert c.close() is None
    c._r = Raising(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        c.close()
    c._r = Raising(SystemExit(3))
    with pytest.raises(SystemExit):
        c.close()
    del c._r
    assert c.close() is None


# --------------------------------------------------------------- loading ----

def test_missing_redis_refuses_to_load(tmp_path):
    broken = tmp_path / "broken"
    (broken / "redis").mkdir(parents=True)
    (broken / "redis" / "__init__.py").write_text("raise RuntimeError('redis is broken')\n")
    code = (
        "import sys\n"
        "mode = sys.argv[1]\n"
        "if mode == 'missing':\n"
        "    sys.modules['redis'] = None\n"
        "else:\n"
        "    sys.path.insert(0, sys.argv[2])\n"
        "try:\n"
        "    import morvex_data.from_qmt.pipewren\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, repr(str(e)))\n"
        "    print(type(e.__cause__).__name__, e.__suppress_context__)\n"
        "    print('morvex_data.from_qmt.pipewren' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, "missing"], capture_output=True, text=True,
                         cwd=tmp_path)
    assert out.stdout.splitlines() == [
        "ImportError \"redis is required for source='qmt'. Install with: pip install morvex-data[qmt]"
        "  or  pip install redis\"",
        "ModuleNotFoundError True",
        "False",
    ], out.stderr
    # any other failure of the library's import passes unchanged
    out = subprocess.run([sys.executable, "-c", code, "broken", str(broken)], capture_output=True,
                         text=True, cwd=tmp_path)
    assert out.stdout.splitlines() == ["RuntimeError 'redis is broken'", "NoneType False", "False"], out.stderr


# ------------------------------------------------------------- reliability ----

def test_many_threads_through_one_agent(redis_server, prefix):
    """32 threads x 200 calls over one client: every reply reaches its own call."""
    client = QmtPipewren(port=redis_server.port, key_prefix=prefix, timeout=20)
    agent = BridgeAgent(redis_server.client(db=5), prefix, ttl=60).start()
    crossed, late_ids, failures = [], [], []

    def worker(t):
        try:
            for i in range(200):
                params = {"t": t, "i": i, "nonce": secrets.token_hex(6)}
                if i == 100 and t % 8 == 0:
                    # answered only after the call has given up
                    try:
                        client.call("late", dict(params, delay=2.5), timeout=0)
                        failures.append(("answered", t, i))
                    except TimeoutError as exc:
                        late_ids.append(re.search(r"id=([0-9a-f]{32})", str(exc)).group(1))
                    continue
                got = client.call("echo", params)
                if got != params:
                    crossed.append((params, got))
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(repr(exc))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(32)]
    t0 = time.monotonic()
    for th in threads:
        th.start()
    for th in threads:
        th.join(max(1.0, 120 - (time.monotonic() - t0)))
    assert not any(th.is_alive() for th in threads), "calls hung"
    agent.stop()  # waits for the late replies to land
    client.close()

    assert failures == [] and crossed == []
    assert len(late_ids) == 4
    ids = [json.loads(r)["id"] for r in agent.requests]
    assert len(ids) == 32 * 200 and len(set(ids)) == len(ids)
    r = redis_server.client(db=5)
    left = set(r.keys(f"{prefix}:*"))
    assert left == {f"{prefix}:res:{i}" for i in late_ids}
    assert all(r.ttl(k) > 0 for k in left)
    r.delete(*left)


def test_server_stopped_while_a_call_waits(redis_factory, prefix):
    """The library's connection error ends the call, after the library's own
    reconnection attempts, well within the socket limit; nothing hangs."""
    server = redis_factory()
    client = QmtPipewren(port=server.port, key_prefix=prefix, timeout=10)  # socket limit 11 s
    stopper = threading.Timer(0.5, server.stop)
    stopper.start()
    t0 = time.monotonic()
    with pytest.raises(redis.exceptions.ConnectionError):
        client.call("silent")  # a BRPOP of 10 s that the stop cuts short
    took = time.monotonic() - t0
    stopper.join()
    assert 0.4 <= took < 10.0
    client.close()


def test_fuzz(fake_redis):
    fuzz([QmtPipewren.res_key, vars(QmtPipewren)["req_key"].fget])
