// Shared machinery of every morvex_data extension module: a function type
// that looks like a Python `def` to callers and to `inspect`, argument and
// result checks with one message format, module globals read at call time,
// the C API's everyday operations, class builders and the host's warnings,
// print and assertions.
#pragma once

#include <pybind11/pybind11.h>

#include "cpython.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace mx {

// ---------------------------------------------------------------- names ----

// An interned Python text made once per process on first use; use it for
// attribute and key names that are looked up on every call.
struct Id {
    const char *text;
    PyObject *obj = nullptr;
    // Call::global's cache: the value found in `dict` at `version` (borrowed;
    // valid while the dictionary is unchanged, as for CPython's LOAD_GLOBAL).
    PyObject *dict = nullptr;
    uint64_t version = 0;
    PyObject *value = nullptr;
    explicit constexpr Id(const char *t) : text(t) {}
    // borrowed, never null (or throws); inline, as bodies read names on every call
    PyObject *get() { return obj ? obj : intern(); }
    py::handle h() { return get(); }
    operator py::handle() { return get(); }

private:
    PyObject *intern();                     // the first use
};

// --------------------------------------------------------------- objects ----

// The C API's everyday operations, a failure raised as py::error_already_set
// so that no module writes the null or -1 test itself.

// Own the new reference a C-API call returned; null (an error is set) throws.
inline py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}
inline py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

namespace detail {
// A plain module's attribute that is no dunder is the entry of its dict, as
// the full lookup finds it: every data descriptor of the (immutable) module
// type is a dunder.  Borrowed; null where the full lookup must answer.
// The name's cache of Call::global serves here too: keyed by the dict and
// its version, it cannot answer for another dict.
inline PyObject *module_entry(PyObject *o, Id &name) {
    if (!PyModule_CheckExact(o) || (name.text[0] == '_' && name.text[1] == '_')) return nullptr;
    PyObject *d = PyModule_GetDict(o);
    if (!d) return nullptr;
    const uint64_t version = cpython::dict_version(d);
    if (name.dict == d && name.version == version) return name.value;
    PyObject *v = PyDict_GetItemWithError(d, name.get());  // text keys: no error
    if (v) {
        name.dict = d;
        name.version = version;
        name.value = v;
    }
    return v;
}
}  // namespace detail

// o.name
inline py::object getattr(py::handle o, Id &name) {
    if (PyObject *v = detail::module_entry(o.ptr(), name)) return borrow(v);
    return steal(PyObject_GetAttr(o.ptr(), name.get()));
}

// bool(o)
inline bool truth(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// `a == b` and `a < b` as a condition sees them (an object equals itself).
inline bool equal(py::handle a, py::handle b) {
    int t = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}
inline bool equal(py::handle a, const char *text) { return equal(a, py::str(text)); }
inline bool less(py::handle a, py::handle b) {
    int t = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// The value of `a <op> b` (op: Py_EQ, Py_LT, ...): a frame or an array answers with a mask.
inline py::object compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `x in container`
inline bool contains(py::handle container, py::handle x) {
    int t = PySequence_Contains(container.ptr(), x.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// len(o)
inline Py_ssize_t len(py::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// a + b
inline py::object add(py::handle a, py::handle b) {
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}

// seq[i] as the subscript runs it: an int key, handed to __getitem__ as it is.
inline py::object item(py::handle seq, Py_ssize_t i) {
    py::object key = steal(PyLong_FromSsize_t(i));
    return steal(PyObject_GetItem(seq.ptr(), key.ptr()));
}

// ------------------------------------------------ while Python code runs ----
//
// Any call that can run Python code (a dunder, a callback, a pandas method, a
// module global, a release that runs a finaliser, a collection) lets that
// code reach the function's own objects (gc.get_referrers, gc.get_objects, a
// profiler, another thread) and raise anything, KeyboardInterrupt included.
// So, as in CPython's own C code:
// - a borrowed reference, a length or a slot index holds only until the next
//   such call: after it, read the length again and hold each item for as
//   long as it is used (size, item_at, for_each below);
// - a list or tuple that Python code can reach is built by appending, or
//   filled only with values computed before it exists (list_of, tuple_of),
//   so that none is ever seen half-built;
// - an error is cleared only when it is the one expected (clear_if; in a
//   catch block, rethrow what `matches` does not name);
// - a value Python code produced is never cast to a C++ number without the
//   check Python would make: no pybind11 cast<T>() of it, Python's own
//   arithmetic and comparisons instead.

// len() of an exact list or tuple as it is now.
inline Py_ssize_t size(py::handle seq) {
    PyObject *s = seq.ptr();
    return PyList_Check(s) ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s);
}

// seq[i] of an exact list or tuple, held; null when i is past the end it has now.
inline py::object item_at(py::handle seq, Py_ssize_t i) {
    PyObject *s = seq.ptr();
    if (i < 0 || i >= size(seq)) return py::object();
    return borrow(PyList_Check(s) ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i));
}

// `for x in seq:` over a list or tuple, as its iterator runs it: the length
// read again before each item, each item held while `body(item)` runs.  A
// body that returns bool ends the loop by returning false (`break`).
template <class Body>
void for_each(py::handle seq, Body &&body) {
    for (Py_ssize_t i = 0;; ++i) {
        py::object x = item_at(seq, i);
        if (!x) return;
        if constexpr (std::is_same_v<decltype(body(x)), bool>) {
            if (!body(x)) return;
        } else {
            body(x);
        }
    }
}

// A new list (tuple) of values computed before it exists.
py::list list_of(std::vector<py::object> &&items);
py::tuple tuple_of(std::vector<py::object> &&items);

// Clear the error that is set if it is an instance of `expected` and answer
// true; anything else (KeyboardInterrupt, MemoryError, ...) stays set, false.
bool clear_if(PyObject *expected);

// obj[key] = value, with the reference count a Python caller would have.
void setitem(py::handle obj, py::handle key, py::handle value);

// raise type(message); a tuple message would be spread over the arguments.
[[noreturn]] void raise(PyObject *type, py::handle message);

// Turn the C++ exception being handled into the Python error it stands for
// (call only inside a catch block).
void set_error_from_exception() noexcept;

// Run `body` at an entry point CPython calls; any C++ exception becomes a
// Python error and `fail` is returned.
template <class R, class Body>
R boundary(R fail, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_exception();
        return fail;
    }
}

// ----------------------------------------------------------------- calls ----

// f(a, b, name=value, ...) and o.name(...) by vectorcall: positional
// arguments are handles (py::object, py::handle, an Id's text), keyword
// arguments mx::kw(id, value) after them.  The keyword names travel as a
// tuple of interned texts, never as a dict, so a call into one of our own
// functions binds without building one.
struct Kw {
    Id &name;
    py::handle value;
};
inline Kw kw(Id &name, py::handle value) { return {name, value}; }

namespace detail {
template <class T>
inline constexpr bool is_kw = std::is_same_v<std::decay_t<T>, Kw>;
template <class... A>
constexpr bool keywords_last() {
    constexpr bool flags[] = {is_kw<A>..., true};
    bool seen = false;
    for (size_t i = 0; i + 1 < sizeof(flags); ++i) {
        if (flags[i]) seen = true;
        else if (seen) return false;
    }
    return true;
}
inline PyObject *arg_ptr(const Kw &k) { return k.value.ptr(); }
inline PyObject *arg_ptr(py::handle h) { return h.ptr(); }
template <class T>
inline Id *kw_name(T &&a) {
    if constexpr (is_kw<T>) return &a.name;
    else return nullptr;
}
// argv[0] is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET); argv[1..]
// holds npos positional then nkw keyword values.
py::object vectorcall(PyObject *f, PyObject **argv, size_t npos, Id *const *names, size_t nkw);
py::object vectorcall_method(Id &name, PyObject **argv, size_t npos, Id *const *names,
                             size_t nkw);
}  // namespace detail

template <class... A>
py::object call(py::handle f, A &&...a) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments go after positional ones");
    constexpr size_t nkw = (size_t{0} + ... + size_t{detail::is_kw<A>});
    PyObject *argv[sizeof...(A) + 1] = {nullptr, detail::arg_ptr(std::forward<A>(a))...};
    Id *names[nkw + 1] = {};
    size_t k = 0;
    ((detail::is_kw<A> ? void(names[k++] = detail::kw_name(a)) : void()), ...);
    (void)k;
    return detail::vectorcall(f.ptr(), argv, sizeof...(A) - nkw, names, nkw);
}

template <class... A>
py::object call_method(py::handle o, Id &name, A &&...a) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments go after positional ones");
    constexpr size_t nkw = (size_t{0} + ... + size_t{detail::is_kw<A>});
    PyObject *argv[sizeof...(A) + 2] = {nullptr, o.ptr(), detail::arg_ptr(std::forward<A>(a))...};
    Id *names[nkw + 1] = {};
    size_t k = 0;
    ((detail::is_kw<A> ? void(names[k++] = detail::kw_name(a)) : void()), ...);
    (void)k;
    return detail::vectorcall_method(name, argv, sizeof...(A) + 1 - nkw, names, nkw);
}

// f(**kwargs): the entries of a dict whose keys are known only at run time
// as the call's keywords (the callee refuses a key that is not text).
inline py::object call_kwargs(py::handle f, py::handle kwargs) {
    py::object noargs = steal(PyTuple_New(0));
    return steal(PyObject_Call(f.ptr(), noargs.ptr(), kwargs.ptr()));
}

// `a, b, ... = value` with the interpreter's messages: exactly n items, or
// with `starred` (`a, b, *rest = value`) at least n, all of them returned.
std::vector<py::object> unpack(py::handle value, size_t n, bool starred = false);

namespace detail {
// The items of an exact tuple or list of n, read in place as UNPACK_SEQUENCE
// reads them (borrowed); null for anything else.
inline PyObject *const *exact_items(PyObject *v, size_t n) {
    if (PyTuple_CheckExact(v))
        return static_cast<size_t>(PyTuple_GET_SIZE(v)) == n ? &PyTuple_GET_ITEM(v, 0) : nullptr;
    if (PyList_CheckExact(v) && n > 0 && static_cast<size_t>(PyList_GET_SIZE(v)) == n)
        return &PyList_GET_ITEM(v, 0);
    return nullptr;
}
}  // namespace detail

// `a, b = value` into a fixed number of names, without a heap allocation:
//   auto [key, item] = mx::unpack<2>(pair);
template <size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> out;
    if (PyObject *const *items = detail::exact_items(value.ptr(), N)) {
        for (size_t i = 0; i < N; ++i) out[i] = borrow(items[i]);
    } else {
        std::vector<py::object> all = unpack(value, N);
        for (size_t i = 0; i < N; ++i) out[i] = std::move(all[i]);
    }
    return out;
}

// A module global as the module bound it at load, held for the life of the
// process: a call whose global still holds it may take a direct path, one
// that was rebound is served as the object it now is.
class Own {
public:
    void set(py::handle o) {
        Py_XINCREF(o.ptr());
        Py_XSETREF(obj_, o.ptr());
    }
    bool held_by(py::handle current) const { return obj_ && current.ptr() == obj_; }
    PyObject *get() const { return obj_; }

private:
    PyObject *obj_ = nullptr;
};

// ---------------------------------------------------------- declarations ----

// Declared check (and conversion) applied to a bound argument before the
// implementation runs.  Opt* forms also accept None.
enum class Check : uint8_t {
    Any,            // no test
    Str, OptStr,    // exactly str
    Dict, OptDict,  // exactly dict
    List, OptList,  // exactly list
    Int,            // any number, converted to int by truncation
    Float, OptFloat,// any number, converted to float
    Bool,           // truth of whatever is given, converted to True/False
};

// Declared result check: a result of another type raises TypeError.
enum class Result : uint8_t { Any, Str, OptStr, List, Dict, OptDict };

enum class Kind : uint8_t { Pos, KwOnly, VarArgs, VarKw };

struct Param {
    std::string name;
    Kind kind = Kind::Pos;
    Check check = Check::Any;
    py::object dflt;          // null: no default
    std::string annotation;   // empty: none
    bool has_annotation = false;
};

// Builder for a function's declaration, written right above its
// implementation:
//   mx::Sig("invert_map").arg("mapping", mx::Check::Dict, "Dict[str, str]")
//        .returns("Dict[str, str]", mx::Result::Dict)
class Sig {
public:
    explicit Sig(std::string name);

    // positional-or-keyword (or keyword-only after kwonly() / varargs())
    Sig &arg(const char *name);
    Sig &arg(const char *name, Check check);
    Sig &arg(const char *name, const char *annotation);
    Sig &arg(const char *name, Check check, const char *annotation);
    // with a default captured now, at module load
    Sig &opt(const char *name, py::object dflt);
    Sig &opt(const char *name, py::object dflt, Check check);
    Sig &opt(const char *name, py::object dflt, const char *annotation);
    Sig &opt(const char *name, py::object dflt, Check check, const char *annotation);
    Sig &kwonly();                                        // the bare `*`
    Sig &varargs(const char *name = "args", const char *annotation = nullptr);
    Sig &varkw(const char *name = "kwargs", const char *annotation = nullptr);
    Sig &returns(const char *annotation, Result check = Result::Any);
    Sig &returns(Result check);                           // checked, no annotation
    Sig &doc(std::string docstring);                      // appended after the signature line
    Sig &lambda();                                        // "<lambda>", no __doc__

    // what the declaration built
    std::string name_, qualname_;
    std::vector<Param> params;
    std::string return_annotation;
    bool has_return_annotation = false;
    Result result = Result::Any;
    std::string docstring;
    bool has_docstring = false;
    bool is_lambda = false;
    bool saw_kwonly = false;

private:
    Sig &push(const char *name, Kind kind, Check check, py::object dflt, const char *ann);
};

// ------------------------------------------------------------------ call ----

// What an implementation receives: the bound, checked arguments.
struct Call {
    PyObject *const *slots;   // one per named parameter, in declaration order (borrowed)
    PyObject *varargs;        // tuple or nullptr (borrowed)
    PyObject *varkw;          // dict or nullptr (borrowed)
    PyObject *globals;        // the defining module's __dict__ (borrowed)

    py::handle operator[](size_t i) const { return slots[i]; }
    bool is_none(size_t i) const { return slots[i] == Py_None; }
    py::dict kwargs() const;    // **kwargs (empty dict when not declared)

    // Module global (then builtin) looked up now; NameError with the
    // interpreter's text when unbound.
    py::object global(Id &name) const;
};

using Impl = py::object (*)(Call &);

// Make a function object.  `module` is the module whose __dict__ is the
// function's globals and whose __name__ is its __module__.
py::object function(py::handle module, Sig sig, Impl impl);

// A method for a class built at load: qualname "Class.name".
py::object method(py::handle module, const char *class_name, Sig sig, Impl impl);

// ----------------------------------------------------------------- checks ----

// Raise TypeError "Argument 'x' has incorrect type (expected T, got U)".
[[noreturn]] void bad_arg_type(const char *arg, const char *expected, py::handle got);
// Exact-type test (no subclass), optionally allowing None.
void check_exact(py::handle v, PyTypeObject *t, const char *tname, const char *arg,
                 bool allow_none = false);
// Numbers: any number, converted (int by truncation).  Raise the message above otherwise.
py::object to_int(py::handle v, const char *arg);
py::object to_float(py::handle v, const char *arg);
// Result test: TypeError "Expected T, got U".
void check_result(py::handle v, Result r);
// short type name, as type(x).__name__
std::string type_name(py::handle v);

// ------------------------------------------------------------ text rules ----

// Python's str.upper / str.lower / str.strip: ASCII fast path, other text
// through the str method itself, so results never differ from Python.
py::str str_upper(py::handle s);
py::str str_lower(py::handle s);
py::str str_strip(py::handle s);   // str.strip() without arguments
// str.isspace() of an ASCII code point: \t \n \v \f \r, the separators
// 0x1C-0x1F and the blank
inline bool ascii_space(Py_UCS1 ch) {
    return (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x1C && ch <= 0x20);
}
// UTF-8 view of a str (valid while s lives)
std::string_view utf8(py::handle s);
// f"{v}", that is format(v, ""); a str is its own text, without the call
inline py::object format(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return borrow(v.ptr());
    return steal(PyObject_Format(v.ptr(), nullptr));
}
// a + b + ... of texts (at least one part; a single part is handed back as itself)
py::str concat(std::initializer_list<py::handle> parts);
// ["a", "b", ...]: a new list of texts
py::list text_list(std::initializer_list<const char *> items);

// --------------------------------------------------------------- classes ----

// type(name, bases, ns) with __module__ and __qualname__ set from the module.
py::object make_class(py::handle module, const char *name, py::tuple bases, py::dict ns,
                      py::object metaclass = py::object());
// abc.ABCMeta class; every function in `abstract` is marked
// __isabstractmethod__ = True and placed in the namespace.
py::object make_abc(py::handle module, const char *name, py::tuple bases, py::dict ns,
                    std::initializer_list<const char *> abstract);

struct Field {
    const char *name;
    const char *annotation;        // kept as text
    py::object dflt;               // null: required
    py::object default_factory;    // null: none
};
// A dataclass made by the host's `dataclasses.dataclass(**options)`.
py::object make_dataclass(py::handle module, const char *name, const std::vector<Field> &fields,
                          py::dict options, py::dict extra_ns = py::dict(),
                          py::object doc = py::object());

// Read-only property whose getter is `fget` (one of our functions).
py::object property(py::object fget);

// ---------------------------------------------------------------- imports ----

// `from <module> import <name>` as the statement runs it: through the
// current builtins.__import__ (the interpreter's own path when it is not
// replaced), then the attribute, with the statement's ImportError texts.
// `globals` is what the statement would pass: the calling module's __dict__.
py::object import_from(Id &module, Id &name, PyObject *globals);

// Run `body`, which imports a package that may be missing: an error of class
// `missing` is caught (warned with `warning` when `show`) and gives false; any
// other error passes through.
bool optional_import(const std::function<void()> &body, bool show, const char *warning,
                     PyObject *missing = PyExc_ModuleNotFoundError);

// `from <module> import <names>` in a module body, as the statement runs
// it (a leading dot makes it relative to the module's package): each name
// is bound as an attribute of `m`, in order.
void bind_from(py::module_ &m, const char *module, std::initializer_list<const char *> names);

// SHOW_WARNINGS as a module reads it at load, `os.getenv("SHOW_WARNINGS",
// "0") == "1"`, bound as the module's SHOW_WARNINGS and returned.
bool read_show_warnings(py::module_ &m, py::handle os);

// ------------------------------------------------------------------ host ----

// warnings.warn(text, category, stacklevel)
void warn(const char *text, PyObject *category = PyExc_UserWarning, int stacklevel = 1);
// builtins.print to the current sys.stdout
void print(py::handle text);
// An `assert` statement: skipped under `python -O`.
bool assertions_enabled();
void assert_(bool ok, py::handle message = py::handle());

// ----------------------------------------------------- declared functions ----
//
// A function is written as its declaration directly above its body:
//
//   MX_FUNCTION(rename_with_map, (df, mapping, columns),
//               .arg("df", "pd.DataFrame")
//               .arg("mapping", Check::Dict, "Dict[str, str]")
//               .kwonly()
//               .opt("columns", py::bool_(true), Check::Bool, "bool")) {
//       ... df, mapping and columns are the bound, checked arguments ...
//   }
//
// The second argument names the parameters the body receives as py::handle,
// in slot order (positional, then keyword-only; one that is a C++ keyword
// takes a trailing underscore, `default_`); the rest continues
// mx::Sig("<name>") and runs when the module loads (`m` is the module, for
// defaults read from it).  The body also sees `c`, the call: its globals,
// *args and **kwargs.  Loading refuses a declaration whose parameters are not
// the ones the body names.  The module body binds the functions with
// mx::define_functions(m) in the order they are declared; MX_METHOD
// declarations go into a class namespace through mx::class_methods(m,
// "Class"), and MX_CALLABLE ones are made by mx::callable(m, "name") for the
// module's own use, unbound.

namespace detail {
struct Decl;
struct DeclList {
    Decl *head = nullptr;
    Decl **tail = &head;
};
using SigMaker = Sig (*)(py::module_ &);
enum class DeclKind : uint8_t { Function, Method, Callable };
struct Decl {
    Decl(DeclList &list, DeclKind kind, const char *owner, const char *key,
         std::initializer_list<const char *> names, SigMaker make, Impl impl);
    DeclKind kind;
    const char *owner;   // class name of a method
    const char *key;     // module attribute or namespace key
    std::vector<const char *> names;
    SigMaker make;
    Impl impl;
    bool made = false;
    Decl *next = nullptr;
};
void define_functions(py::module_ &m, DeclList &list, const char *through);
py::dict class_methods(py::module_ &m, DeclList &list, const char *cls);
py::object callable(py::module_ &m, DeclList &list, const char *key);
void check_all_made(DeclList &list);
// A body starts with nothing made: one that failed part way runs again whole.
void start_body(DeclList &list);

template <class F>
struct arity;
template <class... A>
struct arity<py::object (*)(Call &, A...)> {
    static constexpr size_t value = sizeof...(A);
};
template <auto F, size_t... I>
py::object invoke(Call &c, std::index_sequence<I...>) {
    return F(c, py::handle(c.slots[I])...);
}
template <auto F>
py::object bound(Call &c) {
    return invoke<F>(c, std::make_index_sequence<arity<decltype(F)>::value>{});
}
}  // namespace detail

// One list of declarations per source file: each module is one file.
namespace {
[[maybe_unused]] detail::DeclList decls;
// Bind the functions declared so far and not yet bound, in declaration
// order, through the one named `through` when given.
[[maybe_unused]] void define_functions(py::module_ &m, const char *through = nullptr) {
    detail::define_functions(m, decls, through);
}
// The methods declared for `cls`, as a namespace in declaration order.
[[maybe_unused]] py::dict class_methods(py::module_ &m, const char *cls) {
    return detail::class_methods(m, decls, cls);
}
// The function object of an MX_CALLABLE declaration.
[[maybe_unused]] py::object callable(py::module_ &m, const char *key) {
    return detail::callable(m, decls, key);
}
}  // namespace

// -------------------------------------------------------------- modules ----

// Module boilerplate: multi-phase init (PEP 489).  The first interpreter that
// imports a module owns it and any other is refused; the body runs once per
// process, and a re-import or a reload hands back the same module object.
// A state size above zero marks an executed module, so a reload runs nothing.
//   MX_MODULE(fields, "Module docstring.") { ...body using `m`... }
PyObject *init_module(PyModuleDef *def, const char *doc, void (*body)(py::module_ &));

}  // namespace mx

#define MX_MODULE(NAME, DOC)                                                              \
    static void mx_body_##NAME(py::module_ &m);                                           \
    static void mx_load_##NAME(py::module_ &m) {                                          \
        ::mx::detail::start_body(::mx::decls);                                            \
        mx_body_##NAME(m);                                                                \
        ::mx::detail::check_all_made(::mx::decls);                                        \
    }                                                                                     \
    static PyModuleDef mx_def_##NAME = {PyModuleDef_HEAD_INIT, #NAME, nullptr, 1,         \
                                        nullptr, nullptr, nullptr, nullptr, nullptr};     \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##NAME() {                                \
        return mx::init_module(&mx_def_##NAME, DOC, &mx_load_##NAME);                     \
    }                                                                                     \
    static void mx_body_##NAME(py::module_ &m)

// Parameter lists of MX_FUNCTION and friends.
#define MX_PP_PARENS ()
#define MX_PP_EXPAND(...) MX_PP_EXPAND3(MX_PP_EXPAND3(MX_PP_EXPAND3(MX_PP_EXPAND3(__VA_ARGS__))))
#define MX_PP_EXPAND3(...) MX_PP_EXPAND2(MX_PP_EXPAND2(MX_PP_EXPAND2(MX_PP_EXPAND2(__VA_ARGS__))))
#define MX_PP_EXPAND2(...) MX_PP_EXPAND1(MX_PP_EXPAND1(MX_PP_EXPAND1(MX_PP_EXPAND1(__VA_ARGS__))))
#define MX_PP_EXPAND1(...) __VA_ARGS__
#define MX_PP_FOR_EACH(macro, ...) __VA_OPT__(MX_PP_EXPAND(MX_PP_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define MX_PP_FOR_EACH_STEP(macro, a, ...) \
    macro(a) __VA_OPT__(MX_PP_FOR_EACH_AGAIN MX_PP_PARENS(macro, __VA_ARGS__))
#define MX_PP_FOR_EACH_AGAIN() MX_PP_FOR_EACH_STEP
#define MX_PP_UNPAREN(...) __VA_ARGS__
#define MX_PP_EACH(macro, params) MX_PP_EACH_(macro, MX_PP_UNPAREN params)
#define MX_PP_EACH_(macro, ...) MX_PP_FOR_EACH(macro, __VA_ARGS__)
#define MX_PP_PARAM(x) , [[maybe_unused]] py::handle x
#define MX_PP_NAME(x) #x,

#define MX_DECLARED(KIND, OWNER, KEY, CNAME, PARAMS, ...)                                    \
    py::object CNAME([[maybe_unused]] ::mx::Call &c MX_PP_EACH(MX_PP_PARAM, PARAMS));        \
    ::mx::detail::Decl mx_decl_##CNAME(                                                      \
        ::mx::decls, ::mx::detail::DeclKind::KIND, OWNER, #KEY,                              \
        {MX_PP_EACH(MX_PP_NAME, PARAMS)},                                                    \
        []([[maybe_unused]] py::module_ &m) -> ::mx::Sig { return ::mx::Sig(#KEY) __VA_ARGS__; }, \
        &::mx::detail::bound<&CNAME>);                                                       \
    py::object CNAME([[maybe_unused]] ::mx::Call &c MX_PP_EACH(MX_PP_PARAM, PARAMS))

// A module function.
#define MX_FUNCTION(NAME, PARAMS, ...) MX_DECLARED(Function, nullptr, NAME, NAME, PARAMS, __VA_ARGS__)
// A method of the class CLASS built at load (qualname "CLASS.NAME").
#define MX_METHOD(CLASS, NAME, PARAMS, ...) \
    MX_DECLARED(Method, #CLASS, NAME, CLASS##_##NAME, PARAMS, __VA_ARGS__)
// A function object the module's code holds, not bound as an attribute.
#define MX_CALLABLE(NAME, PARAMS, ...) MX_DECLARED(Callable, nullptr, NAME, NAME, PARAMS, __VA_ARGS__)
