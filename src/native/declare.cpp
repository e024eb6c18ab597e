// Declarations written beside their implementations, made into functions
// when the module body asks for them; calls by vectorcall with keyword
// names; the unpacking statement.
#include "morvex.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mx {
namespace detail {

Decl::Decl(DeclList &list, DeclKind kind_, const char *owner_, const char *key_,
           std::initializer_list<const char *> names_, SigMaker make_, Impl impl_)
    : kind(kind_), owner(owner_), key(key_), names(names_), make(make_), impl(impl_) {
    *list.tail = this;
    list.tail = &next;
}

namespace {

// A body names a parameter that is a C++ keyword with a trailing underscore
// (`default_` for `default`).
bool same_name(const std::string &declared, const char *taken) {
    if (declared == taken) return true;
    const size_t n = std::strlen(taken);
    return n > 1 && taken[n - 1] == '_' && declared.size() == n - 1 &&
           declared.compare(0, n - 1, taken, n - 1) == 0;
}

// The body's parameters must be the declaration's named ones, in slot order.
void check_names(const Decl &d, const Sig &s) {
    std::vector<const std::string *> slots;
    for (const Param &p : s.params)
        if (p.kind == Kind::Pos) slots.push_back(&p.name);
    for (const Param &p : s.params)
        if (p.kind == Kind::KwOnly) slots.push_back(&p.name);
    bool same = slots.size() == d.names.size();
    for (size_t i = 0; same && i < slots.size(); ++i) same = same_name(*slots[i], d.names[i]);
    if (same) return;
    std::string declared, taken;
    for (const std::string *n : slots) declared += (declared.empty() ? "" : ", ") + *n;
    for (const char *n : d.names) taken += std::string(taken.empty() ? "" : ", ") + n;
    throw std::logic_error(std::string("the declaration of ") + d.key + " names (" + declared +
                           ") but its implementation takes (" + taken + ")");
}

py::object make(py::module_ &m, Decl &d) {
    Sig s = d.make(m);
    check_names(d, s);
    d.made = true;
    if (d.kind == DeclKind::Method) return method(m, d.owner, std::move(s), d.impl);
    return function(m, std::move(s), d.impl);
}

}  // namespace

void define_functions(py::module_ &m, DeclList &list, const char *through) {
    for (Decl *d = list.head; d; d = d->next) {
        if (d->kind != DeclKind::Function || d->made) continue;
        m.attr(d->key) = make(m, *d);
        if (through && std::strcmp(d->key, through) == 0) return;
    }
    if (through) throw std::logic_error(std::string("no function declared as ") + through);
}

py::dict class_methods(py::module_ &m, DeclList &list, const char *cls) {
    py::dict ns;
    for (Decl *d = list.head; d; d = d->next)
        if (d->kind == DeclKind::Method && !d->made && std::strcmp(d->owner, cls) == 0)
            ns[d->key] = make(m, *d);
    return ns;
}

py::object callable(py::module_ &m, DeclList &list, const char *key) {
    for (Decl *d = list.head; d; d = d->next)
        if (d->kind == DeclKind::Callable && std::strcmp(d->key, key) == 0) return make(m, *d);
    throw std::logic_error(std::string("no callable declared as ") + key);
}

void start_body(DeclList &list) {
    for (Decl *d = list.head; d; d = d->next) d->made = false;
}

void check_all_made(DeclList &list) {
    for (Decl *d = list.head; d; d = d->next)
        if (!d->made)
            throw std::logic_error(std::string(d->key) + " is declared but the module never makes it");
}

// ---------------------------------------------------------------- calls ----

namespace {
// A call site passes the same names on every call: keep the tuple made for
// each sequence of names, as the interpreter keeps a call's keyword names
// among its code's constants.  A slot holds the last sequence hashed to it,
// keyed by the texts themselves, which the tuple keeps alive; the caller
// gets its own reference, so replacing a slot during a call frees nothing
// in use.
constexpr size_t kNamesSlots = 64, kNamesMax = 8;
struct NamesSlot {
    PyObject *names[kNamesMax];
    size_t n = 0;
    PyObject *tuple = nullptr;
};
NamesSlot names_cache[kNamesSlots];

py::object kwnames(Id *const *ids, size_t nkw) {
    if (nkw == 0) return py::object();
    const bool cached = nkw <= kNamesMax;
    if (!cached) {
        std::vector<py::object> all;
        all.reserve(nkw);
        for (size_t i = 0; i < nkw; ++i) all.push_back(borrow(ids[i]->get()));
        return tuple_of(std::move(all));
    }
    PyObject *names[kNamesMax];  // interned for good: borrowed
    uintptr_t h = nkw;
    for (size_t i = 0; i < nkw; ++i) {
        names[i] = ids[i]->get();
        h = h * 31 + (reinterpret_cast<uintptr_t>(names[i]) >> 4);
    }
    NamesSlot &slot = names_cache[h % kNamesSlots];
    if (slot.tuple && slot.n == nkw &&
        std::equal(names, names + nkw, static_cast<PyObject *const *>(slot.names)))
        return borrow(slot.tuple);
    py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
    for (size_t i = 0; i < nkw; ++i)  // made above: nothing runs between the slots
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
    std::copy(names, names + nkw, slot.names);
    slot.n = nkw;
    Py_XSETREF(slot.tuple, Py_NewRef(t.ptr()));
    return t;
}
}  // namespace

py::object vectorcall(PyObject *f, PyObject **argv, size_t npos, Id *const *names, size_t nkw) {
    py::object kn = kwnames(names, nkw);
    return steal(PyObject_Vectorcall(f, argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kn.ptr()));
}

py::object vectorcall_method(Id &name, PyObject **argv, size_t npos, Id *const *names,
                             size_t nkw) {
    py::object kn = kwnames(names, nkw);
    // a module's function is called without the method lookup's trip
    // through the generic attribute path
    if (PyObject *f = module_entry(argv[1], name)) {
        py::object keep = borrow(f);
        return steal(PyObject_Vectorcall(f, argv + 2, (npos - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kn.ptr()));
    }
    return steal(PyObject_VectorcallMethod(name.get(), argv + 1,
                                           npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kn.ptr()));
}

}  // namespace detail

// ------------------------------------------------------------ unpacking ----

std::vector<py::object> unpack(py::handle value, size_t n, bool starred) {
    PyObject *v = value.ptr();
    if (PyObject *const *items = starred ? nullptr : detail::exact_items(v, n)) {
        std::vector<py::object> out;
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) out.push_back(borrow(items[i]));
        return out;
    }
    PyObject *it = PyObject_GetIter(v);
    if (!it) {
        // CPython 3.11's unpack_iterable
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
            !PySequence_Check(v)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(v)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    out.reserve(n + 1);
    while (starred || out.size() <= n) {
        PyObject *x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        out.push_back(py::reinterpret_steal<py::object>(x));
    }
    if (out.size() < n) {
        if (starred)
            PyErr_Format(PyExc_ValueError,
                         "not enough values to unpack (expected at least %zu, got %zu)", n,
                         out.size());
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)",
                         n, out.size());
        throw py::error_already_set();
    }
    if (!starred && out.size() > n) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    return out;
}

}  // namespace mx
