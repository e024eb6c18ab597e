"""The function type and class builders, through the modules' own callables."""
import copy
import gc
import inspect
import pickle
import sys
import typing
import weakref

import pytest

from morvex_data import fields
from native_checks import assert_binds_like_def, equivalent_def


def _native(path):
    mod, _, attr = path.rpartition(":")
    module = pytest.importorskip(mod)
    obj = module
    for part in attr.split("."):
        obj = getattr(obj, part)
    return obj


# Representative signatures found across the package.
SIGNATURES = [
    "morvex_data.fields:invert_map",                           # one positional
    "morvex_data._horalune:validate_yahoo_1m_range",           # keyword-only with default
    "morvex_data._horalune:make_morvex_meta",                  # required keyword-only
    "morvex_data.from_bqia.querlin:_on_request_error",         # *args
    "morvex_data.from_bqia.querlin:get_id_to_figi_mapping",    # defaults
    "morvex_data.capabilities:run_operation",
]


@pytest.mark.parametrize("path", SIGNATURES)
def test_bad_calls_match_cpython(path):
    assert_binds_like_def(_native(path))


@pytest.mark.parametrize("path", SIGNATURES)
def test_introspection_matches_def(path):
    native = _native(path)
    pydef = equivalent_def(native)
    assert inspect.signature(native).replace(
        parameters=[p.replace(annotation=p.empty) for p in inspect.signature(native).parameters.values()],
        return_annotation=inspect.Signature.empty,
    ) == inspect.signature(pydef)
    assert native.__defaults__ == pydef.__defaults__
    assert native.__kwdefaults__ == pydef.__kwdefaults__
    assert native.__doc__.split("\n", 1)[0] == native.__qualname__ + str(inspect.signature(pydef))


def test_function_object_protocols():
    f = fields.invert_map
    assert repr(f).startswith("<function invert_map at 0x")
    assert pickle.loads(pickle.dumps(f)) is f
    assert copy.deepcopy(f) is f
    assert weakref.ref(f)() is f
    assert f.__globals__ is vars(fields)
    assert typing.get_type_hints(f) == {"mapping": typing.Dict[str, str], "return": typing.Dict[str, str]}
    f.__dict__["note"] = 1
    assert f.note == 1
    del f.note
    with pytest.raises(AttributeError):
        f.__defaults__ = (1,)


def _bare(f):
    sig = inspect.signature(f)
    return sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                       return_annotation=sig.empty)


def test_signature_follows_changed_defaults():
    native = _native("morvex_data._horalune:validate_yahoo_1m_range")
    pydef = equivalent_def(native)
    saved = dict(native.__kwdefaults__)
    name = next(iter(saved))
    try:
        for f in (native, pydef):
            f.__kwdefaults__[name] = "changed"
        assert _bare(native) == _bare(pydef)
        assert inspect.signature(native).parameters[name].default == "changed"
        for f in (native, pydef):
            del f.__kwdefaults__[name]
        assert inspect.signature(native).parameters[name].default is inspect.Parameter.empty
        assert _bare(native) == _bare(pydef)
    finally:
        native.__kwdefaults__.clear()
        native.__kwdefaults__.update(saved)
    assert inspect.signature(native).parameters[name].default is saved[name]


def test_binds_as_method_and_property():
    f = fields.invert_map

    class Holder:
        inv = f
        prop = property(f)

    h = Holder()
    # The instance arrives as `mapping`, as it would for a def.
    message = "Argument 'mapping' has incorrect type (expected dict, got Holder)"
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        h.inv()
    with pytest.raises(TypeError, match="got Holder"):
        h.prop
    assert Holder.inv is f
    assert str(inspect.signature(h.inv)) == "() -> 'Dict[str, str]'"
    with pytest.raises(TypeError) as exc:
        h.inv(1)
    assert str(exc.value) == "invert_map() takes 1 positional argument but 2 were given"
    assert_binds_like_def(f, bound_self=h)


def test_no_reference_leak_on_errors():
    f = fields.invert_map
    bad = object()
    before = sys.getrefcount(bad)
    for _ in range(1000):
        with pytest.raises(TypeError):
            f(bad)
        with pytest.raises(TypeError):
            f(mapping=bad, extra=bad)
    gc.collect()
    assert sys.getrefcount(bad) == before


def test_reimport_serves_the_loaded_module(tmp_path):
    import subprocess

    code = (
        "import sys\n"
        "import morvex_data.fields as f\n"
        "del sys.modules['morvex_data.fields']\n"
        "import morvex_data.fields as g\n"
        "print(g is f, g.invert_map({'a': 'b'}))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True {'b': 'a'}"


def test_cycle_through_a_default_is_collected(tmp_path):
    import subprocess

    # a function nothing else holds, in a cycle through its keyword-only default
    code = (
        "import gc, sys, weakref\n"
        "from morvex_data import _horalune as h\n"
        "f = h.validate_yahoo_1m_range\n"
        "del h.validate_yahoo_1m_range\n"
        "class Holder: pass\n"
        "x = Holder(); x.f = f; f.__kwdefaults__['now'] = x\n"
        "y = Holder(); y.f = f; f.__dict__['note'] = y\n"
        "refs = [weakref.ref(x), weakref.ref(y), weakref.ref(f)]\n"
        "del f, x, y\n"
        "gc.collect()\n"
        "print([r() is None for r in refs])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[True, True, True]"


@pytest.mark.parametrize(
    "path, head",
    [
        ("morvex_data.from_qmt.pipewren:QmtPipewren", ["__module__", "__doc__", "__init__"]),
        ("morvex_data.capabilities:ParamSpec", ["__module__", "__annotations__", "required"]),
    ],
)
def test_class_namespace_in_class_statement_order(path, head):
    # as a class statement fills it: __module__, annotations, docstring, then the body
    assert list(vars(_native(path)))[: len(head)] == head
