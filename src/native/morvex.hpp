// Shared machinery of every morvex_data extension module: a function type
// that looks like a Python `def` to callers and to `inspect`, argument and
// result checks with one message format, module globals read at call time,
// the C API's everyday operations, class builders and the host's warnings,
// print and assertions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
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
    PyObject *get();                        // borrowed, never null (or throws)
    py::handle h() { return get(); }
    operator py::handle() { return get(); }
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

// o.name
inline py::object getattr(py::handle o, Id &name) {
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

// a + b
inline py::object add(py::handle a, py::handle b) {
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}

// seq[i] as the subscript runs it: an int key, handed to __getitem__ as it is.
inline py::object item(py::handle seq, Py_ssize_t i) {
    py::object key = steal(PyLong_FromSsize_t(i));
    return steal(PyObject_GetItem(seq.ptr(), key.ptr()));
}

// obj[key] = value, with the reference count a Python caller would have.
void setitem(py::handle obj, py::handle key, py::handle value);

// raise type(message); a tuple message would be spread over the arguments.
[[noreturn]] void raise(PyObject *type, py::handle message);

// ---------------------------------------------------------- declarations ----

// Declared check (and conversion) applied to a bound argument before the
// implementation runs.  Opt* forms also accept None.
enum class Check : uint8_t {
    Any,            // no test
    Str, OptStr,    // exactly str
    Dict, OptDict,  // exactly dict
    List, OptList,  // exactly list
    Int, OptInt,    // any number, converted to int by truncation
    Float, OptFloat,// any number, converted to float
    Bool,           // truth of whatever is given, converted to True/False
};

// Declared result check: a result of another type raises TypeError.
enum class Result : uint8_t { Any, Str, OptStr, List, OptList, Dict, OptDict };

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
    Sig &raw_doc(py::object doc);                         // __doc__ exactly this (None allowed)
    Sig &qualname(std::string q);                         // e.g. "Class.method"
    Sig &lambda();                                        // "<lambda>", no __doc__

    // what the declaration built
    std::string name_, qualname_;
    std::vector<Param> params;
    std::string return_annotation;
    bool has_return_annotation = false;
    Result result = Result::Any;
    std::string docstring;
    bool has_docstring = false;
    py::object raw_doc_;
    bool has_raw_doc = false;
    bool is_lambda = false;
    bool saw_kwonly = false;

private:
    Sig &push(const char *name, Kind kind, Check check, py::object dflt, const char *ann);
};

// ------------------------------------------------------------------ call ----

// What an implementation receives: the bound, checked arguments.
struct Call {
    PyObject *const *slots;   // one per named parameter, in declaration order (borrowed)
    size_t nslots;
    PyObject *varargs;        // tuple or nullptr (borrowed)
    PyObject *varkw;          // dict or nullptr (borrowed)
    PyObject *globals;        // the defining module's __dict__ (borrowed)
    PyObject *self_func;      // the function object being called (borrowed)

    py::handle operator[](size_t i) const { return slots[i]; }
    bool is_none(size_t i) const { return slots[i] == Py_None; }
    py::tuple args() const;     // *args (empty tuple when not declared)
    py::dict kwargs() const;    // **kwargs (empty dict when not declared)

    // Module global (then builtin) looked up now; NameError with the
    // interpreter's text when unbound.
    py::object global(Id &name) const;
    py::object global(const char *name) const;
};

using Impl = py::object (*)(Call &);

// Make a function object.  `module` is the module whose __dict__ is the
// function's globals and whose __name__ is its __module__.
py::object function(py::handle module, Sig sig, Impl impl);

// Make a function and bind it as a module attribute under its name.
py::object def(py::module_ &m, Sig sig, Impl impl);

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
bool is_ascii(py::handle s);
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

// ------------------------------------------------------------------ host ----

// warnings.warn(text, category, stacklevel)
void warn(const char *text, PyObject *category = PyExc_UserWarning, int stacklevel = 1);
// builtins.print to the current sys.stdout
void print(py::handle text);
// An `assert` statement: skipped under `python -O`.
bool assertions_enabled();
void assert_(bool ok, py::handle message = py::handle());

// -------------------------------------------------------------- modules ----

// Module boilerplate: single-phase init, refusing a second interpreter.
//   MX_MODULE(fields, "Module docstring.") { ...body using `m`... }
PyObject *init_module(PyModuleDef *def, const char *doc, void (*body)(py::module_ &));

}  // namespace mx

#define MX_MODULE(NAME, DOC)                                                              \
    static void mx_body_##NAME(py::module_ &m);                                           \
    static PyModuleDef mx_def_##NAME = {PyModuleDef_HEAD_INIT, #NAME, nullptr, -1,        \
                                        nullptr, nullptr, nullptr, nullptr, nullptr};     \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##NAME() {                                \
        return mx::init_module(&mx_def_##NAME, DOC, &mx_body_##NAME);                     \
    }                                                                                     \
    static void mx_body_##NAME(py::module_ &m)
