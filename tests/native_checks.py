"""Checks shared by the module tests: a native callable must bind its
arguments exactly as a Python ``def`` of the same signature does."""
import inspect
import pathlib
import random

import pandas as pd

_BODY = "pass"


def extension_modules():
    """The package's extension modules, in the order the build lists them."""
    listing = pathlib.Path(__file__).resolve().parents[1] / "src" / "modules.txt"
    lines = (line.split("#")[0].strip() for line in listing.read_text().splitlines())
    return [line for line in lines if line]


def equivalent_def(native):
    """A Python ``def`` with the native callable's signature and qualname."""
    sig = inspect.signature(native)
    names = {}
    parts = []
    star = False
    for i, p in enumerate(sig.parameters.values()):
        text = p.name
        if p.kind is p.VAR_POSITIONAL:
            text = "*" + p.name
            star = True
        elif p.kind is p.VAR_KEYWORD:
            text = "**" + p.name
        elif p.kind is p.KEYWORD_ONLY and not star:
            parts.append("*")
            star = True
        if p.default is not p.empty:
            names[f"_d{i}"] = p.default
            text += f"=_d{i}"
        parts.append(text)
    src = f"def {native.__name__ if native.__name__.isidentifier() else 'f'}({', '.join(parts)}): {_BODY}"
    ns = dict(names)
    exec(src, ns)
    fn = ns[native.__name__ if native.__name__.isidentifier() else "f"]
    fn.__qualname__ = native.__qualname__
    return fn


def bad_calls(native):
    """Argument lists that a def of this signature refuses with TypeError."""
    sig = inspect.signature(native)
    params = list(sig.parameters.values())
    named = [p for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    npos = sum(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    filler = [object() for _ in range(npos + 3)]
    calls = [((), {})]
    calls += [(tuple(filler[: npos + k]), {}) for k in (1, 2)]
    calls.append((tuple(filler[:npos]), {"zz_unexpected": 1}))
    calls.append((tuple(filler[: npos + 1]), {p.name: 1 for p in named if p.kind is p.KEYWORD_ONLY}))
    for p in named:
        calls.append((tuple(filler[:npos]), {p.name: 1}))
    if npos:
        calls.append(((filler[0],), {}))
    return calls


def assert_binds_like_def(native, bound_self=None):
    """Every bad call gives the TypeError text that CPython gives for the def.

    With ``bound_self`` the checks run through a bound method, as for a
    method looked up on an instance.
    """
    pydef = equivalent_def(native)
    target, ref = native, pydef
    if bound_self is not None:
        target = native.__get__(bound_self, type(bound_self))
        ref = pydef.__get__(bound_self, type(bound_self))
    checked = 0
    for args, kwargs in bad_calls(native):
        try:
            ref(*args, **kwargs)
        except TypeError as exc:
            expected = str(exc)
        else:
            continue
        try:
            target(*args, **kwargs)
        except TypeError as exc:
            assert str(exc) == expected, (args, kwargs)
        else:
            raise AssertionError(f"{native.__qualname__}{args, kwargs} did not raise: {expected}")
        checked += 1
    assert checked, "no bad call was tried"


def assert_introspects_like_def(native, signature, doc=None):
    """``signature`` is the text of inspect.signature; ``doc`` the docstring
    after the signature line (None: the signature line alone)."""
    assert str(inspect.signature(native)) == signature
    line = native.__qualname__ + inspect.signature(native).replace(
        parameters=[p.replace(annotation=p.empty) for p in inspect.signature(native).parameters.values()],
        return_annotation=inspect.Signature.empty,
    ).__str__()
    expected_doc = line if doc is None else line + "\n\n" + doc
    assert native.__doc__ == expected_doc
    pydef = equivalent_def(native)
    assert native.__defaults__ == pydef.__defaults__
    assert native.__kwdefaults__ == pydef.__kwdefaults__
    assert callable(native) and inspect.isroutine(native)


_ODD = [
    None, 0, -1, 2**70, 1.5, float("nan"), "", "x", "ü", b"b", [], [1, [2]], {}, {"k": "v"},
    {1: 2}, (), (1,), set(), object(), type, Ellipsis, NotImplemented, 1j,
]


def _recursive():
    a = []
    a.append(a)
    d = {}
    d["d"] = d
    return [a, d]


def fuzz(callables, seed=1234, rounds=300):
    """Call each callable with random argument lists and keywords; only
    Python exceptions may come out (the interpreter must not crash)."""
    rng = random.Random(seed)
    pool = _ODD + _recursive()
    for fn in callables:
        names = list(inspect.signature(fn).parameters) + ["zz", "mapping", "freq"]
        for _ in range(rounds):
            args = [rng.choice(pool) for _ in range(rng.randint(0, 4))]
            kwargs = {rng.choice(names): rng.choice(pool) for _ in range(rng.randint(0, 2))}
            try:
                fn(*args, **kwargs)
            except Exception:
                pass


def outcome(call):
    """A call's frame, or its error as type and text."""
    try:
        return call()
    except Exception as exc:
        return type(exc), str(exc)


def assert_same_outcome(got, expected):
    if isinstance(expected, tuple):
        assert isinstance(got, tuple) and got == expected, got
    else:
        assert isinstance(got, pd.DataFrame), got
        pd.testing.assert_frame_equal(got, expected)
