// The function type: binds arguments exactly as CPython 3.11 binds them for a
// `def` of the same signature (same TypeError texts), then runs the declared
// checks and the C++ implementation behind one exception boundary.
#include "morvex.hpp"

#include <structmember.h>

#include <array>
#include <cstring>
#include <memory>

namespace mx {

namespace {

struct Spec {
    Impl impl = nullptr;
    Py_ssize_t npos = 0;      // positional-or-keyword parameters
    Py_ssize_t nkwonly = 0;   // keyword-only parameters
    bool has_varargs = false;
    bool has_varkw = false;
    std::vector<Check> checks;  // per named parameter
    std::vector<std::string> slot_names;
    Result result = Result::Any;
    bool any_check = false;
    Sig sig;  // as declared
    explicit Spec(Sig s) : sig(std::move(s)) {}
};

struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weaklist;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *defaults;     // tuple or nullptr
    PyObject *kwdefaults;   // dict or nullptr
    PyObject *annotations;  // dict
    PyObject *signature;    // cache, built on first use
    uint64_t signature_kwversion;  // the version of kwdefaults it was built from
    PyObject *globals;      // the defining module's __dict__
    PyObject *names;        // tuple of the named parameters' names (interned)
    Spec *spec;
};

PyTypeObject FuncType;

inline FuncObject *F(PyObject *o) { return reinterpret_cast<FuncObject *>(o); }

// ---- CPython 3.11's own messages for a bad call (Python/ceval.c) ----

void format_missing(const char *kind, std::vector<PyObject *> &names, PyObject *qualname) {
    size_t len = names.size();
    py::object name_str;
    if (len == 1) {
        name_str = py::reinterpret_borrow<py::object>(names[0]);
    } else if (len == 2) {
        name_str = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("%U and %U", names[0], names[1]));
    } else {
        py::list head;
        for (size_t i = 0; i + 2 < len; ++i) head.append(py::handle(names[i]));
        py::str joined = py::str(", ").attr("join")(head);
        name_str = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            "%U, %U, and %U", joined.ptr(), names[len - 2], names[len - 1]));
    }
    if (!name_str) throw py::error_already_set();
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", qualname,
                 static_cast<int>(len), kind, len == 1 ? "" : "s", name_str.ptr());
}

void missing_arguments(FuncObject *f, PyObject **slots, Py_ssize_t start, Py_ssize_t end,
                       bool positional) {
    std::vector<py::object> keep;
    std::vector<PyObject *> names;
    for (Py_ssize_t i = start; i < end; ++i) {
        if (slots[i] == nullptr) {
            PyObject *r = PyObject_Repr(PyTuple_GET_ITEM(f->names, i));
            if (!r) return;
            keep.push_back(py::reinterpret_steal<py::object>(r));
            names.push_back(r);
        }
    }
    format_missing(positional ? "positional" : "keyword-only", names, f->qualname);
}

void too_many_positional(FuncObject *f, Py_ssize_t given, PyObject **slots) {
    const Spec &s = *f->spec;
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = s.npos; i < s.npos + s.nkwonly; ++i)
        if (slots[i]) ++kwonly_given;
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    bool plural;
    py::object sig;
    if (defcount) {
        plural = true;
        sig = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("from %zd to %zd", s.npos - defcount, s.npos));
    } else {
        plural = s.npos != 1;
        sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%zd", s.npos));
    }
    py::object kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat(
            " positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "",
            kwonly_given, kwonly_given != 1 ? "s" : ""));
    } else {
        kwonly_sig = py::str("");
    }
    if (!sig || !kwonly_sig) throw py::error_already_set();
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                 f->qualname, sig.ptr(), plural ? "s" : "", given, kwonly_sig.ptr(),
                 given == 1 && !kwonly_given ? "was" : "were");
}

// Convert or test one bound argument; returns a new reference to what the
// implementation sees, or nullptr with an exception set.
PyObject *apply_check(Check c, PyObject *v, const char *name) {
    switch (c) {
    case Check::Any:
        break;
    case Check::Str:
    case Check::OptStr:
        check_exact(v, &PyUnicode_Type, "str", name, c == Check::OptStr);
        break;
    case Check::Dict:
    case Check::OptDict:
        check_exact(v, &PyDict_Type, "dict", name, c == Check::OptDict);
        break;
    case Check::List:
    case Check::OptList:
        check_exact(v, &PyList_Type, "list", name, c == Check::OptList);
        break;
    case Check::Int:
        return to_int(v, name).release().ptr();
    case Check::Float:
    case Check::OptFloat:
        if (c == Check::OptFloat && v == Py_None) break;
        return to_float(v, name).release().ptr();
    case Check::Bool: {
        int t = PyObject_IsTrue(v);
        if (t < 0) throw py::error_already_set();
        return Py_NewRef(t ? Py_True : Py_False);
    }
    }
    return Py_NewRef(v);
}

constexpr size_t kStack = 16;

PyObject *run(FuncObject *f, PyObject **slots, Py_ssize_t total, PyObject *varargs,
              PyObject *varkw) {
    const Spec &s = *f->spec;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = nullptr;
    std::array<PyObject *, kStack> owned_small;  // filled below before any use
    std::unique_ptr<PyObject *[]> owned_big;
    PyObject **owned = owned_small.data();
    Py_ssize_t nowned = 0;
    try {
        if (s.any_check) {
            if (total > static_cast<Py_ssize_t>(kStack)) {
                owned_big.reset(new PyObject *[total]());
                owned = owned_big.get();
            }
            for (Py_ssize_t i = 0; i < total; ++i) {
                Check c = s.checks[i];
                if (c == Check::Any) {
                    owned[i] = nullptr;
                    continue;
                }
                owned[i] = apply_check(c, slots[i], s.slot_names[i].c_str());
                nowned = i + 1;
                slots[i] = owned[i];
            }
        }
        Call call{slots, varargs, varkw, f->globals};
        py::object r = s.impl(call);
        if (!r) {
            if (!PyErr_Occurred()) r = py::none();
            else throw py::error_already_set();
        }
        if (s.result != Result::Any) check_result(r, s.result);
        result = r.release().ptr();
    } catch (...) {
        set_error_from_exception();
    }
    for (Py_ssize_t i = 0; i < nowned; ++i) Py_XDECREF(owned[i]);
    Py_LeaveRecursiveCall();
    return result;
}

// Keyword-only defaults placed into argument slots: the live __kwdefaults__
// dict may drop them while the call runs Python code.
struct HeldDefaults {
    std::array<PyObject *, kStack> small;  // items[0..n) only
    std::unique_ptr<PyObject *[]> big;
    PyObject **items = small.data();
    Py_ssize_t n = 0;
    explicit HeldDefaults(Py_ssize_t total) {
        if (total > static_cast<Py_ssize_t>(kStack)) {
            big.reset(new PyObject *[total]());
            items = big.get();
        }
    }
    PyObject *hold(PyObject *o) {
        items[n++] = Py_NewRef(o);
        return o;
    }
    ~HeldDefaults() {
        for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(items[i]);
    }
};

PyObject *bind_and_run(FuncObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames);

PyObject *vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return boundary<PyObject *>(nullptr, [&] { return bind_and_run(F(self), args, nargsf, kwnames); });
}

PyObject *bind_and_run(FuncObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (!f->globals) {  // the collector cleared it; a finaliser still calls it
        PyErr_Format(PyExc_SystemError, "%U() called after it was cleared", f->qualname);
        return nullptr;
    }
    const Spec &s = *f->spec;
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = s.npos + s.nkwonly;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    // Fast path: positional arguments only, the rest from the defaults
    // (a read-only tuple, so it outlives the call) and the keyword-only
    // defaults (held for the call, as below).
    if (nkw == 0 && n <= s.npos && !s.has_varargs && !s.has_varkw &&
        total <= static_cast<Py_ssize_t>(kStack)) {
        const Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        const Py_ssize_t first_default = s.npos - defcount;
        if (n >= first_default) {
            // memcpy/memset of a length the compiler does not bound, rather than
            // a loop or `{}`: those it makes into `rep` string instructions,
            // slow to start for a few words
            std::array<PyObject *, kStack> slots;
            std::memcpy(slots.data(), args, static_cast<size_t>(n) * sizeof(PyObject *));
            if (n < s.npos)
                std::memcpy(slots.data() + n, &PyTuple_GET_ITEM(f->defaults, n - first_default),
                            static_cast<size_t>(s.npos - n) * sizeof(PyObject *));
            if (s.nkwonly == 0) return run(f, slots.data(), total, nullptr, nullptr);
            HeldDefaults held(s.nkwonly);
            Py_ssize_t i = s.npos;
            if (f->kwdefaults) {
                for (; i < total; ++i) {
                    PyObject *d =
                        PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->names, i));
                    if (!d) break;
                    slots[i] = held.hold(d);
                }
            }
            if (i == total) return run(f, slots.data(), total, nullptr, nullptr);
            if (PyErr_Occurred()) return nullptr;
            // a keyword-only parameter without its default: the general path words the error
        }
    }

    std::array<PyObject *, kStack> small;
    std::unique_ptr<PyObject *[]> big;
    PyObject **slots = small.data();
    if (total > static_cast<Py_ssize_t>(kStack)) {
        big.reset(new PyObject *[total]());
        slots = big.get();
    } else {
        std::memset(slots, 0, static_cast<size_t>(total) * sizeof(PyObject *));
    }
    HeldDefaults held(s.nkwonly);
    Py_ssize_t ncopy = n < s.npos ? n : s.npos;
    std::memcpy(slots, args, static_cast<size_t>(ncopy) * sizeof(PyObject *));

    py::object varargs, varkw;
    if (s.has_varargs) {
        PyObject *t = PyTuple_New(n > ncopy ? n - ncopy : 0);
        if (!t) return nullptr;
        for (Py_ssize_t i = ncopy; i < n; ++i) PyTuple_SET_ITEM(t, i - ncopy, Py_NewRef(args[i]));
        varargs = py::reinterpret_steal<py::object>(t);
    }
    if (s.has_varkw) {
        PyObject *d = PyDict_New();
        if (!d) return nullptr;
        varkw = py::reinterpret_steal<py::object>(d);
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[n + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return nullptr;
        }
        Py_ssize_t j = 0;
        for (; j < total; ++j)
            if (PyTuple_GET_ITEM(f->names, j) == key) break;
        if (j == total) {
            for (j = 0; j < total; ++j) {
                int eq = PyObject_RichCompareBool(key, PyTuple_GET_ITEM(f->names, j), Py_EQ);
                if (eq < 0) return nullptr;
                if (eq) break;
            }
        }
        if (j == total) {
            if (varkw) {
                if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         f->qualname, key);
            return nullptr;
        }
        if (slots[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         f->qualname, key);
            return nullptr;
        }
        slots[j] = value;
    }
    {
        if (n > s.npos && !s.has_varargs) {
            too_many_positional(f, n, slots);
            return nullptr;
        }
        if (n < s.npos) {
            Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
            Py_ssize_t m = s.npos - defcount;
            bool missing = false;
            for (Py_ssize_t i = n; i < m; ++i)
                if (!slots[i]) missing = true;
            if (missing) {
                missing_arguments(f, slots, 0, m, true);
                return nullptr;
            }
            for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; ++i)
                if (!slots[m + i]) slots[m + i] = PyTuple_GET_ITEM(f->defaults, i);
        }
        if (s.nkwonly) {
            bool missing = false;
            for (Py_ssize_t i = s.npos; i < total; ++i) {
                if (slots[i]) continue;
                PyObject *d = nullptr;
                if (f->kwdefaults) {
                    d = PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->names, i));
                    if (!d && PyErr_Occurred()) return nullptr;
                }
                if (d) slots[i] = held.hold(d);
                else missing = true;
            }
            if (missing) {
                missing_arguments(f, slots, s.npos, total, false);
                return nullptr;
            }
        }
    }
    return run(f, slots, total, varargs.ptr(), varkw.ptr());
}

// ---- the type's Python face ----

int func_traverse(PyObject *self, visitproc visit, void *arg) {
    FuncObject *f = F(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->signature);
    Py_VISIT(f->globals);
    Py_VISIT(f->names);
    if (f->spec) {
        for (const Param &p : f->spec->sig.params) Py_VISIT(p.dflt.ptr());
    }
    return 0;
}

int func_clear(PyObject *self) {
    FuncObject *f = F(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->globals);
    if (f->spec) {
        // moved out first: a released object's finaliser may look at the function
        for (Param &p : f->spec->sig.params) py::object drop = std::move(p.dflt);
    }
    return 0;
}

void func_dealloc(PyObject *self) {
    FuncObject *f = F(self);
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->names);
    // The declaration holds Python objects (defaults); free it with them.
    delete f->spec;
    f->spec = nullptr;
    PyObject_GC_Del(self);
}

PyObject *func_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", F(self)->qualname, self);
}

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *get_text(PyObject *v) { return Py_NewRef(v); }

int set_text(PyObject **slot, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return get_text(F(self)->name); }
int set_name(PyObject *self, PyObject *v, void *) { return set_text(&F(self)->name, v, "__name__"); }
PyObject *get_qualname(PyObject *self, void *) { return get_text(F(self)->qualname); }
int set_qualname(PyObject *self, PyObject *v, void *) {
    return set_text(&F(self)->qualname, v, "__qualname__");
}
// After the collector cleared a function (a finaliser may still reach it).
PyObject *or_none(PyObject *v) { return Py_NewRef(v ? v : Py_None); }
PyObject *get_defaults(PyObject *self, void *) { return or_none(F(self)->defaults); }
PyObject *get_kwdefaults(PyObject *self, void *) { return or_none(F(self)->kwdefaults); }
PyObject *get_annotations(PyObject *self, void *) { return or_none(F(self)->annotations); }
PyObject *get_globals(PyObject *self, void *) { return or_none(F(self)->globals); }

PyObject *build_signature(FuncObject *f) {
    return boundary<PyObject *>(nullptr, [&]() -> PyObject * {
        py::module_ inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        py::object empty = inspect.attr("Parameter").attr("empty");
        py::list params;
        // the defaults as they are now, read as inspect reads a def's
        const Py_ssize_t npos = f->spec->npos;
        const Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        Py_ssize_t at = 0;
        for (const Param &p : f->spec->sig.params) {
            const char *kind = p.kind == Kind::Pos      ? "POSITIONAL_OR_KEYWORD"
                               : p.kind == Kind::KwOnly ? "KEYWORD_ONLY"
                               : p.kind == Kind::VarArgs ? "VAR_POSITIONAL"
                                                         : "VAR_KEYWORD";
            py::object dflt = empty;
            if (p.kind == Kind::Pos) {
                const Py_ssize_t from = npos - ndef;
                if (at >= from && f->defaults) dflt = borrow(PyTuple_GET_ITEM(f->defaults, at - from));
                ++at;
            } else if (p.kind == Kind::KwOnly && f->kwdefaults) {
                py::str key(p.name);
                PyObject *d = PyDict_GetItemWithError(f->kwdefaults, key.ptr());
                if (d) dflt = borrow(d);
                else if (PyErr_Occurred()) throw py::error_already_set();
            }
            py::dict kw;
            kw["default"] = dflt;
            kw["annotation"] = p.has_annotation ? py::object(py::str(p.annotation)) : empty;
            params.append(P(py::str(p.name), P.attr(kind), **kw));
        }
        const Sig &s = f->spec->sig;
        py::object ret = s.has_return_annotation
                             ? py::object(py::str(s.return_annotation))
                             : inspect.attr("Signature").attr("empty");
        py::dict kw;
        kw["return_annotation"] = ret;
        return inspect.attr("Signature")(params, **kw).release().ptr();
    });
}

uint64_t kwdefaults_version(FuncObject *f) {
    return f->kwdefaults ? cpython::dict_version(f->kwdefaults) : 0;
}

// Kept while __kwdefaults__ is unchanged (the dict's version says so); a
// change shows at once, as it does for a def.
PyObject *get_signature(PyObject *self, void *) {
    FuncObject *f = F(self);
    if (f->signature && f->signature_kwversion == kwdefaults_version(f))
        return Py_NewRef(f->signature);
    const uint64_t version = kwdefaults_version(f);
    PyObject *built = build_signature(f);
    if (!built) return nullptr;
    // building ran Python code, which may have changed the defaults again:
    // keep what was built only for the version it was built from
    Py_XSETREF(f->signature, built);
    f->signature_kwversion = version;
    return Py_NewRef(built);
}

PyObject *func_reduce(PyObject *self, PyObject *) { return Py_NewRef(F(self)->qualname); }

PyGetSetDef func_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef func_members[] = {
    {"__module__", T_OBJECT, offsetof(FuncObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FuncObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef func_methods[] = {{"__reduce__", func_reduce, METH_NOARGS, nullptr},
                              {nullptr, nullptr, 0, nullptr}};

PyTypeObject *func_type() {
    static bool ready = false;
    if (!ready) {
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&FuncType), 1);  // static: never freed
        FuncType.tp_name = "function";
        FuncType.tp_basicsize = sizeof(FuncObject);
        FuncType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                            Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                            Py_TPFLAGS_IMMUTABLETYPE;
        FuncType.tp_vectorcall_offset = offsetof(FuncObject, vectorcall);
        FuncType.tp_call = PyVectorcall_Call;
        FuncType.tp_dictoffset = offsetof(FuncObject, dict);
        FuncType.tp_weaklistoffset = offsetof(FuncObject, weaklist);
        FuncType.tp_traverse = func_traverse;
        FuncType.tp_clear = func_clear;
        FuncType.tp_dealloc = func_dealloc;
        FuncType.tp_repr = func_repr;
        FuncType.tp_descr_get = func_descr_get;
        FuncType.tp_getset = func_getset;
        FuncType.tp_members = func_members;
        FuncType.tp_methods = func_methods;
        if (PyType_Ready(&FuncType) < 0) throw py::error_already_set();
        ready = true;
    }
    return &FuncType;
}

std::string signature_line(const Sig &s) {
    std::string out = s.qualname_.empty() ? s.name_ : s.qualname_;
    out += '(';
    bool first = true;
    bool star_done = false;
    for (const Param &p : s.params) {
        if (!first) out += ", ";
        first = false;
        if (p.kind == Kind::KwOnly && !star_done) {
            out += "*, ";
            star_done = true;
        }
        if (p.kind == Kind::VarArgs) {
            out += '*';
            star_done = true;
        }
        if (p.kind == Kind::VarKw) out += "**";
        out += p.name;
        if (p.dflt) {
            py::str r = py::repr(p.dflt);
            out += '=';
            out += std::string(r);
        }
    }
    out += ')';
    return out;
}

}  // namespace

// ---------------------------------------------------------------- Sig ----

Sig::Sig(std::string name) : name_(std::move(name)) {}

Sig &Sig::push(const char *name, Kind kind, Check check, py::object dflt, const char *ann) {
    Param p;
    p.name = name;
    p.kind = kind;
    if (kind == Kind::Pos && saw_kwonly) p.kind = Kind::KwOnly;
    p.check = check;
    p.dflt = std::move(dflt);
    if (ann) {
        p.annotation = ann;
        p.has_annotation = true;
    }
    params.push_back(std::move(p));
    return *this;
}

Sig &Sig::arg(const char *n) { return push(n, Kind::Pos, Check::Any, py::object(), nullptr); }
Sig &Sig::arg(const char *n, Check c) { return push(n, Kind::Pos, c, py::object(), nullptr); }
Sig &Sig::arg(const char *n, const char *a) { return push(n, Kind::Pos, Check::Any, py::object(), a); }
Sig &Sig::arg(const char *n, Check c, const char *a) { return push(n, Kind::Pos, c, py::object(), a); }
Sig &Sig::opt(const char *n, py::object d) { return push(n, Kind::Pos, Check::Any, std::move(d), nullptr); }
Sig &Sig::opt(const char *n, py::object d, Check c) { return push(n, Kind::Pos, c, std::move(d), nullptr); }
Sig &Sig::opt(const char *n, py::object d, const char *a) {
    return push(n, Kind::Pos, Check::Any, std::move(d), a);
}
Sig &Sig::opt(const char *n, py::object d, Check c, const char *a) {
    return push(n, Kind::Pos, c, std::move(d), a);
}
Sig &Sig::kwonly() {
    saw_kwonly = true;
    return *this;
}
Sig &Sig::varargs(const char *n, const char *a) {
    saw_kwonly = true;
    return push(n, Kind::VarArgs, Check::Any, py::object(), a);
}
Sig &Sig::varkw(const char *n, const char *a) {
    return push(n, Kind::VarKw, Check::Any, py::object(), a);
}
Sig &Sig::returns(const char *a, Result r) {
    return_annotation = a;
    has_return_annotation = true;
    result = r;
    return *this;
}
Sig &Sig::returns(Result r) {
    result = r;
    return *this;
}
Sig &Sig::doc(std::string d) {
    docstring = std::move(d);
    has_docstring = true;
    return *this;
}
Sig &Sig::lambda() {
    is_lambda = true;
    name_ = "<lambda>";
    return *this;
}

// -------------------------------------------------------------- making ----

py::object function(py::handle module, Sig sig, Impl impl) {
    PyTypeObject *tp = func_type();
    auto spec = std::make_unique<Spec>(std::move(sig));
    Sig &s = spec->sig;
    if (s.is_lambda && s.qualname_.empty()) s.qualname_ = "<lambda>";
    spec->impl = impl;
    spec->result = s.result;

    // Named parameters first (positional, then keyword-only), as CPython lays out locals.
    std::vector<const Param *> ordered;
    for (auto &p : s.params)
        if (p.kind == Kind::Pos) ordered.push_back(&p);
    for (auto &p : s.params)
        if (p.kind == Kind::KwOnly) ordered.push_back(&p);
    py::list defaults;
    py::dict kwdefaults;
    std::vector<py::object> interned;
    for (const Param *p : ordered) interned.push_back(steal(PyUnicode_InternFromString(p->name.c_str())));
    py::tuple names = tuple_of(std::move(interned));
    for (size_t i = 0; i < ordered.size(); ++i) {
        const Param &p = *ordered[i];
        PyObject *nm = PyTuple_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i));
        spec->checks.push_back(p.check);
        spec->slot_names.push_back(p.name);
        if (p.check != Check::Any) spec->any_check = true;
        if (p.kind == Kind::Pos) {
            ++spec->npos;
            if (p.dflt) defaults.append(p.dflt);
            else if (defaults.size())
                throw std::logic_error("non-default parameter follows default parameter");
        } else {
            ++spec->nkwonly;
            if (p.dflt) kwdefaults[py::handle(nm)] = p.dflt;
        }
    }
    py::dict annotations;
    for (auto &p : s.params) {
        if (p.kind == Kind::VarArgs) spec->has_varargs = true;
        if (p.kind == Kind::VarKw) spec->has_varkw = true;
        if (p.has_annotation) annotations[py::str(p.name)] = py::str(p.annotation);
    }
    if (s.has_return_annotation) annotations["return"] = py::str(s.return_annotation);

    py::object doc;
    if (s.is_lambda) doc = py::none();
    else {
        std::string text = signature_line(s);
        if (s.has_docstring) text += "\n\n" + s.docstring;
        doc = py::str(text);
    }

    py::object defaults_tuple;
    if (defaults.size()) defaults_tuple = steal(PySequence_Tuple(defaults.ptr()));
    py::object name = py::str(s.name_);
    py::object qualname = py::str(s.qualname_.empty() ? s.name_ : s.qualname_);
    py::object modname = module.attr("__name__");
    py::object globals = borrow(PyModule_GetDict(module.ptr()));
    if (!globals) throw py::error_already_set();
    FuncObject *f = PyObject_GC_New(FuncObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = vectorcall;
    f->dict = nullptr;
    f->weaklist = nullptr;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = modname.release().ptr();
    f->doc = doc.release().ptr();
    f->defaults = defaults_tuple.release().ptr();
    f->kwdefaults = kwdefaults.size() ? kwdefaults.release().ptr() : nullptr;
    f->annotations = annotations.release().ptr();
    f->signature = nullptr;
    f->signature_kwversion = 0;
    f->globals = globals.release().ptr();
    f->names = names.release().ptr();
    f->spec = spec.release();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

py::object method(py::handle module, const char *class_name, Sig sig, Impl impl) {
    if (sig.qualname_.empty()) sig.qualname_ = std::string(class_name) + "." + sig.name_;
    return function(module, std::move(sig), impl);
}

}  // namespace mx
