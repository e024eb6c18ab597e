import collections

import pytest

from morvex_data import fields
from native_checks import assert_binds_like_def, assert_introspects_like_def, fuzz

CANONICAL = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "PX_TURNOVER", "NUM_TRDS"]

MAPS = {
    "YAHOO_FLD_TO_VENDOR": [("PX_OPEN", "Open"), ("PX_HIGH", "High"), ("PX_LOW", "Low"),
                            ("PX_LAST", "Close"), ("PX_VOLUME", "Volume")],
    "TUSHARE_FLD_TO_VENDOR": [("PX_HIGH", "high"), ("PX_LAST", "close"), ("PX_LOW", "low"),
                              ("PX_OPEN", "open"), ("PX_VOLUME", "vol"), ("PX_TURNOVER", "amount")],
    "XTDATA_FLD_TO_VENDOR": [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                             ("PX_LAST", "close"), ("PX_VOLUME", "volume")],
    "QMT_FLD_TO_VENDOR": [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                          ("PX_LAST", "close"), ("PX_VOLUME", "volume")],
    "FUTU_FLD_TO_VENDOR": [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                           ("PX_LAST", "close"), ("PX_VOLUME", "volume"), ("PX_TURNOVER", "turnover")],
    "FUTU_SNAPSHOT_FLD_TO_VENDOR": [("PX_OPEN", "open_price"), ("PX_HIGH", "high_price"),
                                    ("PX_LOW", "low_price"), ("PX_LAST", "last_price"),
                                    ("PX_VOLUME", "volume"), ("PX_TURNOVER", "turnover")],
    "VENDOR_BAR_TO_PX": [("open", "PX_OPEN"), ("high", "PX_HIGH"), ("low", "PX_LOW"),
                         ("close", "PX_LAST"), ("volume", "PX_VOLUME"), ("num_ticks", "NUM_TRDS"),
                         ("num_trds", "NUM_TRDS")],
    "PX_TO_OHLCV": [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                    ("PX_LAST", "close"), ("PX_VOLUME", "volume")],
}


def test_module_face():
    import typing

    assert fields.__doc__ == "Canonical Bloomberg-style field names and per-channel vendor maps."
    assert fields.Dict is typing.Dict
    for name in CANONICAL:
        assert getattr(fields, name) == name and type(getattr(fields, name)) is str
    assert fields.OHLCV_FIELDS == ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME")
    assert type(fields.OHLCV_FIELDS) is tuple


@pytest.mark.parametrize("name", list(MAPS))
def test_maps_in_insertion_order(name):
    m = getattr(fields, name)
    assert type(m) is dict
    assert list(m.items()) == MAPS[name]


def test_field_maps_hold_the_map_objects():
    fm = fields.FIELD_MAPS
    assert list(fm) == ["yahoo", "tushare", "xtdata", "qmt", "futu", "bqia", "localcsv"]
    assert fm["yahoo"] is fields.YAHOO_FLD_TO_VENDOR
    assert fm["tushare"] is fields.TUSHARE_FLD_TO_VENDOR
    assert fm["xtdata"] is fields.XTDATA_FLD_TO_VENDOR
    assert fm["qmt"] is fields.QMT_FLD_TO_VENDOR
    assert fm["futu"] is fields.FUTU_FLD_TO_VENDOR
    assert fm["bqia"] is fm["localcsv"] is fields.VENDOR_BAR_TO_PX
    assert fields.XTDATA_FLD_TO_VENDOR is not fields.QMT_FLD_TO_VENDOR
    assert fields.XTDATA_FLD_TO_VENDOR == fields.QMT_FLD_TO_VENDOR


@pytest.mark.parametrize(
    "mapping, expected",
    [
        (fields.VENDOR_BAR_TO_PX,
         [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"), ("PX_LAST", "close"),
          ("PX_VOLUME", "volume"), ("NUM_TRDS", "num_trds")]),
        (fields.TUSHARE_FLD_TO_VENDOR,
         [("high", "PX_HIGH"), ("close", "PX_LAST"), ("low", "PX_LOW"), ("open", "PX_OPEN"),
          ("vol", "PX_VOLUME"), ("amount", "PX_TURNOVER")]),
        ({}, []),
        ({"a": 1, "b": 2, "c": 1}, [(1, "c"), (2, "b")]),
    ],
)
def test_invert_map(mapping, expected):
    before = dict(mapping)
    out = fields.invert_map(mapping)
    assert list(out.items()) == expected
    assert out is not mapping and type(out) is dict
    assert mapping == before
    assert fields.invert_map(mapping=mapping) == out


@pytest.mark.parametrize(
    "bad, got",
    [(collections.OrderedDict(), "OrderedDict"), (collections.defaultdict(str), "defaultdict"),
     (None, "NoneType"), ([("a", "b")], "list")],
)
def test_invert_map_refuses_other_types(bad, got):
    with pytest.raises(TypeError) as exc:
        fields.invert_map(bad)
    assert str(exc.value) == f"Argument 'mapping' has incorrect type (expected dict, got {got})"


def test_invert_map_host_errors():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        fields.invert_map({"a": []})

    victim = {"a": "x", "b": "y"}

    class Mutating:
        def __hash__(self):
            victim["zz"] = "late"
            return 1

    victim["a"] = Mutating()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        fields.invert_map(victim)

    # one key swapped for another: the size holds, the items iterator counts
    class Swapping(str):
        def __hash__(self):
            del swapped["a"]
            swapped["c"] = "z"
            return str.__hash__(self)

    swapped = {"a": Swapping("x"), "b": "y"}
    with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
        fields.invert_map(swapped)

    class Interrupting:
        def __hash__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        fields.invert_map({"a": "x", "b": Interrupting()})


def test_invert_map_looks_like_a_def():
    assert_introspects_like_def(fields.invert_map, "(mapping: 'Dict[str, str]') -> 'Dict[str, str]'")
    assert fields.invert_map.__annotations__ == {"mapping": "Dict[str, str]", "return": "Dict[str, str]"}
    assert fields.invert_map.__module__ == "morvex_data.fields"
    assert_binds_like_def(fields.invert_map)


def test_fuzz():
    fuzz([fields.invert_map])
