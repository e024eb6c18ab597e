from _harness import Row, ratio

from morvex_data.from_qmt import tabulane

_TABLE_FIELDS = {k: list(v) for k, v in tabulane._TABLE_FIELDS.items()}
_ALIAS_TO_TABLE = dict(tabulane._ALIAS_TO_TABLE)
_XTDATA_ONLY = frozenset(tabulane._XTDATA_ONLY)


def py_resolve_table(name):
    if type(name) is not str:
        raise TypeError("bad")
    key = name.strip()
    if not key:
        raise ValueError("empty dataset / table name")
    lower = key.lower().replace("_", "")
    if lower in _XTDATA_ONLY:
        raise ValueError(f"Dataset `{name}` is MiniQMT/xtdata-only (holders).")
    if lower in _ALIAS_TO_TABLE:
        return _ALIAS_TO_TABLE[lower]
    upper = key.upper()
    if upper in _TABLE_FIELDS:
        return upper
    raise ValueError(f"Unknown QMT financial dataset `{name}`. Known: {sorted(set(_ALIAS_TO_TABLE) | set(_TABLE_FIELDS))}")


def py_field_list_for_tables(tables, columns=None):
    if type(tables) is not list or (columns is not None and type(columns) is not list):
        raise TypeError("bad")
    qualified, bare = [], []
    for entry in columns or []:
        text = str(entry).strip()
        if text:
            (qualified if "." in text else bare).append(text)
    if qualified and not tables and not bare:
        return qualified
    out = []
    for table in tables:
        allowed = _TABLE_FIELDS.get(table, [])
        for col in bare or allowed:
            if bare and col not in allowed:
                continue
            out.append(f"{table}.{col}")
    out.extend(qualified)
    return list(dict.fromkeys(out))


def py_table_of_field(field):
    if type(field) is not str:
        raise TypeError("bad")
    if "." not in field:
        return None
    prefix = field.split(".", 1)[0].upper()
    return prefix if prefix in _TABLE_FIELDS else None


def rows():
    rt, fl = tabulane.resolve_table, tabulane.field_list_for_tables
    for name in ["balance", " ASHARE_INCOME ", "Cash_Flow"]:
        assert rt(name) == py_resolve_table(name)
        yield Row(f"resolve_table({name!r}) native / def",
                  ratio(lambda: rt(name), lambda: py_resolve_table(name), 200000), 0.5)
    every = list(_TABLE_FIELDS)
    cases = [
        ("one table, no columns", (["ASHAREINCOME"],)),
        ("all five tables, no columns", (every,)),
        ("two tables, bare and qualified columns",
         (["ASHAREINCOME", "ASHAREBALANCESHEET"], ["revenue", "goodwill", "tot_assets", "ASHAREINCOME.revenue"])),
        ("qualified columns only", ([], ["ASHAREINCOME.revenue", "CAPITALSTRUCTURE.total_capital"])),
    ]
    for label, args in cases:
        assert fl(*args) == py_field_list_for_tables(*args)
        yield Row(f"field_list_for_tables, {label} native / def",
                  ratio(lambda: fl(*args), lambda: py_field_list_for_tables(*args), 20000), 0.5)
    # many tables and many columns: the cost must grow with their number, not its square
    real = [c for cols in _TABLE_FIELDS.values() for c in cols]
    bare = [f"col_{i}" for i in range(10000 - len(real))]
    for i, col in enumerate(real):
        bare.insert(i * 70, col)
    big = [
        ("10,000 tables (the five, repeated), no columns", (every * 2000,), 10),
        ("all five tables, 10,000 bare columns", (every, bare), 20),
    ]
    for label, args, number in big:
        assert fl(*args) == py_field_list_for_tables(*args)
        yield Row(f"field_list_for_tables, {label} native / def",
                  ratio(lambda: fl(*args), lambda: py_field_list_for_tables(*args), number), 0.5)
    tf = tabulane.table_of_field
    for field in ["ASHAREINCOME.revenue", "ashareincome.revenue", "OTHER.revenue", "revenue"]:
        assert tf(field) == py_table_of_field(field)
        yield Row(f"table_of_field({field!r}) native / def",
                  ratio(lambda: tf(field), lambda: py_table_of_field(field), 200000), 1.0)
