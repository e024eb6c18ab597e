// Checks, globals, object and text helpers, class builders, optional imports,
// host facilities and module initialisation shared by every extension module.
#include "morvex.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace mx {

PyObject *Id::intern() {
    obj = PyUnicode_InternFromString(text);
    if (!obj) throw py::error_already_set();
    return obj;
}

// ---------------------------------------------------------------- call ----

py::dict Call::kwargs() const {
    if (varkw) return py::reinterpret_borrow<py::dict>(varkw);
    return py::dict();
}

namespace {
py::object lookup_global(PyObject *globals, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(globals, name);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject *builtins = PyEval_GetBuiltins();
        if (builtins) {
            v = PyDict_GetItemWithError(builtins, name);
            if (!v && PyErr_Occurred()) throw py::error_already_set();
        }
    }
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}
}  // namespace

py::object Call::global(Id &name) const {
    const uint64_t version = cpython::dict_version(globals);
    if (name.dict == globals && name.version == version)
        return py::reinterpret_borrow<py::object>(name.value);
    PyObject *v = PyDict_GetItemWithError(globals, name.get());
    if (v) {
        // versions are unique across dictionaries, so a reused address cannot match
        name.dict = globals;
        name.version = version;
        name.value = v;
        return py::reinterpret_borrow<py::object>(v);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return lookup_global(globals, name.get());  // builtins, or NameError
}

// ---------------------------------------------- while Python code runs ----

namespace {
// Filled with no call in between: nothing runs that could see the empty slots.
template <PyObject *(*New)(Py_ssize_t), void (*Set)(PyObject *, Py_ssize_t, PyObject *)>
py::object filled(std::vector<py::object> &items) {
    py::object out = steal(New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        Set(out.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    return out;
}
void list_set(PyObject *l, Py_ssize_t i, PyObject *v) { PyList_SET_ITEM(l, i, v); }
void tuple_set(PyObject *t, Py_ssize_t i, PyObject *v) { PyTuple_SET_ITEM(t, i, v); }
}  // namespace

py::list list_of(std::vector<py::object> &&items) {
    return py::reinterpret_steal<py::list>(filled<PyList_New, list_set>(items).release());
}

py::tuple tuple_of(std::vector<py::object> &&items) {
    return py::reinterpret_steal<py::tuple>(filled<PyTuple_New, tuple_set>(items).release());
}

bool clear_if(PyObject *expected) {
    if (!PyErr_ExceptionMatches(expected)) return false;
    PyErr_Clear();
    return true;
}

// -------------------------------------------------------------- objects ----

void setitem(py::handle obj, py::handle key, py::handle value) {
    // pandas 2 tells chained assignment by the target's reference count, and a
    // Python caller's stack holds one more than a C++ handle: hold that one too.
    py::object held = py::reinterpret_borrow<py::object>(obj);
    if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// --------------------------------------------------------------- checks ----

std::string type_name(py::handle v) {
    const char *n = Py_TYPE(v.ptr())->tp_name;
    const char *dot = std::strrchr(n, '.');
    return dot ? dot + 1 : n;
}

void bad_arg_type(const char *arg, const char *expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", arg,
                 expected, type_name(got).c_str());
    throw py::error_already_set();
}

void check_exact(py::handle v, PyTypeObject *t, const char *tname, const char *arg,
                 bool allow_none) {
    if (Py_TYPE(v.ptr()) == t) return;
    if (allow_none && v.is_none()) return;
    bad_arg_type(arg, tname, v);
}

namespace {
bool is_real_number(PyObject *v) {
    if (PyLong_Check(v) || PyFloat_Check(v)) return true;
    if (PyComplex_Check(v) || PyUnicode_Check(v) || PyBytes_Check(v)) return false;
    PyNumberMethods *nb = Py_TYPE(v)->tp_as_number;
    return nb && (nb->nb_index || nb->nb_int || nb->nb_float);
}
}  // namespace

py::object to_int(py::handle v, const char *arg) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!is_real_number(v.ptr())) bad_arg_type(arg, "int", v);
    PyObject *r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object to_float(py::handle v, const char *arg) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!is_real_number(v.ptr())) bad_arg_type(arg, "float", v);
    PyObject *r = PyNumber_Float(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void check_result(py::handle v, Result r) {
    PyTypeObject *t = nullptr;
    const char *tname = "";
    bool opt = false;
    switch (r) {
    case Result::Any: return;
    case Result::OptStr: opt = true; [[fallthrough]];
    case Result::Str: t = &PyUnicode_Type; tname = "str"; break;
    case Result::List: t = &PyList_Type; tname = "list"; break;
    case Result::OptDict: opt = true; [[fallthrough]];
    case Result::Dict: t = &PyDict_Type; tname = "dict"; break;
    }
    if (Py_TYPE(v.ptr()) == t || (opt && v.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %s", tname, type_name(v).c_str());
    throw py::error_already_set();
}

// ----------------------------------------------------------- text rules ----

std::string_view utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return {p, static_cast<size_t>(n)};
}

py::str concat(std::initializer_list<py::handle> parts) {
    // Exact texts are copied into one new text, as an f-string builds it;
    // anything else meets str's own + and its messages.
    if (parts.size() > 1) {
        Py_ssize_t len = 0;
        Py_UCS4 maxchar = 0;
        bool plain = true;
        for (py::handle h : parts) {
            PyObject *s = h.ptr();
            if (!PyUnicode_CheckExact(s) || PyUnicode_GET_LENGTH(s) > PY_SSIZE_T_MAX - len) {
                plain = false;
                break;
            }
            if (PyUnicode_READY(s) < 0) throw py::error_already_set();
            len += PyUnicode_GET_LENGTH(s);
            maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(s));
        }
        if (plain) {
            py::object out = steal(PyUnicode_New(len, maxchar));
            Py_ssize_t at = 0;
            const int kind = PyUnicode_KIND(out.ptr());
            char *dst = static_cast<char *>(PyUnicode_DATA(out.ptr()));
            for (py::handle h : parts) {
                PyObject *s = h.ptr();
                Py_ssize_t n = PyUnicode_GET_LENGTH(s);
                if (PyUnicode_KIND(s) == kind) {
                    // same width: the characters are the bytes
                    std::memcpy(dst + at * kind, PyUnicode_DATA(s), static_cast<size_t>(n) * kind);
                } else if (PyUnicode_CopyCharacters(out.ptr(), at, s, 0, n) < 0) {
                    throw py::error_already_set();
                }
                at += n;
            }
            return py::reinterpret_steal<py::str>(out.release());
        }
    }
    py::object out = borrow(parts.begin()->ptr());
    for (auto it = parts.begin() + 1; it != parts.end(); ++it)
        out = steal(PyUnicode_Concat(out.ptr(), it->ptr()));
    return py::reinterpret_steal<py::str>(out.release());
}

py::list text_list(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *t : items) out.append(py::str(t));
    return out;
}

namespace {
template <char Lo, char Hi, int Delta>
py::str ascii_map(py::handle s, const char *method) {
    if (!PyUnicode_IS_ASCII(s.ptr())) return s.attr(method)();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    const Py_UCS1 *src = PyUnicode_1BYTE_DATA(s.ptr());
    Py_ssize_t i = 0;
    while (i < n && !(src[i] >= Lo && src[i] <= Hi)) ++i;
    if (i == n) return py::reinterpret_borrow<py::str>(s);
    PyObject *out = PyUnicode_New(n, 127);
    if (!out) throw py::error_already_set();
    Py_UCS1 *dst = PyUnicode_1BYTE_DATA(out);
    std::memcpy(dst, src, static_cast<size_t>(n));
    for (; i < n; ++i)
        if (dst[i] >= Lo && dst[i] <= Hi) dst[i] = static_cast<Py_UCS1>(dst[i] + Delta);
    return py::reinterpret_steal<py::str>(out);
}
}  // namespace

py::str str_upper(py::handle s) {
    if (!PyUnicode_CheckExact(s.ptr())) return s.attr("upper")();
    return ascii_map<'a', 'z', 'A' - 'a'>(s, "upper");
}

py::str str_lower(py::handle s) {
    if (!PyUnicode_CheckExact(s.ptr())) return s.attr("lower")();
    return ascii_map<'A', 'Z', 'a' - 'A'>(s, "lower");
}

py::str str_strip(py::handle s) {
    if (!PyUnicode_CheckExact(s.ptr()) || !PyUnicode_IS_ASCII(s.ptr())) return s.attr("strip")();
    const Py_UCS1 *p = PyUnicode_1BYTE_DATA(s.ptr());
    Py_ssize_t lo = 0, hi = PyUnicode_GET_LENGTH(s.ptr());
    if (hi == 0 || (!ascii_space(p[0]) && !ascii_space(p[hi - 1])))
        return py::reinterpret_borrow<py::str>(s);
    while (lo < hi && ascii_space(p[lo])) ++lo;
    while (hi > lo && ascii_space(p[hi - 1])) --hi;
    PyObject *out = PyUnicode_Substring(s.ptr(), lo, hi);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

// -------------------------------------------------------------- classes ----

py::object make_class(py::handle module, const char *name, py::tuple bases, py::dict ns,
                      py::object metaclass) {
    if (!metaclass) metaclass = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject *>(&PyType_Type));
    // The namespace in the order a class statement fills it: __module__ and
    // __qualname__, the annotations, the docstring, then the body.
    py::dict body;
    body["__module__"] = ns.contains("__module__") ? py::object(ns["__module__"])
                                                   : py::object(module.attr("__name__"));
    body["__qualname__"] =
        ns.contains("__qualname__") ? py::object(ns["__qualname__"]) : py::object(py::str(name));
    for (const char *key : {"__annotations__", "__doc__"})
        if (ns.contains(key)) body[key] = ns[key];
    for (auto item : ns)
        if (!body.contains(item.first)) body[item.first] = item.second;
    return metaclass(py::str(name), bases, body);
}

py::object make_abc(py::handle module, const char *name, py::tuple bases, py::dict ns,
                    std::initializer_list<const char *> abstract) {
    py::module_ abc = py::module_::import("abc");
    for (const char *a : abstract) ns[a].attr("__isabstractmethod__") = py::bool_(true);
    return make_class(module, name, bases, ns, abc.attr("ABCMeta"));
}

py::object make_dataclass(py::handle module, const char *name, const std::vector<Field> &fields,
                          py::dict options, py::dict extra_ns, py::object doc) {
    py::module_ dc = py::module_::import("dataclasses");
    py::dict ns;
    py::dict ann;
    for (const Field &f : fields) {
        ann[f.name] = py::str(f.annotation);
        if (f.default_factory) {
            py::dict kw;
            kw["default_factory"] = f.default_factory;
            ns[f.name] = dc.attr("field")(**kw);
        } else if (f.dflt) {
            ns[f.name] = f.dflt;
        }
    }
    ns["__annotations__"] = ann;
    if (doc) ns["__doc__"] = doc;
    for (auto item : extra_ns) ns[item.first] = item.second;
    py::object cls = make_class(module, name, py::tuple(), ns);
    // dataclasses reads sys.modules[cls.__module__] to resolve text
    // annotations; a module body that is still running is not there yet,
    // while a Python module's body runs with its module already in place.
    py::dict modules = py::reinterpret_borrow<py::dict>(PySys_GetObject("modules"));
    py::object modname = module.attr("__name__");
    const bool placed = !modules.contains(modname);
    if (placed) modules[modname] = module;
    py::object out;
    try {
        out = dc.attr("dataclass")(**options)(cls);
    } catch (...) {
        // only the entry gone already is forgiven; anything else replaces the error
        if (placed && PyDict_DelItem(modules.ptr(), modname.ptr()) < 0 && !clear_if(PyExc_KeyError))
            throw py::error_already_set();
        throw;
    }
    if (placed && PyDict_DelItem(modules.ptr(), modname.ptr()) < 0) throw py::error_already_set();
    return out;
}

py::object property(py::object fget) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyProperty_Type))(
        fget);
}

// -------------------------------------------------------------- imports ----

namespace {
// The interpreter's own builtins.__import__, not a replacement.
// It is a method of the builtins module whose C function is the one that
// module's table names __import__.
bool is_builtin_import(PyObject *imp) {
    static PyObject *known = nullptr;  // held: a freed one's address may be reused
    if (imp == known) return true;
    if (!PyCFunction_Check(imp)) return false;
    PyObject *self = PyCFunction_GET_SELF(imp);
    PyModuleDef *def = self && PyModule_Check(self) ? PyModule_GetDef(self) : nullptr;
    if (!def || !def->m_name || std::strcmp(def->m_name, "builtins") != 0 || !def->m_methods)
        return false;
    bool same = false;
    for (PyMethodDef *ml = def->m_methods; ml->ml_name && !same; ++ml)
        same = std::strcmp(ml->ml_name, "__import__") == 0 &&
               ml->ml_meth == PyCFunction_GET_FUNCTION(imp);
    if (same) Py_XSETREF(known, Py_NewRef(imp));
    return same;
}

// Where the import statement forgives any failure of a lookup (CPython's
// own code clears it), an error that stops the program is not forgiven.
void forgive_ordinary() {
    if (!PyErr_Occurred()) return;
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        throw py::error_already_set();
    PyErr_Clear();
}

// A module whose import is still running (`__spec__._initializing`); the
// import system then waits for it, so only the full path may answer.
bool still_initializing(PyObject *mod) {
    static Id id_spec{"__spec__"}, id_init{"_initializing"};
    PyObject *spec = nullptr;
    bool busy = false;
    if (cpython::lookup_attr(mod, id_spec.get(), &spec) > 0) {
        PyObject *v = nullptr;
        if (cpython::lookup_attr(spec, id_init.get(), &v) > 0) {
            busy = PyObject_IsTrue(v) > 0;
            Py_DECREF(v);
        }
        Py_DECREF(spec);
    }
    forgive_ordinary();
    return busy;
}

// The statement's failure of `from m import name` (CPython 3.11 import_from).
[[noreturn]] void cannot_import(PyObject *mod, PyObject *name, PyObject *pkgname) {
    py::object keep_pkg = py::reinterpret_borrow<py::object>(pkgname);
    PyObject *path = PyModule_Check(mod) ? PyModule_GetFilenameObject(mod) : nullptr;
    py::object keep_path = py::reinterpret_steal<py::object>(path);
    py::object shown = pkgname ? keep_pkg : py::str("<unknown module name>");
    PyObject *msg;
    if (!path || !PyUnicode_Check(path)) {
        if (!path && !clear_if(PyExc_SystemError)) throw py::error_already_set();  // no __file__
        msg = PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                   shown.ptr());
        if (!msg) throw py::error_already_set();
        PyErr_SetImportError(msg, pkgname, nullptr);
    } else {
        const char *fmt = still_initializing(mod)
                              ? "cannot import name %R from partially initialized module %R "
                                "(most likely due to a circular import) (%S)"
                              : "cannot import name %R from %R (%S)";
        msg = PyUnicode_FromFormat(fmt, name, shown.ptr(), path);
        if (!msg) throw py::error_already_set();
        PyErr_SetImportError(msg, pkgname, path);
    }
    Py_DECREF(msg);
    throw py::error_already_set();
}

// builtins.__import__ as the statement finds it, held while it is used.
py::object current_import() {
    static Id id_import{"__import__"};
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *imp = builtins ? PyDict_GetItemWithError(builtins, id_import.get()) : nullptr;
    if (!imp) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw py::error_already_set();
    }
    return borrow(imp);
}

// The statement's IMPORT_FROM: the attribute, else a submodule still being
// imported that sys.modules already holds, else its ImportError.
py::object name_from(PyObject *mod, PyObject *name) {
    static Id id_name{"__name__"};
    PyObject *x = nullptr;
    int r = cpython::lookup_attr(mod, name, &x);
    if (r < 0) throw py::error_already_set();
    if (r) return py::reinterpret_steal<py::object>(x);
    PyObject *pkgname = nullptr;
    if (cpython::lookup_attr(mod, id_name.get(), &pkgname) < 0) forgive_ordinary();
    py::object keep_pkg = py::reinterpret_steal<py::object>(pkgname);
    if (!pkgname || !PyUnicode_Check(pkgname)) cannot_import(mod, name, nullptr);
    py::object full = steal(PyUnicode_FromFormat("%U.%U", pkgname, name));
    PyObject *sub = PyImport_GetModule(full.ptr());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
    cannot_import(mod, name, pkgname);
}
}  // namespace

py::object import_from(Id &module, Id &name, PyObject *globals) {
    py::object keep_imp = current_import();
    PyObject *imp = keep_imp.ptr();
    const bool builtin = is_builtin_import(imp);
    if (builtin) {
        // A loaded module that has the name: the full path would hand back
        // exactly that attribute, after a costly miss on `__path__`.
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *cached = PyDict_CheckExact(modules)
                               ? PyDict_GetItemWithError(modules, module.get())
                               : nullptr;
        if (!cached && PyErr_Occurred()) throw py::error_already_set();
        if (cached && cached != Py_None && !still_initializing(cached)) {
            py::object keep = py::reinterpret_borrow<py::object>(cached);
            PyObject *x = nullptr;
            int r = cpython::lookup_attr(cached, name.get(), &x);
            if (r < 0) throw py::error_already_set();
            if (r) return py::reinterpret_steal<py::object>(x);
        }
    }
    py::object fromlist = py::reinterpret_steal<py::object>(PyTuple_Pack(1, name.get()));
    if (!fromlist) throw py::error_already_set();
    PyObject *g = globals ? globals : Py_None;
    PyObject *m;
    if (builtin) {
        m = PyImport_ImportModuleLevelObject(module.get(), globals, nullptr, fromlist.ptr(), 0);
    } else {
        py::object zero = py::int_(0);
        m = PyObject_CallFunctionObjArgs(imp, module.get(), g, Py_None, fromlist.ptr(),
                                         zero.ptr(), nullptr);
    }
    if (!m) throw py::error_already_set();
    py::object mod = py::reinterpret_steal<py::object>(m);
    return name_from(m, name.get());
}

void bind_from(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    static Id id_package{"__package__"}, id_spec{"__spec__"}, id_name{"__name__"},
        id_rpartition{"rpartition"}, id_dot{"."};
    int level = 0;
    while (module[level] == '.') ++level;
    py::str modname(module + level);
    std::vector<py::object> interned;
    for (const char *n : names) interned.push_back(steal(PyUnicode_InternFromString(n)));
    py::tuple fromlist = tuple_of(std::move(interned));
    // The module's own dict once the import system has set __package__ or
    // __spec__ on it; before that, the package its name gives, as a
    // relative import resolves it.
    py::object globals = borrow(PyModule_GetDict(m.ptr()));
    PyObject *pkg = PyDict_GetItemWithError(globals.ptr(), id_package.get());
    PyObject *spec = pkg ? nullptr : PyDict_GetItemWithError(globals.ptr(), id_spec.get());
    if (PyErr_Occurred()) throw py::error_already_set();
    if ((!pkg || pkg == Py_None) && (!spec || spec == Py_None)) {
        py::object name = getattr(m, id_name);
        py::dict context;
        context[id_name.h()] = name;
        context[id_package.h()] = item(call_method(name, id_rpartition, id_dot), 0);
        globals = std::move(context);
    }
    py::object imp = current_import();
    py::object lvl = steal(PyLong_FromLong(level));
    py::object mod = steal(PyObject_CallFunctionObjArgs(imp.ptr(), modname.ptr(), globals.ptr(),
                                                        globals.ptr(), fromlist.ptr(),
                                                        lvl.ptr(), nullptr));
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(fromlist.ptr()); ++k) {
        PyObject *name = PyTuple_GET_ITEM(fromlist.ptr(), k);
        py::object value = name_from(mod.ptr(), name);
        if (PyObject_SetAttr(m.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    }
}

bool read_show_warnings(py::module_ &m, py::handle os) {
    static Id id_getenv{"getenv"}, id_name{"SHOW_WARNINGS"}, id_zero{"0"}, id_one{"1"};
    py::object flag = call_method(os, id_getenv, id_name, id_zero);
    const bool show = equal(flag, id_one);
    m.attr("SHOW_WARNINGS") = py::bool_(show);
    return show;
}

bool optional_import(const std::function<void()> &body, bool show, const char *warning,
                     PyObject *missing) {
    try {
        body();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(missing)) throw;
        if (show) warn(warning);
        return false;
    }
}

// ----------------------------------------------------------------- host ----

void warn(const char *text, PyObject *category, int stacklevel) {
    if (PyErr_WarnEx(category, text, stacklevel) < 0) throw py::error_already_set();
}

void print(py::handle text) {
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *fn = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
    if (!fn) {
        PyErr_SetString(PyExc_RuntimeError, "lost builtins.print");
        throw py::error_already_set();
    }
    py::object keep = borrow(fn);  // the call may rebind builtins.print
    PyObject *r = PyObject_CallOneArg(fn, text.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

bool assertions_enabled() {
    // compared as Python compares it: sys.flags may be anything by now
    static Id id_flags{"flags"}, id_optimize{"optimize"};
    py::object sys = steal(PyImport_ImportModule("sys"));
    py::object level = py::int_(getattr(getattr(sys, id_flags), id_optimize));
    py::object zero = steal(PyLong_FromLong(0));
    return equal(level, zero);
}

void assert_(bool ok, py::handle message) {
    if (ok || !assertions_enabled()) return;
    if (message) PyErr_SetObject(PyExc_AssertionError, message.ptr());
    else PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// -------------------------------------------------------------- modules ----

namespace {
// Every module links its own copy of this library, so this is one module's
// life.  It keeps process-wide state (interned names, its function type), so
// only one interpreter may have it, and its body runs once.
struct ModuleLife {
    PyInterpreterState *owner = nullptr;
    PyObject *module = nullptr;  // handed back to every later import
    bool ran = false;
    const char *doc = nullptr;
    void (*body)(py::module_ &) = nullptr;
} life;

PyObject *create_module(PyObject *spec, PyModuleDef *def) {
    PyInterpreterState *here = PyInterpreterState_Get();
    if (life.owner && life.owner != here) {
        PyErr_Format(PyExc_ImportError, "%s can be loaded into one interpreter per process only",
                     def->m_name);
        return nullptr;
    }
    life.owner = here;
    if (life.module) return Py_NewRef(life.module);
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    life.module = PyModule_NewObject(name);
    Py_DECREF(name);
    return Py_XNewRef(life.module);
}

int exec_module(PyObject *mod) {
    // A re-import gets the module back without its state, so the import
    // system asks again; the body has run.
    if (life.ran) return 0;
    try {
        // pybind11's internals now, not lazily in the first error path; it
        // makes them through PyGILState, which deadlocks in a sub-interpreter
        if (PyInterpreterState_Get() == PyInterpreterState_Main()) cpython::pybind11_internals();
        py::module_ m = py::reinterpret_borrow<py::module_>(mod);
        m.attr("__doc__") = life.doc ? py::object(py::str(life.doc)) : py::object(py::none());
        life.body(m);
        life.ran = true;
        return 0;
    } catch (py::error_already_set &) {
        set_error_from_exception();
    } catch (py::builtin_exception &) {
        set_error_from_exception();
    } catch (std::bad_alloc &) {
        set_error_from_exception();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        set_error_from_exception();
    }
    // as for a Python module whose body raised: the next import starts afresh
    Py_CLEAR(life.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr}};
}  // namespace

PyObject *init_module(PyModuleDef *def, const char *doc, void (*body)(py::module_ &)) {
    life.doc = doc;
    life.body = body;
    def->m_slots = module_slots;
    return PyModuleDef_Init(def);
}

}  // namespace mx
