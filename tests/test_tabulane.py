import typing

import pytest

from morvex_data.from_qmt import tabulane
from morvex_data.from_qmt.tabulane import field_list_for_tables, resolve_table, table_of_field
from native_checks import assert_binds_like_def, assert_introspects_like_def, fuzz

TABLES = ["ASHAREBALANCESHEET", "ASHAREINCOME", "ASHARECASHFLOW", "CAPITALSTRUCTURE", "PERSHAREINDEX"]
SIZES = [51, 22, 32, 3, 32]
KNOWN = ("['ASHAREBALANCESHEET', 'ASHARECASHFLOW', 'ASHAREINCOME', 'CAPITALSTRUCTURE', 'PERSHAREINDEX', "
         "'asharebalancesheet', 'asharecashflow', 'ashareincome', 'balance', 'capital', 'capitalstructure', "
         "'cashflow', 'income', 'pershare', 'pershareindex']")
HOLDERS = ("Dataset `{}` is MiniQMT/xtdata-only (holders). Big QMT supports "
           "Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / CAPITALSTRUCTURE / PERSHAREINDEX).")
CAP = ["CAPITALSTRUCTURE.total_capital", "CAPITALSTRUCTURE.circulating_capital",
       "CAPITALSTRUCTURE.restrict_circulating_capital"]


def test_module_face():
    assert tabulane.__doc__.split("\n")[0] == "Big QMT financial table / field map for get_datasets."
    assert "get_raw_financial_data" in tabulane.__doc__
    assert (tabulane.Dict, tabulane.List, tabulane.Optional) == (typing.Dict, typing.List, typing.Optional)


def test_tables():
    tf = tabulane._TABLE_FIELDS
    assert type(tf) is dict and list(tf) == TABLES
    assert [len(v) for v in tf.values()] == SIZES
    assert all(type(v) is list and all(type(c) is str for c in v) for v in tf.values())
    every = [c for v in tf.values() for c in v]
    assert len(every) == 140 and len(set(every)) == 140
    assert tf["ASHAREBALANCESHEET"][0] == "int_rcv" and tf["ASHAREBALANCESHEET"][-1] == "goodwill"
    assert tf["ASHAREBALANCESHEET"][42] == "advance_peceipts"
    assert tf["ASHAREINCOME"][15] == "less_gerl_admin_exp"
    assert tf["ASHARECASHFLOW"][30] == "cash_from_mino_s_invest_sub"
    assert tf["CAPITALSTRUCTURE"] == ["total_capital", "circulating_capital", "restrict_circulating_capital"]
    assert tf["PERSHAREINDEX"][0] == "s_fa_ocfps" and tf["PERSHAREINDEX"][-1] == "inventory_turnover"

    assert list(tabulane._ALIAS_TO_TABLE.items()) == [
        ("balance", "ASHAREBALANCESHEET"), ("asharebalancesheet", "ASHAREBALANCESHEET"),
        ("income", "ASHAREINCOME"), ("ashareincome", "ASHAREINCOME"),
        ("cashflow", "ASHARECASHFLOW"), ("asharecashflow", "ASHARECASHFLOW"),
        ("capital", "CAPITALSTRUCTURE"), ("capitalstructure", "CAPITALSTRUCTURE"),
        ("pershareindex", "PERSHAREINDEX"), ("pershare", "PERSHAREINDEX"),
    ]
    assert type(tabulane._XTDATA_ONLY) is frozenset
    assert tabulane._XTDATA_ONLY == {"holdernum", "top10holder", "top10flowholder"}


@pytest.mark.parametrize(
    "name, table",
    [
        (" Balance ", "ASHAREBALANCESHEET"),
        ("ASHARE_INCOME", "ASHAREINCOME"),
        ("Cash_Flow", "ASHARECASHFLOW"),
        ("pershare", "PERSHAREINDEX"),
        ("\t\x1c capital\n\x0b", "CAPITALSTRUCTURE"),   # str.strip's whitespace, not only blanks
        ("\u3000income\u2003", "ASHAREINCOME"),          # non-ASCII whitespace
        ("PerShareIndex", "PERSHAREINDEX"),
        ("CAPITAL_STRUCTURE", "CAPITALSTRUCTURE"),
    ],
)
def test_resolve_table(name, table):
    assert resolve_table(name) == table
    assert resolve_table(name=name) == table


@pytest.mark.parametrize(
    "name, message",
    [
        ("Top10_Holder", HOLDERS.format("Top10_Holder")),
        (" holderNum ", HOLDERS.format(" holderNum ")),
        ("top10flowholder", HOLDERS.format("top10flowholder")),
        ("", "empty dataset / table name"),
        ("   ", "empty dataset / table name"),
        ("\u2003\n", "empty dataset / table name"),
        ("dividends", f"Unknown QMT financial dataset `dividends`. Known: {KNOWN}"),
        (" ASHARE.INCOME ", f"Unknown QMT financial dataset ` ASHARE.INCOME `. Known: {KNOWN}"),
        ("balanceß", f"Unknown QMT financial dataset `balanceß`. Known: {KNOWN}"),
    ],
)
def test_resolve_table_errors(name, message):
    with pytest.raises(ValueError) as exc:
        resolve_table(name)
    assert str(exc.value) == message


def test_resolve_table_keeps_underscores_for_native_ids(monkeypatch):
    # an upper-cased id is taken as it stands, underscores and all
    monkeypatch.setitem(tabulane._TABLE_FIELDS, "NEW_TABLE", ["a"])
    assert resolve_table(" new_table") == "NEW_TABLE"
    assert "'NEW_TABLE'" in _unknown("zzz")


def _unknown(name):
    with pytest.raises(ValueError) as exc:
        resolve_table(name)
    return str(exc.value)


def test_tables_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(tabulane, "_ALIAS_TO_TABLE", {"bs": "ASHAREBALANCESHEET"})
    monkeypatch.setattr(tabulane, "_XTDATA_ONLY", frozenset({"capital"}))
    assert resolve_table("BS") == "ASHAREBALANCESHEET"
    with pytest.raises(ValueError, match="xtdata-only"):
        resolve_table("Capital")
    monkeypatch.setattr(tabulane, "_TABLE_FIELDS", {"X": ["a", "b"]})
    assert field_list_for_tables(["X"]) == ["X.a", "X.b"]
    assert table_of_field("x.a") == "X" and table_of_field("ASHAREINCOME.revenue") is None
    monkeypatch.delattr(tabulane, "_TABLE_FIELDS")
    with pytest.raises(NameError, match="name '_TABLE_FIELDS' is not defined"):
        field_list_for_tables(["X"])


@pytest.mark.parametrize("bad, got", [(None, "NoneType"), (b"income", "bytes"), (type("S", (str,), {})("x"), "S")])
def test_argument_types(bad, got):
    for call, arg, expected in [
        (lambda: resolve_table(bad), "name", "str"),
        (lambda: table_of_field(bad), "field", "str"),
        (lambda: field_list_for_tables(bad), "tables", "list"),
        (lambda: field_list_for_tables([], bad if bad is not None else ()), "columns", "list"),
    ]:
        with pytest.raises(TypeError) as exc:
            call()
        shown = got if bad is not None or arg != "columns" else "tuple"
        assert str(exc.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {shown})"


BS_ALL = [f"ASHAREBALANCESHEET.{c}" for c in tabulane._TABLE_FIELDS["ASHAREBALANCESHEET"]]


class Text:
    def __str__(self):
        return "  goodwill "


@pytest.mark.parametrize(
    "tables, columns, expected",
    [
        (["CAPITALSTRUCTURE"], None, CAP),
        (["CAPITALSTRUCTURE"], [], CAP),
        (["ASHAREINCOME", "ASHAREBALANCESHEET"],
         ["revenue", "goodwill", "no_such_col", " ", "ASHAREINCOME.revenue"],
         ["ASHAREINCOME.revenue", "ASHAREBALANCESHEET.goodwill"]),
        ([], ["A.x", "A.x"], ["A.x", "A.x"]),
        ([], [" A.x ", "y"], ["A.x"]),
        ([], ["A.x", "B.y", "A.x", "y", ""], ["A.x", "B.y"]),
        (["income"], None, []),
        (["CAPITALSTRUCTURE", "CAPITALSTRUCTURE"], None, CAP),
        ([], None, []),
        ([], [], []),
        ([], ["", "  "], []),
        (["capitalstructure", "NOPE", 7, None], None, []),
        (["CAPITALSTRUCTURE"], ["circulating_capital", "total_capital", "total_capital"],
         ["CAPITALSTRUCTURE.circulating_capital", "CAPITALSTRUCTURE.total_capital"]),
        (["CAPITALSTRUCTURE"], ["TOTAL_CAPITAL", "total_capital "], ["CAPITALSTRUCTURE.total_capital"]),
        (["CAPITALSTRUCTURE"], ["X.y", "CAPITALSTRUCTURE.total_capital"],
         CAP + ["X.y"]),
        (["CAPITALSTRUCTURE", "ASHAREINCOME"], ["revenue", "total_capital", Text()],
         ["CAPITALSTRUCTURE.total_capital", "ASHAREINCOME.revenue"]),
        (["ASHAREBALANCESHEET"], [Text(), 3, None], ["ASHAREBALANCESHEET.goodwill"]),
        (["ASHAREBALANCESHEET", "CAPITALSTRUCTURE"], None, BS_ALL + CAP),
        (["CAPITALSTRUCTURE", "PERSHAREINDEX", "CAPITALSTRUCTURE"], ["ASHAREINCOME.x", "gear_ratio"],
         ["PERSHAREINDEX.gear_ratio", "ASHAREINCOME.x"]),
    ],
)
def test_field_list_for_tables(tables, columns, expected):
    before = (list(tables), None if columns is None else list(columns))
    out = field_list_for_tables(tables, columns)
    assert out == expected and type(out) is list
    assert all(type(f) is str for f in out)
    assert (tables, columns) == before
    again = field_list_for_tables(tables=tables, columns=columns)
    assert again == out and again is not out


def _reference(tables, columns=None):
    """The documented rules, step by step, in plain Python."""
    qualified, bare = [], []
    for entry in columns or []:
        text = str(entry).strip()
        if text:
            (qualified if "." in text else bare).append(text)
    if qualified and not tables and not bare:
        return qualified
    out = []
    for table in tables:
        allowed = tabulane._TABLE_FIELDS.get(table, [])
        for col in bare or allowed:
            if bare and col not in allowed:
                continue
            out.append(f"{table}.{col}")
    out.extend(qualified)
    return list(dict.fromkeys(out))


def test_field_list_agrees_with_the_rules_over_a_grid():
    import itertools

    names = ["ASHAREINCOME", "CAPITALSTRUCTURE", "ASHAREBALANCESHEET", "income", "X"]
    cols = ["revenue", "goodwill", "total_capital", "ASHAREINCOME.revenue", "Q.z", " revenue ", "", "nope"]
    checked = 0
    for n in range(4):
        for tables in itertools.product(names, repeat=n):
            for k in (0, 1, 2, 3):
                for columns in itertools.combinations(cols, k):
                    for cs in (list(columns), list(reversed(columns))):
                        assert field_list_for_tables(list(tables), cs) == _reference(list(tables), cs)
                        checked += 1
    assert checked > 10000


class Same(str):
    """A table id equal to a known one that takes the general path."""


@pytest.mark.parametrize(
    "columns",
    [None, ["revenue", "goodwill", "total_capital", "gear_ratio"], ["revenue", "ASHAREINCOME.revenue", "Q.z"],
     [f"c{i}" for i in range(40)] + ["revenue", "revenue", "goodwill"]],
)
def test_field_list_for_many_tables(columns):
    # tables seen again, among others that give the same fields by another path
    every = list(tabulane._TABLE_FIELDS)
    tables = every * 300 + [Same("ASHAREINCOME"), "income", "ASHAREINCOME"] + every[::-1] * 300
    assert field_list_for_tables(tables, columns) == _reference(tables, columns)
    assert field_list_for_tables(tables[::-1], columns) == _reference(tables[::-1], columns)


def test_field_list_returns_new_lists():
    tf = tabulane._TABLE_FIELDS
    first = field_list_for_tables(["CAPITALSTRUCTURE"])
    first.append("junk")
    assert field_list_for_tables(["CAPITALSTRUCTURE"]) == CAP
    qualified = ["A.x"]
    out = field_list_for_tables([], qualified)
    assert out == qualified and out is not qualified
    assert tf["CAPITALSTRUCTURE"] == ["total_capital", "circulating_capital", "restrict_circulating_capital"]


def test_field_list_follows_changed_tables(monkeypatch):
    cols = tabulane._TABLE_FIELDS["CAPITALSTRUCTURE"]
    monkeypatch.setitem(tabulane._TABLE_FIELDS, "CAPITALSTRUCTURE", list(cols))
    tabulane._TABLE_FIELDS["CAPITALSTRUCTURE"].append("total_capital")  # a repeat
    assert field_list_for_tables(["CAPITALSTRUCTURE"]) == CAP
    tabulane._TABLE_FIELDS["CAPITALSTRUCTURE"][0] = "renamed"
    assert field_list_for_tables(["CAPITALSTRUCTURE"])[0] == "CAPITALSTRUCTURE.renamed"
    monkeypatch.setitem(tabulane._TABLE_FIELDS, "Alias", tabulane._TABLE_FIELDS["ASHAREINCOME"])
    assert field_list_for_tables(["Alias"], ["revenue"]) == ["Alias.revenue"]
    monkeypatch.setitem(tabulane._TABLE_FIELDS, "T", ("a", 1, "a"))  # any iterable of columns
    assert field_list_for_tables(["T", "T"]) == ["T.a", "T.1"]
    monkeypatch.setitem(tabulane._TABLE_FIELDS, "A", ["B.c"])
    monkeypatch.setitem(tabulane._TABLE_FIELDS, "A.B", ["c"])
    assert field_list_for_tables(["A", "A.B"]) == ["A.B.c"]
    monkeypatch.setitem(tabulane._TABLE_FIELDS, "Ü", ["ä"])
    assert field_list_for_tables(["Ü"]) == ["Ü.ä"]


def test_field_list_host_errors():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        field_list_for_tables([["ASHAREINCOME"]])
    with pytest.raises(TypeError, match="unhashable type: 'dict'"):
        field_list_for_tables(["CAPITALSTRUCTURE", {}], ["x"])


def test_field_list_survives_columns_changed_while_read():
    columns = []

    class Grows:
        def __str__(self):
            columns.clear()
            return "revenue"

    columns.extend([Grows(), "goodwill", "x"])
    assert field_list_for_tables(["ASHAREINCOME"], columns) == ["ASHAREINCOME.revenue"]


@pytest.mark.parametrize(
    "field, table",
    [
        ("ashareincome.revenue", "ASHAREINCOME"),
        ("ASHAREINCOME.a.b", "ASHAREINCOME"),
        ("CapitalStructure.", "CAPITALSTRUCTURE"),
        ("revenue", None),
        ("", None),
        ("income.revenue", None),     # an alias is no table
        ("NOTATABLE.col", None),
        (".revenue", None),
        ("pershareindex.x.y", "PERSHAREINDEX"),
    ],
)
def test_table_of_field(field, table):
    assert table_of_field(field) == table
    assert table_of_field(field=field) == table


@pytest.mark.parametrize(
    "fn, signature, doc",
    [
        (resolve_table, "(name: 'str') -> 'str'", "Map an alias or native table name to the Big QMT table id."),
        (field_list_for_tables, "(tables: 'List[str]', columns: 'Optional[List[str]]' = None) -> 'List[str]'",
         "Build ``TABLE.col`` list for one or more Big QMT tables.\n"
         "``columns`` may be bare column names (applied only to tables that own them)\n"
         "or already qualified ``TABLE.col`` strings."),
        (table_of_field, "(field: 'str') -> 'Optional[str]'",
         "Return table name for a ``TABLE.col`` field, else None."),
    ],
)
def test_functions_look_like_defs(fn, signature, doc):
    assert fn.__module__ == "morvex_data.from_qmt.tabulane"
    assert_introspects_like_def(fn, signature, doc)
    assert_binds_like_def(fn)


def test_fuzz():
    fuzz([resolve_table, field_list_for_tables, table_of_field])
    tables = [["ASHAREINCOME", "CAPITALSTRUCTURE", "x", 1, None, "ASHAREINCOME"], []]
    columns = [None, [], ["revenue", "A.b", " ", 5, "total_capital", "revenue"], ["ü.ß", "ß"]]
    for t in tables:
        for c in columns:
            field_list_for_tables(t, c)
