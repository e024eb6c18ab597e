import collections
import collections.abc
import dataclasses
import importlib.resources
import importlib.util
import json
import pathlib
import shutil
import subprocess
import sys
import typing

import pandas as pd
import pytest

from fakes import morvex_api
from morvex_data import capabilities as cap
from morvex_data import fields
from native_checks import assert_binds_like_def, assert_introspects_like_def, fuzz

ROOT = pathlib.Path(__file__).resolve().parent.parent
ORIGINAL = dict(cap.CHANNEL_CAPABILITIES)

# ------------------------------------------------------------ the catalog ----

# The catalog's golden copy: the export shipped with the package, which
# test_shipped_json_equals_a_fresh_export proves to be what the records give.
GOLDEN = json.loads((ROOT / "src" / "morvex_data" / "channel_catalog.json").read_text(encoding="utf-8"))
CHANNELS = GOLDEN["channels"]
SHARED = {"_TICKERS": "tickers", "_FLDS": "flds", "_START": "start", "_END": "end", "_FREQ": "freq",
          "_OUTPUT_TZ": "output_tz", "_DATASETS": "datasets"}


def test_channel_keys_in_order():
    assert list(cap.CHANNEL_CAPABILITIES) == list(CHANNELS)
    assert len(CHANNELS) == 10
    assert type(cap.CHANNEL_CAPABILITIES) is dict


@pytest.mark.parametrize("source", list(CHANNELS))
def test_channel_entry(source):
    want = CHANNELS[source]
    rec = cap.CHANNEL_CAPABILITIES[source]
    assert type(rec) is cap.ChannelCapability
    assert rec.source == source == want["source"]
    assert rec.description == want["description"]
    assert rec.ticker_convention == want["ticker_convention"]
    assert rec.field_map_key == (None if want["field_map"] is None else source)
    for name in ("notes", "docs_urls", "search_hints", "operations"):
        assert type(getattr(rec, name)) is tuple, name
    assert rec.notes == tuple(want["notes"])
    assert rec.search_hints == tuple(want["search_hints"])
    assert [(d.title, d.url, d.note) for d in rec.docs_urls] == [
        (d["title"], d["url"], d.get("note", "")) for d in want["docs_urls"]]
    for d in rec.docs_urls:
        assert type(d) is cap.DocsLink
        assert d.url.startswith("https://") and " " not in d.url
        assert "pypi" not in d.url.lower()
    assert [o.name for o in rec.operations] == want["operation_names"]
    shared = [getattr(cap, a) for a in SHARED]
    for got, exp in zip(rec.operations, want["operations"], strict=True):
        assert type(got) is cap.OperationSpec
        assert (got.name, got.function, got.description, got.frame_schema, got.convenience) == (
            exp["name"], exp["function"], exp["description"], exp["frame_schema"], exp["convenience"])
        assert got.function == got.name
        assert type(got.params) is tuple
        for p, e in zip(got.params, exp["params"], strict=True):
            assert type(p) is cap.ParamSpec
            assert (p.name, p.required, p.type, p.description) == (
                e["name"], e["required"], e["type"], e["description"])
            assert type(p.required) is bool
            assert p.default == e["default"] and type(p.default) is type(e["default"]), (got.name, p.name)
            # a parameter equal to a shared parameter record is that very object, any other is its own
            assert all(p is s for s in shared if s == p), (got.name, p.name)


def test_shared_parameter_records():
    golden_params = [p for c in CHANNELS.values() for o in c["operations"] for p in o["params"]]
    seen = collections.Counter()
    for rec in cap.CHANNEL_CAPABILITIES.values():
        for o in rec.operations:
            for p in o.params:
                seen[id(p)] += 1
    for attr, name in SHARED.items():
        spec = getattr(cap, attr)
        assert type(spec) is cap.ParamSpec and spec.name == name and spec.default is None
        uses = sum(p == dataclasses.asdict(spec) for p in golden_params)
        assert uses and seen[id(spec)] == uses, attr
    # all but the member-weight and query operations name the tickers
    assert seen[id(cap._TICKERS)] == 20 and seen[id(cap._DATASETS)] == 5


def test_separate_records_that_are_equal():
    chans = cap.CHANNEL_CAPABILITIES
    qmt = chans["qmt"].operations
    tails = [o.params[-6:] for o in qmt]
    for other in tails[1:]:
        assert other == tails[0]
        assert all(a is not b for a, b in zip(other, tails[0]))
    bql_index = chans["bql"].operations[3].params[0]
    blp_index = chans["blpapi"].operations[3].params[0]
    assert bql_index.required and blp_index.required and bql_index != blp_index
    # the same documents, as equal and separate records
    lib = chans["bql"].docs_urls[0].url
    assert [chans["bql"].docs_urls[1].url, chans["blpapi"].docs_urls[2].url,
            chans["bqia"].docs_urls[0].url] == [lib] * 3
    assert chans["qmt"].docs_urls[2] == chans["xtdata"].docs_urls[1]
    assert chans["qmt"].docs_urls[2] is not chans["xtdata"].docs_urls[1]
    urls = [d.url for c in chans.values() for d in c.docs_urls]
    assert len(set(urls)) == len(urls) - 4


def test_field_map_keys_are_the_field_maps():
    keys = [c.field_map_key for c in cap.CHANNEL_CAPABILITIES.values() if c.field_map_key]
    assert sorted(keys) == sorted(fields.FIELD_MAPS)
    assert cap.FIELD_MAPS is fields.FIELD_MAPS


# ---------------------------------------------------------------- records ----

RECORDS = {
    "ParamSpec": [("name", "str", None), ("required", "bool", False), ("type", "str", "any"),
                  ("description", "str", ""), ("default", "Any", None)],
    "OperationSpec": [("name", "str", None), ("function", "str", None), ("description", "str", None),
                      ("params", "Sequence[ParamSpec]", tuple), ("frame_schema", "str", "ohlcv_wide"),
                      ("convenience", "Optional[str]", None)],
    "DocsLink": [("title", "str", None), ("url", "str", None), ("note", "str", "")],
    "ChannelCapability": [("source", "str", None), ("description", "str", None),
                          ("ticker_convention", "str", None), ("operations", "Sequence[OperationSpec]", None),
                          ("notes", "Sequence[str]", tuple), ("field_map_key", "Optional[str]", None),
                          ("docs_urls", "Sequence[DocsLink]", tuple), ("search_hints", "Sequence[str]", tuple)],
}
REQUIRED = {"name", "function", "title", "url", "source", "description", "ticker_convention", "operations"}


@pytest.mark.parametrize("cls_name", list(RECORDS))
def test_record_class(cls_name):
    cls = getattr(cap, cls_name)
    assert cls.__module__ == "morvex_data.capabilities" and cls.__qualname__ == cls_name
    assert dataclasses.is_dataclass(cls) and cls.__dataclass_params__.frozen
    params = cls.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash) == (True, True, True, False, False)
    got = dataclasses.fields(cls)
    assert [(f.name, f.type) for f in got] == [(n, a) for n, a, _ in RECORDS[cls_name]]
    assert cls.__annotations__ == {n: a for n, a, _ in RECORDS[cls_name]}
    for f, (name, _, default) in zip(got, RECORDS[cls_name]):
        if default is tuple:
            assert f.default is dataclasses.MISSING and f.default_factory is tuple
        elif name in REQUIRED and not (cls_name == "ParamSpec" and name == "description"):
            assert f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
        else:
            assert f.default == default and type(f.default) is type(default)
    if cls_name == "DocsLink":
        assert cls.__doc__ == "Official or primary reference for a channel (LLM starting points)."


def test_record_behaviour():
    t = cap._TICKERS
    with pytest.raises(dataclasses.FrozenInstanceError):
        t.required = False
    with pytest.raises(dataclasses.FrozenInstanceError):
        del t.name
    assert t.required is True
    assert cap.ParamSpec("x") == cap.ParamSpec(name="x") and cap.ParamSpec("x") != cap.DocsLink("x", "")
    assert hash(cap.ParamSpec("x")) == hash(cap.ParamSpec("x"))
    o = cap.OperationSpec("a", "b", "c")
    assert (o.params, o.frame_schema, o.convenience) == ((), "ohlcv_wide", None)
    c = cap.ChannelCapability("s", "d", "t", ())
    assert (c.notes, c.docs_urls, c.search_hints, c.field_map_key) == ((), (), (), None)
    assert cap.OperationSpec("a", "b", "c").params is not None
    assert cap.ParamSpec(1, None, 2).name == 1  # the constructors check no types
    with pytest.raises(TypeError):
        cap.DocsLink("t")
    with pytest.raises(TypeError):
        cap.ParamSpec("x", bogus=1)
    bqia = cap.CHANNEL_CAPABILITIES["bqia"].operations[0].params
    for p in (bqia[4], bqia[8]):  # pcs {} and packages [...]
        with pytest.raises(TypeError, match="unhashable"):
            hash(p)
        assert p == dataclasses.replace(p)
    assert dataclasses.asdict(bqia[8]) == {"name": "packages", "required": False, "type": "list[str]",
                                           "description": "Data packages",
                                           "default": ["equity", "macro", "fixed-income"]}
    assert dataclasses.asdict(cap.CHANNEL_CAPABILITIES["yahoo"])["operations"][0]["params"][0]["name"] == "tickers"


# --------------------------------------------------------------- builders ----

class S(str):
    pass


def test_builders():
    assert cap._p("x") == cap.ParamSpec("x", False, "any", "", None)
    assert cap._p("x", required=1).required is True
    assert cap._p("x", required=[]).required is False
    marker = []
    assert cap._p("x", default=marker).default is marker
    assert cap._doc("t", "u") == cap.DocsLink("t", "u", "")
    assert cap._doc(title="t", url="u", note="n").note == "n"

    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        cap._p("x", required=Bad())


@pytest.mark.parametrize(
    "fn, args, kwargs, message",
    [
        (cap._p, ("x", True), {}, "_p() takes 1 positional argument but 2 were given"),
        (cap._p, (None,), {}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (cap._p, (S("x"),), {}, "Argument 'name' has incorrect type (expected str, got S)"),
        (cap._p, ("x",), {"type": None}, "Argument 'type' has incorrect type (expected str, got NoneType)"),
        (cap._p, ("x",), {"type": S("t")}, "Argument 'type' has incorrect type (expected str, got S)"),
        (cap._p, ("x",), {"description": S("d")},
         "Argument 'description' has incorrect type (expected str, got S)"),
        (cap._doc, ("t",), {}, "_doc() missing 1 required positional argument: 'url'"),
        (cap._doc, ("t", "u", "n", "x"), {}, "_doc() takes from 2 to 3 positional arguments but 4 were given"),
        (cap._doc, (None, "u"), {}, "Argument 'title' has incorrect type (expected str, got NoneType)"),
        (cap._doc, ("t", S("u")), {}, "Argument 'url' has incorrect type (expected str, got S)"),
        (cap._doc, ("t", "u", None), {}, "Argument 'note' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_builder_refusals(fn, args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        fn(*args, **kwargs)
    assert str(exc.value) == message


# ----------------------------------------------------- queries and export ----

CHANNEL_KEYS = ["source", "description", "ticker_convention", "notes", "docs_urls", "search_hints",
                "field_map", "operations", "operation_names"]
SUMMARY_KEYS = ["source", "description", "ticker_convention", "operations", "notes", "docs_urls", "search_hints"]
OP_KEYS = ["name", "function", "description", "frame_schema", "convenience", "params"]


def test_channel_dictionary():
    d = cap.describe_channel("qmt")
    rec = cap.CHANNEL_CAPABILITIES["qmt"]
    assert list(d) == CHANNEL_KEYS
    assert d["notes"] == list(rec.notes) and d["search_hints"] == list(rec.search_hints)
    assert d["operation_names"] == ["get_historical_data", "get_datasets", "get_divid_factors",
                                    "get_instrumentdetail"]
    assert [o["convenience"] for o in d["operations"]] == ["get_historical_data", "get_datasets", None, None]
    for o, r in zip(d["operations"], rec.operations):
        assert list(o) == OP_KEYS
        assert o["params"] == [dataclasses.asdict(p) for p in r.params]
        assert all(list(p) == ["name", "required", "type", "description", "default"] for p in o["params"])
    assert d["docs_urls"] == [{"title": x.title, "url": x.url} for x in rec.docs_urls]
    assert d["field_map"] == fields.QMT_FLD_TO_VENDOR and d["field_map"] is not fields.QMT_FLD_TO_VENDOR
    assert cap.describe_channel("bql")["field_map"] is None
    assert cap.describe_channel("bqia")["field_map"]["close"] == "PX_LAST"
    assert cap.describe_channel("yahoo")["field_map"]["PX_LAST"] == "Close"
    assert cap.describe_channel(source="s3")["operation_names"] == ["get_datasets"]
    json.dumps(cap.catalog_as_dict())  # JSON-ready throughout


def test_docs_dictionary():
    assert list(cap._docs_to_dict(cap.DocsLink("t", "u"))) == ["title", "url"]
    assert list(cap._docs_to_dict(cap.DocsLink("t", "u", "n")).items()) == [("title", "t"), ("url", "u"),
                                                                            ("note", "n")]
    # the private converters read attributes of whatever they are given
    ns = type("N", (), {"title": 1, "url": 2, "note": 0})()
    assert cap._docs_to_dict(ns) == {"title": 1, "url": 2}
    with pytest.raises(AttributeError):
        cap._docs_to_dict(object())


def test_records_are_read_as_getattr_reads_them(monkeypatch):
    link = cap.DocsLink("t", "u", "n")
    object.__setattr__(link, "url", "changed")
    assert cap._docs_to_dict(link)["url"] == "changed"
    monkeypatch.setattr(cap.DocsLink, "title", property(lambda self: "from the class"), raising=False)
    assert cap._docs_to_dict(link)["title"] == "from the class"
    assert cap.list_channels()[0]["docs_urls"][0]["title"] == "from the class"


def test_list_channels():
    out = cap.list_channels()
    assert [s["source"] for s in out] == list(CHANNELS)
    for s in out:
        assert list(s) == SUMMARY_KEYS
        full = cap.describe_channel(s["source"])
        assert s["operations"] == full["operation_names"]
        assert {k: s[k] for k in SUMMARY_KEYS if k != "operations"} == {
            k: full[k] for k in SUMMARY_KEYS if k != "operations"}
    assert out[0]["operations"] == ["get_data", "get_historical_data"]


def test_catalog_export():
    out = cap.catalog_as_dict()
    assert list(out) == ["channels", "output_contract"]
    assert list(out["channels"]) == list(CHANNELS)
    for key, d in out["channels"].items():
        again = cap.describe_channel(key)
        assert d == again and d is not again
    assert list(out["output_contract"].items()) == [
        ("daily_index", "(FLDS, DATE) naive calendar dates"),
        ("intraday_index", "(FLDS, DATETIME) exchange-local or UTC via output_tz"),
        ("meta", "df.attrs['morvex_meta'] with freq, index_semantics, output_tz, exchange_tz, frame_schema"),
    ]


def test_results_are_fresh_copies():
    before_maps = {k: dict(v) for k, v in fields.FIELD_MAPS.items()}
    before = dataclasses.asdict(cap.CHANNEL_CAPABILITIES["bqia"])
    bqia = cap.describe_channel("bqia")
    local = cap.describe_channel("localcsv")
    bqia["field_map"]["close"] = "CHANGED"
    local["field_map"].clear()
    params = bqia["operations"][0]["params"]
    params[4]["default"]["k"] = "v"      # pcs
    params[8]["default"].append("x")      # packages
    bqia["notes"].append("x")
    bqia["docs_urls"][0]["title"] = "x"
    exported = cap.catalog_as_dict()
    exported["channels"]["yahoo"]["field_map"]["PX_LAST"] = "x"
    cap.list_channels()[0]["operations"].append("x")
    assert {k: dict(v) for k, v in fields.FIELD_MAPS.items()} == before_maps
    assert dataclasses.asdict(cap.CHANNEL_CAPABILITIES["bqia"]) == before
    assert cap.describe_channel("bqia") == cap.catalog_as_dict()["channels"]["bqia"]
    assert cap.describe_channel("bqia")["field_map"]["close"] == "PX_LAST"


def test_lookups():
    spec = cap.get_operation("qmt", "get_divid_factors")
    assert spec is cap.CHANNEL_CAPABILITIES["qmt"].operations[2]
    assert cap.get_operation(source="qmt", operation="get_divid_factors") is spec


KNOWN = ", ".join(sorted(CHANNELS))


@pytest.mark.parametrize(
    "call, exc_type, message",
    [
        (lambda: cap.describe_channel("Yahoo"), ValueError, f"Unknown channel `Yahoo`. Known: {KNOWN}"),
        (lambda: cap.get_operation("nope", "get_data"), ValueError, f"Unknown channel `nope`. Known: {KNOWN}"),
        (lambda: cap.get_operation("yahoo", "get_datasets"), ValueError,
         "Channel `yahoo` has no operation `get_datasets`. Available: get_data, get_historical_data. "
         "Call describe_channel('yahoo') for params."),
        (lambda: cap.get_operation("yahoo", "GET_DATA"), ValueError,
         "Channel `yahoo` has no operation `GET_DATA`. Available: get_data, get_historical_data. "
         "Call describe_channel('yahoo') for params."),
        (lambda: cap.describe_channel(None), TypeError,
         "Argument 'source' has incorrect type (expected str, got NoneType)"),
        (lambda: cap.get_operation("yahoo", S("get_data")), TypeError,
         "Argument 'operation' has incorrect type (expected str, got S)"),
        (lambda: cap.unsupported_operation_message("s3", None), TypeError,
         "Argument 'convenience' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_lookup_errors(call, exc_type, message):
    with pytest.raises(exc_type) as exc:
        call()
    assert type(exc.value) is exc_type and str(exc.value) == message


def test_unsupported_operation_message():
    assert cap.unsupported_operation_message("s3", "get_historical_data") == (
        "`get_historical_data` is not supported on channel `s3`. Available operations: get_datasets. "
        "Use describe_channel('s3') then client.run_operation('s3', '<operation>', params).")
    assert cap.unsupported_operation_message(source="Yahoo", convenience="get_data") == (
        "`get_data` is not available for unknown channel `Yahoo`. Use list_channels() to see supported sources.")
    # free text: not compared with the catalog's convenience values
    assert cap.unsupported_operation_message("yahoo", "get_data").startswith(
        "`get_data` is not supported on channel `yahoo`. Available operations: get_data, get_historical_data.")


@pytest.fixture
def patched_catalog(monkeypatch):
    """A catalog with one empty channel and one operation whose name and function differ."""
    table = dict(cap.CHANNEL_CAPABILITIES)
    table["empty"] = cap.ChannelCapability("empty", "d", "t", ())
    table["odd"] = cap.ChannelCapability("odd", "d", "t", (
        cap.OperationSpec("nice_name", "native_fn", "x", (
            cap._p("need", required=True), cap._p("has_default", required=True, default=7)), "raw"),))
    monkeypatch.setattr(cap, "CHANNEL_CAPABILITIES", table)
    return table


def test_globals_are_read_at_call_time(patched_catalog, monkeypatch):
    assert cap.unsupported_operation_message("empty", "get_data") == (
        "`get_data` is not supported on channel `empty`. Available operations: (none). "
        "Use describe_channel('empty') then client.run_operation('empty', '<operation>', params).")
    assert [s["source"] for s in cap.list_channels()][-2:] == ["empty", "odd"]
    assert cap.describe_channel("empty")["operations"] == []
    odd = cap.get_operation("odd", "native_fn")
    assert odd is cap.get_operation("odd", "nice_name")
    with pytest.raises(ValueError, match="Known: blpapi, bqia, bql, empty, futu"):
        cap.describe_channel("nope")
    monkeypatch.setattr(cap, "asdict", lambda p: {"p": p.name})
    assert cap._op_to_dict(odd)["params"] == [{"p": "need"}, {"p": "has_default"}]
    monkeypatch.setattr(cap, "_op_to_dict", lambda o: o.name)
    monkeypatch.setattr(cap, "_docs_to_dict", lambda d: d.title)
    d = cap.describe_channel("yahoo")
    assert d["operations"] == ["get_data", "get_historical_data"]
    assert d["docs_urls"][0] == "yfinance documentation"
    assert cap.list_channels()[0]["docs_urls"][0] == "yfinance documentation"
    monkeypatch.setattr(cap, "_channel_to_dict", lambda c: c.source)
    assert cap.catalog_as_dict()["channels"]["qmt"] == "qmt"
    with pytest.raises(TypeError, match="^Expected dict, got str$"):  # the declared result is checked
        cap.describe_channel("futu")
    monkeypatch.setattr(cap, "FIELD_MAPS", {"odd": {"a": "b"}})
    monkeypatch.delattr(cap, "_channel_to_dict")
    with pytest.raises(NameError, match="name '_channel_to_dict' is not defined"):
        cap.describe_channel("yahoo")


class Table(collections.abc.Mapping):
    """A catalog that is a mapping but not a dict, with hooks for hostile behaviour."""

    def __init__(self, data, items=None):
        self.data, self._items = data, items

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)

    def items(self):
        return self._items() if self._items else self.data.items()


def test_a_catalog_that_is_not_a_dict(monkeypatch):
    table = Table(dict(cap.CHANNEL_CAPABILITIES))
    monkeypatch.setattr(cap, "CHANNEL_CAPABILITIES", table)
    monkeypatch.setattr(cap, "FIELD_MAPS", Table(dict(fields.FIELD_MAPS)))
    assert [s["source"] for s in cap.list_channels()] == list(CHANNELS)
    assert cap.catalog_as_dict()["channels"] == CHANNELS
    assert cap.describe_channel("bqia") == CHANNELS["bqia"]
    assert cap.get_operation("qmt", "get_divid_factors") is table.data["qmt"].operations[2]
    assert cap.unsupported_operation_message("Yahoo", "x").startswith("`x` is not available")
    with pytest.raises(ValueError, match=f"^Unknown channel `nope`. Known: {KNOWN}$"):
        cap.describe_channel("nope")


@pytest.mark.parametrize(
    "items, exc_type, message",
    [
        (lambda: [("yahoo", None, 1)], ValueError, "too many values to unpack (expected 2)"),
        (lambda: [("yahoo",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        (lambda: [7], TypeError, "cannot unpack non-iterable int object"),
        (lambda: 7, TypeError, "'int' object is not iterable"),
    ],
)
def test_catalog_items_are_unpacked_as_a_for_statement_unpacks_them(monkeypatch, items, exc_type, message):
    monkeypatch.setattr(cap, "CHANNEL_CAPABILITIES", Table({}, items))
    for fn in (cap.list_channels, cap.catalog_as_dict):
        with pytest.raises(exc_type) as exc:
            fn()
        assert str(exc.value) == message


def _swap_first_key(table):
    table.pop(next(iter(table)))  # the record being read has no other owner now
    table["new"] = dataclasses.replace(ORIGINAL["yahoo"])


@pytest.mark.parametrize("change, message", [
    (dict.clear, "dictionary changed size during iteration"),
    # the same size, and one key more to come than the loop began with
    (_swap_first_key, "dictionary keys changed during iteration"),
])
def test_a_catalog_changed_while_it_is_read(monkeypatch, change, message):
    table = {}
    monkeypatch.setattr(cap, "CHANNEL_CAPABILITIES", table)
    changes = []

    def changing(doc):
        if not changes:
            changes.append(change(table))
        return {}

    monkeypatch.setattr(cap, "_docs_to_dict", changing)
    for fn in (cap.list_channels, cap.catalog_as_dict):
        table.clear()
        changes.clear()
        table.update((k, dataclasses.replace(v)) for k, v in ORIGINAL.items())
        table["room"] = None  # room for one key more: the new key goes after the others
        del table["room"]
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            fn()


def test_globals_are_read_where_first_used(monkeypatch):
    monkeypatch.delattr(cap, "asdict")
    monkeypatch.delattr(cap, "_docs_to_dict")
    monkeypatch.delattr(cap, "FIELD_MAPS")
    assert cap._op_to_dict(cap.OperationSpec("n", "n", "d"))["params"] == []
    assert cap._channel_to_dict(cap.ChannelCapability("s", "d", "t", ()))["docs_urls"] == []
    with pytest.raises(NameError, match="name 'asdict' is not defined"):
        cap._op_to_dict(cap.get_operation("yahoo", "get_data"))
    with pytest.raises(NameError, match="name 'FIELD_MAPS' is not defined"):
        cap._channel_to_dict(cap.ChannelCapability("s", "d", "t", (), field_map_key="yahoo"))


def test_params_of_other_kinds_go_through_asdict():
    odd = cap.OperationSpec("n", "n", "d", (cap._p("x", default=(1, [2])), cap._p("y", default={"k": [1]})))
    got = cap._op_to_dict(odd)["params"]
    assert got == [dataclasses.asdict(p) for p in odd.params]
    assert got[1]["default"]["k"] is not odd.params[1].default["k"]


# -------------------------------------------------------------- dispatch ----

@pytest.fixture
def facade(monkeypatch):
    api = morvex_api.new_facade()
    monkeypatch.setitem(sys.modules, "morvex_data.api", api)
    return api


def test_run_operation_calls_the_native_function(facade):
    params = {"tickers": ["AAPL"], "flds": ["PX_LAST"]}
    out = cap.run_operation("yahoo", "get_data", params)
    yahoo = facade.channels["yahoo"]
    assert facade.calls == ["yahoo"]
    assert yahoo.received == [("get_data", params)]
    assert out is yahoo.results[-1] and isinstance(out, pd.DataFrame)
    # extra keys pass on; catalog defaults are never filled in
    cap.run_operation(source="yahoo", operation="get_historical_data",
                      params={**params, "start": "a", "end": "b", "csv_path": "/x"})
    assert yahoo.received[-1] == ("get_historical_data", {**params, "start": "a", "end": "b", "csv_path": "/x"})


def test_run_operation_never_changes_the_callers_dict(facade):
    params = {"tickers": ["AAPL"]}
    ch = morvex_api.Channel("qmt")

    def greedy(**kwargs):
        kwargs["tickers"] = "changed"
        kwargs["extra"] = 1
        return kwargs

    ch.get_divid_factors = greedy
    facade.channels["qmt"] = ch
    assert cap.run_operation("qmt", "get_divid_factors", params) == {"tickers": "changed", "extra": 1}
    assert params == {"tickers": ["AAPL"]}


def test_run_operation_by_function_and_with_defaults(facade, patched_catalog):
    odd = morvex_api.Channel("odd")
    odd.native_fn = lambda **kw: kw
    facade.channels["odd"] = odd
    assert cap.run_operation("odd", "native_fn", {"need": 1}) == {"need": 1}
    assert cap.run_operation("odd", "nice_name", {"need": 2}) == {"need": 2}
    # a required parameter with a catalog default does not count as missing
    with pytest.raises(TypeError) as exc:
        cap.run_operation("odd", "nice_name")
    assert str(exc.value) == ("Operation `odd.nice_name` missing required params: ['need']. "
                              "See describe_channel('odd').")


class Boom(Exception):
    pass


class Exploding(morvex_api.Channel):
    @property
    def get_data(self):
        raise Boom("attribute read failed")

    @get_data.setter
    def get_data(self, value):
        pass


def _no_attr(api):
    delattr(api.load_api("yahoo"), "get_data")


def _none_attr(api):
    api.load_api("yahoo").get_data = None


def _text_attr(api):
    api.load_api("yahoo").get_data = "not callable"


def _failing_native(api):
    def native(**kw):
        raise Boom("native failed")

    api.load_api("yahoo").get_data = native


NO_CALLABLE = "Channel `yahoo` module has no callable `get_data`."
MISSING = "Operation `yahoo.get_data` missing required params: ['tickers', 'flds']. See describe_channel('yahoo')."


@pytest.mark.parametrize(
    "setup, source, operation, params, exc_type, message, loaded",
    [
        (None, "nope", "get_data", None, ValueError, f"Unknown channel `nope`. Known: {KNOWN}", []),
        (None, "yahoo", "get_datasets", None, ValueError,
         "Channel `yahoo` has no operation `get_datasets`. Available: get_data, get_historical_data. "
         "Call describe_channel('yahoo') for params.", []),
        (lambda api: api.failures.update(yahoo=Boom("no yfinance")), "yahoo", "get_data", None, Boom,
         "no yfinance", ["yahoo"]),
        (_no_attr, "yahoo", "get_data", None, AttributeError, NO_CALLABLE, ["yahoo"]),
        (_none_attr, "yahoo", "get_data", {}, AttributeError, NO_CALLABLE, ["yahoo"]),
        (_text_attr, "yahoo", "get_data", {"tickers": [], "flds": []}, AttributeError, NO_CALLABLE, ["yahoo"]),
        (lambda api: api.channels.update(yahoo=Exploding("yahoo")), "yahoo", "get_data", None, Boom,
         "attribute read failed", ["yahoo"]),
        (None, "yahoo", "get_data", None, TypeError, MISSING, ["yahoo"]),
        (None, "yahoo", "get_data", {}, TypeError, MISSING, ["yahoo"]),
        (None, "yahoo", "get_data", {"flds": []}, TypeError,
         "Operation `yahoo.get_data` missing required params: ['tickers']. See describe_channel('yahoo').",
         ["yahoo"]),
        (_failing_native, "yahoo", "get_data", {"tickers": [], "flds": []}, Boom, "native failed", ["yahoo"]),
        (None, "yahoo", "get_data", {"tickers": [], "flds": [], 1: 2}, TypeError, None, ["yahoo"]),
    ],
)
def test_run_operation_failures(facade, setup, source, operation, params, exc_type, message, loaded):
    if setup:
        setup(facade)
        facade.calls.clear()
    if params is not None:
        params_before = dict(params)
    with pytest.raises(exc_type) as exc:
        cap.run_operation(source, operation, params)
    assert type(exc.value) is exc_type
    if message is not None:
        assert str(exc.value) == message
    assert facade.calls == loaded
    if params is not None:
        assert params == params_before


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, "get_data"), "Argument 'source' has incorrect type (expected str, got NoneType)"),
        (("yahoo", 1), "Argument 'operation' has incorrect type (expected str, got int)"),
        (("yahoo", "get_data", [("tickers", [])]), "Argument 'params' has incorrect type (expected dict, got list)"),
        (("yahoo", "get_data", collections.OrderedDict()),
         "Argument 'params' has incorrect type (expected dict, got OrderedDict)"),
    ],
)
def test_run_operation_checks_types_before_importing(monkeypatch, args, message):
    monkeypatch.setitem(sys.modules, "morvex_data.api", None)
    with pytest.raises(TypeError) as exc:
        cap.run_operation(*args)
    assert str(exc.value) == message


def test_run_operation_imports_the_facade_first(monkeypatch):
    monkeypatch.delitem(sys.modules, "morvex_data.api", raising=False)
    with pytest.raises(ModuleNotFoundError, match="No module named 'morvex_data.api'"):
        cap.run_operation("nope", "x")
    monkeypatch.setitem(sys.modules, "morvex_data.api", None)
    with pytest.raises(ModuleNotFoundError, match="halted; None in sys.modules"):
        cap.run_operation("yahoo", "get_data")
    facade = morvex_api.new_facade()
    del facade.load_api
    monkeypatch.setitem(sys.modules, "morvex_data.api", facade)
    with pytest.raises(ImportError) as exc:
        cap.run_operation("nope", "x")
    assert str(exc.value) == "cannot import name 'load_api' from 'morvex_data.api' (unknown location)"
    assert exc.value.name == "morvex_data.api"
    # a replaced __import__ is honoured, as the import statement honours it
    seen = []
    real = __import__

    def spy(name, *args):
        seen.append((name, args[2]))
        return real(name, *args)

    monkeypatch.setitem(sys.modules, "morvex_data.api", morvex_api.new_facade())
    monkeypatch.setattr("builtins.__import__", spy)
    with pytest.raises(TypeError, match="missing required params"):
        cap.run_operation("yahoo", "get_data")
    assert seen == [("morvex_data.api", ("load_api",))]


def test_run_operation_uses_get_operation_of_the_module(facade, monkeypatch):
    seen = []

    def spy(source, operation):
        seen.append((source, operation))
        return cap.CHANNEL_CAPABILITIES["qmt"].operations[3]

    monkeypatch.setattr(cap, "get_operation", spy)
    out = cap.run_operation("qmt", "anything", {"tickers": ["600000.SH"]})
    assert seen == [("qmt", "anything")]
    assert facade.channels["qmt"].received == [("get_instrumentdetail", {"tickers": ["600000.SH"]})]
    assert out is facade.channels["qmt"].results[0]


# ----------------------------------------------------- the shipped catalog ----

def _sync_script():
    spec = importlib.util.spec_from_file_location("sync_channel_catalog", ROOT / "scripts" / "sync_channel_catalog.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_shipped_json_equals_a_fresh_export():
    shipped = importlib.resources.files("morvex_data").joinpath("channel_catalog.json")
    assert "site-packages" in str(shipped)
    text = shipped.read_text(encoding="utf-8")
    assert text == _sync_script().render(cap.catalog_as_dict())
    assert json.loads(text) == cap.catalog_as_dict()
    assert "迅投研" in text and "\\u" not in text
    # the checkout's copy is the one that gets shipped
    assert (ROOT / "src" / "morvex_data" / "channel_catalog.json").read_text(encoding="utf-8") == text


def test_sync_script_writes_the_package_file(tmp_path):
    (tmp_path / "scripts").mkdir()
    (tmp_path / "src" / "morvex_data").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "sync_channel_catalog.py", tmp_path / "scripts")
    out = subprocess.run([sys.executable, "scripts/sync_channel_catalog.py"], cwd=tmp_path,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "wrote src/morvex_data/channel_catalog.json\n"
    written = tmp_path / "src" / "morvex_data" / "channel_catalog.json"
    assert json.loads(written.read_text(encoding="utf-8")) == cap.catalog_as_dict()
    assert [p.name for p in written.parent.iterdir()] == ["channel_catalog.json"]


# ---------------------------------------------------------- module face ----

def test_module_face():
    assert cap.__doc__.endswith("See README.md section\n\u201cMaintaining the channel catalog\u201d.\n")
    assert "\n\n    python scripts/sync_channel_catalog.py\n\n" in cap.__doc__
    assert cap.asdict is dataclasses.asdict and cap.dataclass is dataclasses.dataclass
    assert cap.field is dataclasses.field
    for name in ("Any", "Dict", "List", "Optional", "Sequence"):
        assert getattr(cap, name) is getattr(typing, name)
    assert cap.pd is pd
    # in a fresh process: tests that rebind module attributes reorder the namespace
    out = subprocess.run([sys.executable, "-c", "import morvex_data.capabilities as c\n"
                          "print(' '.join(n for n in vars(c) if not n.startswith('__')))"],
                         capture_output=True, text=True)
    assert out.stdout.split() == [
        "asdict", "dataclass", "field", "Any", "Dict", "List", "Optional", "Sequence", "pd", "FIELD_MAPS",
        "ParamSpec", "OperationSpec", "DocsLink", "ChannelCapability", "_doc", "_p",
        "_TICKERS", "_FLDS", "_START", "_END", "_FREQ", "_OUTPUT_TZ", "_DATASETS", "CHANNEL_CAPABILITIES",
        "_op_to_dict", "_docs_to_dict", "_channel_to_dict", "list_channels", "describe_channel",
        "get_operation", "unsupported_operation_message", "catalog_as_dict", "run_operation",
    ]


SIGNATURES = [
    (cap._doc, "(title: 'str', url: 'str', note: 'str' = '') -> 'DocsLink'", None),
    (cap._p, "(name: 'str', *, required: 'bool' = False, type: 'str' = 'any', description: 'str' = '', "
             "default: 'Any' = None) -> 'ParamSpec'", None),
    (cap._op_to_dict, "(op: 'OperationSpec') -> 'Dict[str, Any]'", None),
    (cap._docs_to_dict, "(doc: 'DocsLink') -> 'Dict[str, str]'", None),
    (cap._channel_to_dict, "(cap: 'ChannelCapability') -> 'Dict[str, Any]'", None),
    (cap.list_channels, "() -> 'List[Dict[str, Any]]'", "Return a summary of every registered data channel."),
    (cap.describe_channel, "(source: 'str') -> 'Dict[str, Any]'", "Return full capability metadata for one channel."),
    (cap.get_operation, "(source: 'str', operation: 'str') -> 'OperationSpec'", None),
    (cap.unsupported_operation_message, "(source: 'str', convenience: 'str') -> 'str'",
     "Human-readable error when a unified facade method is not supported."),
    (cap.catalog_as_dict, "() -> 'Dict[str, Any]'", "Full catalog suitable for JSON export / LLM tools."),
    (cap.run_operation, "(source: 'str', operation: 'str', params: 'Optional[Dict[str, Any]]' = None) "
                        "-> 'pd.DataFrame'", "Dispatch a channel-native operation (no auth \u2014 callers must gate)."),
]


@pytest.mark.parametrize("fn, signature, doc", SIGNATURES, ids=[s[0].__name__ for s in SIGNATURES])
def test_callables_look_like_defs(fn, signature, doc):
    assert fn.__module__ == "morvex_data.capabilities"
    assert_introspects_like_def(fn, signature, doc)
    assert_binds_like_def(fn)


@pytest.mark.parametrize(
    "code, error",
    [
        ("sys.modules['pandas'] = None", "ModuleNotFoundError: import of pandas halted; None in sys.modules"),
        ("sys.modules['morvex_data.fields'] = None",
         "ModuleNotFoundError: import of morvex_data.fields halted; None in sys.modules"),
        ("sys.modules['morvex_data.fields'] = types.ModuleType('morvex_data.fields')",
         "ImportError: cannot import name 'FIELD_MAPS' from 'morvex_data.fields' (unknown location)"),
    ],
)
def test_load_fails_without_its_imports(code, error):
    script = f"import sys, types\n{code}\nimport morvex_data.capabilities\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 1
    assert out.stderr.strip().splitlines()[-1] == error


def test_loads_without_the_facade():
    script = "import sys\nimport morvex_data.capabilities as c\nprint('morvex_data.api' in sys.modules, len(c.list_channels()))"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "False 10\n"


def test_fuzz():
    fuzz([cap._p, cap._doc, cap._op_to_dict, cap._docs_to_dict, cap._channel_to_dict, cap.list_channels,
          cap.describe_channel, cap.get_operation, cap.unsupported_operation_message, cap.catalog_as_dict])
