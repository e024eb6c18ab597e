// Channel capability catalog: frozen records, the ten channels, the readers
// that agents call, and dispatch of a native operation to the facade.
#include "morvex.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using mx::Check;
using mx::Result;

const char kModuleDoc[] =
    "Channel capability catalog and native operation dispatch.\n"
    "\n"
    "Channels declare what they actually support. The LLM (or scripts) discover\n"
    "operations via ``list_channels`` / ``describe_channel`` and execute them with\n"
    "``run_operation`` (or ``MorvexData.run_operation``). Outputs remain DataFrames\n"
    "with the Morvex index / ``morvex_meta`` contract where applicable.\n"
    "\n"
    "**Source of truth for developers:** edit ``CHANNEL_CAPABILITIES`` in this\n"
    "module (operations, params, ``docs_urls``, ``search_hints``, notes). Then run::\n"
    "\n"
    "    python scripts/sync_channel_catalog.py\n"
    "\n"
    "from the morvex-data repo root to regenerate ``morvex_data/channel_catalog.json``\n"
    "and sync the mirror used by morvex-kestrin. See README.md section\n"
    "“Maintaining the channel catalog”.\n";

// Module globals read at call time.
mx::Id id_CHANNEL_CAPABILITIES{"CHANNEL_CAPABILITIES"};
mx::Id id_FIELD_MAPS{"FIELD_MAPS"};
mx::Id id_asdict{"asdict"};
mx::Id id_ParamSpec{"ParamSpec"};
mx::Id id_DocsLink{"DocsLink"};
mx::Id id__docs_to_dict{"_docs_to_dict"};
mx::Id id__op_to_dict{"_op_to_dict"};
mx::Id id__channel_to_dict{"_channel_to_dict"};
mx::Id id_get_operation{"get_operation"};

// Record fields and export keys.
mx::Id id_name{"name"}, id_required{"required"}, id_type{"type"},
    id_description{"description"}, id_default{"default"};
mx::Id id_function{"function"}, id_params{"params"}, id_frame_schema{"frame_schema"},
    id_convenience{"convenience"};
mx::Id id_title{"title"}, id_url{"url"}, id_note{"note"};
mx::Id id_source{"source"}, id_ticker_convention{"ticker_convention"},
    id_operations{"operations"}, id_notes{"notes"}, id_field_map_key{"field_map_key"},
    id_docs_urls{"docs_urls"}, id_search_hints{"search_hints"};
mx::Id id_field_map{"field_map"}, id_operation_names{"operation_names"};
mx::Id id_channels{"channels"}, id_output_contract{"output_contract"};
mx::Id id_daily_index{"daily_index"}, id_intraday_index{"intraday_index"}, id_meta{"meta"};
mx::Id id_get{"get"}, id_items{"items"};
mx::Id id_comma{", "}, id_none_listed{"(none)"};
mx::Id id_api_module{"morvex_data.api"}, id_load_api{"load_api"};

// The module's own callables and the host's asdict as the module bound
// them: a global that still holds one takes the direct path, a rebound one
// is called as the object it now is.
mx::Own own_docs_to_dict, own_op_to_dict, own_channel_to_dict, own_get_operation, own_asdict;
// The ParamSpec class the module built, whose instances asdict turns into
// dicts here while the global above is still the host's.
mx::Own own_ParamSpec;

// The four record classes, read straight from an instance's __dict__ while
// the class is as it was built: then that is exactly what getattr finds
// (no data descriptor, no __getattribute__ of its own), at a fraction of
// the cost. A changed class gets a new version tag and the plain getattr.
struct RecordType {
    PyTypeObject *tp = nullptr;
    unsigned int tag = 0;
};
RecordType g_records[4];

bool plain_record(PyTypeObject *tp) {
    for (const RecordType &r : g_records)
        if (r.tp == tp) return r.tag != 0 && mx::cpython::type_version(tp) == r.tag;
    return false;
}

void register_record(size_t slot, py::handle cls, std::initializer_list<mx::Id *> names) {
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return;
    for (mx::Id *n : names) {
        PyObject *found = mx::cpython::type_lookup(tp, n->get());  // assigns the version tag
        if (found && Py_TYPE(found)->tp_descr_set) return;
    }
    g_records[slot] = {tp, mx::cpython::type_version(tp)};
}

// o.name: mx::getattr, with the fast path above for the record classes.
py::object attr_of(py::handle o, mx::Id &name) {
    if (plain_record(Py_TYPE(o.ptr()))) {
        PyObject **dp = mx::cpython::instance_dict_ptr(o.ptr());
        if (dp && *dp) {
            PyObject *v = PyDict_GetItemWithError(*dp, name.get());
            if (v) return mx::borrow(v);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    return mx::getattr(o, name);
}

py::object new_dict(Py_ssize_t n) { return mx::steal(mx::cpython::dict_presized(n)); }

// A module global looked up where a comprehension would first name it: at
// its first use, so an empty sequence never asks for it.
struct Lazy {
    mx::Call &c;
    mx::Id &id;
    py::object obj;
    py::handle get() {
        if (!obj) obj = c.global(id);
        return obj;
    }
};

void set(py::handle d, mx::Id &key, py::handle v) {
    if (PyDict_SetItem(d.ptr(), key.get(), v.ptr()) < 0) throw py::error_already_set();
}

// Walk any iterable as a `for` loop does; exact tuples and lists (what the
// records hold) without an iterator, the length read again before each item
// and each item held while `f` runs.
template <class F>
void each(py::handle seq, F &&f) {
    PyObject *s = seq.ptr();
    if (PyTuple_CheckExact(s) || PyList_CheckExact(s)) {
        py::object keep = mx::borrow(s);
        mx::for_each(keep, [&](py::handle x) { f(x); });
        return;
    }
    py::object it = mx::steal(PyObject_GetIter(s));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        py::object keep = mx::steal(item);
        f(keep);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object new_list(py::handle seq) { return mx::steal(PySequence_List(seq.ptr())); }

// [f(x) for x in seq]: every value is made before the list exists, since
// `f` may run Python code that finds a list being filled (gc.get_referrers)
// and reads its empty slots.
template <class F>
py::object map_list(py::handle seq, F &&f) {
    std::vector<py::object> values;
    if (PyTuple_CheckExact(seq.ptr())) values.reserve(static_cast<size_t>(mx::size(seq)));
    each(seq, [&](py::handle x) { values.push_back(f(x)); });
    return mx::list_of(std::move(values));
}

py::object name_of(py::handle op) { return attr_of(op, id_name); }

// `f(arg)`, through the direct path while `f` is still the module's own.
template <class Direct>
py::object call1(py::handle f, const mx::Own &own, py::handle arg, Direct &&direct) {
    if (own.held_by(f)) return direct(arg);
    return mx::call(f, arg);
}

// A value that copy.deepcopy hands back as itself.
bool atomic(PyObject *v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
           PyFloat_CheckExact(v) || PyBool_Check(v);
}

// What dataclasses.asdict gives for a value of a ParamSpec, for the kinds the
// catalog holds; nullptr for anything else (the caller then asks asdict).
PyObject *plain_copy(PyObject *v) {
    if (atomic(v)) return Py_NewRef(v);
    if (PyList_CheckExact(v)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i)
            if (!atomic(PyList_GET_ITEM(v, i))) return nullptr;
        PyObject *r = PyList_GetSlice(v, 0, PyList_GET_SIZE(v));
        if (!r) throw py::error_already_set();
        return r;
    }
    if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject *k, *x;
        while (PyDict_Next(v, &pos, &k, &x))
            if (!atomic(k) || !atomic(x)) return nullptr;
        PyObject *r = PyDict_Copy(v);
        if (!r) throw py::error_already_set();
        return r;
    }
    return nullptr;
}

// asdict(p), built here while both are still the module's own.
py::object param_to_dict(py::handle asdict, py::handle p) {
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(p.ptr()));
    if (own_asdict.held_by(asdict) && own_ParamSpec.held_by(cls)) {
        mx::Id *keys[] = {&id_name, &id_required, &id_type, &id_description, &id_default};
        py::object out = new_dict(5);
        bool plain = true;
        for (mx::Id *k : keys) {
            py::object v = attr_of(p, *k);
            PyObject *copy = plain_copy(v.ptr());
            if (!copy) {
                plain = false;
                break;
            }
            set(out, *k, mx::steal(copy));
        }
        if (plain) return out;
    }
    return mx::call(asdict, p);
}

py::object field_map_copy(mx::Call &c, py::handle cap) {
    py::object key = attr_of(cap, id_field_map_key);
    if (!mx::truth(key)) return py::none();
    py::object maps = c.global(id_FIELD_MAPS);
    py::object entry;
    if (PyDict_CheckExact(maps.ptr())) {
        PyObject *e = PyDict_GetItemWithError(maps.ptr(), key.ptr());
        if (!e) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        entry = mx::borrow(e);
    } else {
        if (!mx::contains(maps, key)) return py::none();
        entry = mx::steal(PyObject_GetItem(maps.ptr(), key.ptr()));
    }
    // dict(entry): a shallow copy the caller may change freely
    return mx::call(py::handle(reinterpret_cast<PyObject *>(&PyDict_Type)), entry);
}

// ---------------------------------------------------------------- lookups ----

// ", ".join(names)
py::object joined(py::handle names) {
    return mx::steal(PyUnicode_Join(id_comma.get(), names.ptr()));
}

[[noreturn]] void unknown_channel(py::handle table, py::handle source) {
    py::object keys = mx::steal(PySequence_List(table.ptr()));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    py::object known = joined(keys);
    mx::raise(PyExc_ValueError, mx::steal(PyUnicode_FromFormat("Unknown channel `%S`. Known: %S",
                                                               source.ptr(), known.ptr())));
}

// CHANNEL_CAPABILITIES[source], or the missing-channel ValueError.
py::object channel_record(py::handle table, py::handle source) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *cap = PyDict_GetItemWithError(table.ptr(), source.ptr());
        if (cap) return mx::borrow(cap);
        if (PyErr_Occurred()) throw py::error_already_set();
        unknown_channel(table, source);
    }
    if (!mx::contains(table, source)) unknown_channel(table, source);
    return mx::steal(PyObject_GetItem(table.ptr(), source.ptr()));
}

py::object operation_names(py::handle cap) {
    return joined(map_list(attr_of(cap, id_operations), name_of));
}

// Iterate CHANNEL_CAPABILITIES as `for key, cap in ....items()` does.
template <class F>
void each_channel(py::handle table, F &&f) {
    if (PyDict_CheckExact(table.ptr())) {
        // The size at the start and the count of items still due, as the
        // dict's own iterator keeps them, so `f` changing the table raises
        // as the Python loop does.
        py::object keep = mx::borrow(table.ptr());
        const Py_ssize_t size = PyDict_GET_SIZE(table.ptr());
        Py_ssize_t pos = 0, due = size;
        PyObject *k, *v;
        while (PyDict_Next(table.ptr(), &pos, &k, &v)) {
            if (due-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                throw py::error_already_set();
            }
            py::object key = mx::borrow(k);
            py::object val = mx::borrow(v);
            f(key, val);
            if (PyDict_GET_SIZE(table.ptr()) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw py::error_already_set();
            }
        }
        return;
    }
    each(mx::call_method(table, id_items), [&](py::handle kv) {
        std::vector<py::object> pair = mx::unpack(kv, 2);
        f(pair[0], pair[1]);
    });
}

// --------------------------------------------------------------- builders ----

MX_FUNCTION(_doc, (title, url, note),
            .arg("title", Check::Str, "str")
            .arg("url", Check::Str, "str")
            .opt("note", py::str(""), Check::Str, "str")
            .returns("DocsLink")) {
    return mx::call(c.global(id_DocsLink), mx::kw(id_title, title), mx::kw(id_url, url),
                    mx::kw(id_note, note));
}

MX_FUNCTION(_p, (name, required, type, description, default_),
            .arg("name", Check::Str, "str")
            .kwonly()
            .opt("required", py::bool_(false), Check::Bool, "bool")
            .opt("type", py::str("any"), Check::Str, "str")
            .opt("description", py::str(""), Check::Str, "str")
            .opt("default", py::none(), "Any")
            .returns("ParamSpec")) {
    return mx::call(c.global(id_ParamSpec), mx::kw(id_name, name), mx::kw(id_required, required),
                    mx::kw(id_type, type), mx::kw(id_description, description),
                    mx::kw(id_default, default_));
}

// ------------------------------------------------------------ conversions ----

MX_FUNCTION(_op_to_dict, (op),
            .arg("op", "OperationSpec")
            .returns("Dict[str, Any]", Result::Dict)) {
    py::object out = new_dict(6);
    set(out, id_name, attr_of(op, id_name));
    set(out, id_function, attr_of(op, id_function));
    set(out, id_description, attr_of(op, id_description));
    set(out, id_frame_schema, attr_of(op, id_frame_schema));
    set(out, id_convenience, attr_of(op, id_convenience));
    Lazy asdict{c, id_asdict, {}};
    set(out, id_params, map_list(attr_of(op, id_params), [&](py::handle p) {
            return param_to_dict(asdict.get(), p);
        }));
    return out;
}

MX_FUNCTION(_docs_to_dict, (doc),
            .arg("doc", "DocsLink")
            .returns("Dict[str, str]", Result::Dict)) {
    py::object out = new_dict(3);
    set(out, id_title, attr_of(doc, id_title));
    set(out, id_url, attr_of(doc, id_url));
    py::object note = attr_of(doc, id_note);
    if (mx::truth(note)) set(out, id_note, note);
    return out;
}

// [_docs_to_dict(d) for d in cap.docs_urls]
py::object docs_list(mx::Call &c, py::handle cap) {
    Lazy conv{c, id__docs_to_dict, {}};
    return map_list(attr_of(cap, id_docs_urls), [&](py::handle d) {
        return call1(conv.get(), own_docs_to_dict, d,
                     [&](py::handle x) { return _docs_to_dict(c, x); });
    });
}

MX_FUNCTION(_channel_to_dict, (cap),
            .arg("cap", "ChannelCapability")
            .returns("Dict[str, Any]", Result::Dict)) {
    py::object field_map = field_map_copy(c, cap);
    py::object out = new_dict(9);
    set(out, id_source, attr_of(cap, id_source));
    set(out, id_description, attr_of(cap, id_description));
    set(out, id_ticker_convention, attr_of(cap, id_ticker_convention));
    set(out, id_notes, new_list(attr_of(cap, id_notes)));
    set(out, id_docs_urls, docs_list(c, cap));
    set(out, id_search_hints, new_list(attr_of(cap, id_search_hints)));
    set(out, id_field_map, field_map);
    py::object ops = attr_of(cap, id_operations);
    Lazy conv{c, id__op_to_dict, {}};
    set(out, id_operations, map_list(ops, [&](py::handle op) {
            return call1(conv.get(), own_op_to_dict, op,
                         [&](py::handle o) { return _op_to_dict(c, o); });
        }));
    set(out, id_operation_names, map_list(ops, name_of));
    return out;
}

// ---------------------------------------------------------------- queries ----

MX_FUNCTION(list_channels, (),
            .returns("List[Dict[str, Any]]", Result::List)
            .doc("Return a summary of every registered data channel.")) {
    py::object table = c.global(id_CHANNEL_CAPABILITIES);
    py::list out;
    each_channel(table, [&](py::handle, py::handle cap) {
        py::object d = new_dict(7);
        set(d, id_source, attr_of(cap, id_source));
        set(d, id_description, attr_of(cap, id_description));
        set(d, id_ticker_convention, attr_of(cap, id_ticker_convention));
        set(d, id_operations, map_list(attr_of(cap, id_operations), name_of));
        set(d, id_notes, new_list(attr_of(cap, id_notes)));
        set(d, id_docs_urls, docs_list(c, cap));
        set(d, id_search_hints, new_list(attr_of(cap, id_search_hints)));
        out.append(d);
    });
    return out;
}

MX_FUNCTION(describe_channel, (source),
            .arg("source", Check::Str, "str")
            .returns("Dict[str, Any]", Result::Dict)
            .doc("Return full capability metadata for one channel.")) {
    py::object cap = channel_record(c.global(id_CHANNEL_CAPABILITIES), source);
    return call1(c.global(id__channel_to_dict), own_channel_to_dict, cap,
                 [&](py::handle r) { return _channel_to_dict(c, r); });
}

MX_FUNCTION(get_operation, (source, operation),
            .arg("source", Check::Str, "str")
            .arg("operation", Check::Str, "str")
            .returns("OperationSpec")) {
    py::object cap = channel_record(c.global(id_CHANNEL_CAPABILITIES), source);
    py::object it = mx::steal(PyObject_GetIter(attr_of(cap, id_operations).ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        py::object op = mx::steal(item);
        if (mx::equal(attr_of(op, id_name), operation) ||
            mx::equal(attr_of(op, id_function), operation))
            return op;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object names = operation_names(cap);
    mx::raise(PyExc_ValueError,
              mx::steal(PyUnicode_FromFormat("Channel `%S` has no operation `%S`. Available: %S. "
                                             "Call describe_channel('%S') for params.",
                                             source.ptr(), operation.ptr(), names.ptr(),
                                             source.ptr())));
}

MX_FUNCTION(unsupported_operation_message, (source, convenience),
            .arg("source", Check::Str, "str")
            .arg("convenience", Check::Str, "str")
            .returns("str", Result::Str)
            .doc("Human-readable error when a unified facade method is not supported.")) {
    py::object table = c.global(id_CHANNEL_CAPABILITIES);
    py::object cap;
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *r = PyDict_GetItemWithError(table.ptr(), source.ptr());
        if (!r && PyErr_Occurred()) throw py::error_already_set();
        cap = r ? mx::borrow(r) : py::none();
    } else {
        cap = mx::call_method(table, id_get, source);
    }
    if (cap.is_none())
        return mx::steal(PyUnicode_FromFormat(
            "`%S` is not available for unknown channel `%S`. Use list_channels() to see "
            "supported sources.",
            convenience.ptr(), source.ptr()));
    py::object names = operation_names(cap);
    if (PyUnicode_GET_LENGTH(names.ptr()) == 0) names = mx::borrow(id_none_listed.get());
    return mx::steal(PyUnicode_FromFormat(
        "`%S` is not supported on channel `%S`. Available operations: %S. Use "
        "describe_channel('%S') then client.run_operation('%S', '<operation>', params).",
        convenience.ptr(), source.ptr(), names.ptr(), source.ptr(), source.ptr()));
}

MX_FUNCTION(catalog_as_dict, (),
            .returns("Dict[str, Any]", Result::Dict)
            .doc("Full catalog suitable for JSON export / LLM tools.")) {
    py::object table = c.global(id_CHANNEL_CAPABILITIES);
    Lazy conv{c, id__channel_to_dict, {}};
    py::object channels = mx::steal(PyDict_New());
    each_channel(table, [&](py::handle key, py::handle cap) {
        py::object d = call1(conv.get(), own_channel_to_dict, cap,
                             [&](py::handle r) { return _channel_to_dict(c, r); });
        if (PyDict_SetItem(channels.ptr(), key.ptr(), d.ptr()) < 0) throw py::error_already_set();
    });
    py::object contract = new_dict(3);
    set(contract, id_daily_index, py::str("(FLDS, DATE) naive calendar dates"));
    set(contract, id_intraday_index,
        py::str("(FLDS, DATETIME) exchange-local or UTC via output_tz"));
    set(contract, id_meta,
        py::str("df.attrs['morvex_meta'] with freq, index_semantics, output_tz, exchange_tz, "
                "frame_schema"));
    py::object out = new_dict(2);
    set(out, id_channels, channels);
    set(out, id_output_contract, contract);
    return out;
}

// --------------------------------------------------------------- dispatch ----

MX_FUNCTION(run_operation, (source, operation, params),
            .arg("source", Check::Str, "str")
            .arg("operation", Check::Str, "str")
            .opt("params", py::none(), Check::OptDict, "Optional[Dict[str, Any]]")
            .returns("pd.DataFrame")
            .doc("Dispatch a channel-native operation (no auth — callers must gate).")) {
    py::object load_api = mx::import_from(id_api_module, id_load_api, c.globals);
    // `params` is None or exactly a dict: declared above
    py::object work = mx::steal(params.is_none() || PyDict_GET_SIZE(params.ptr()) == 0
                                    ? PyDict_New()
                                    : PyDict_Copy(params.ptr()));
    py::object getop = c.global(id_get_operation);
    py::object spec = own_get_operation.held_by(getop) ? get_operation(c, source, operation)
                                                       : mx::call(getop, source, operation);
    py::object api = mx::call(load_api, source);
    py::object function = attr_of(spec, id_function);
    PyObject *fn = nullptr;
    // Only a missing attribute counts as none; any other error passes.
    if (mx::cpython::lookup_attr(api.ptr(), function.ptr(), &fn) < 0)
        throw py::error_already_set();
    py::object native = py::reinterpret_steal<py::object>(fn);
    if (!fn || fn == Py_None || !PyCallable_Check(fn))
        mx::raise(PyExc_AttributeError,
                  mx::steal(PyUnicode_FromFormat("Channel `%S` module has no callable `%S`.",
                                                 source.ptr(), function.ptr())));
    py::list missing;
    each(attr_of(spec, id_params), [&](py::handle p) {
        if (!mx::truth(attr_of(p, id_required))) return;
        py::object name = attr_of(p, id_name);
        int has = PyDict_Contains(work.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) return;
        if (!attr_of(p, id_default).is_none()) return;
        missing.append(name);
    });
    if (PyList_GET_SIZE(missing.ptr()))
        mx::raise(PyExc_TypeError,
                  mx::steal(PyUnicode_FromFormat(
                      "Operation `%S.%S` missing required params: %R. See describe_channel('%S').",
                      source.ptr(), operation.ptr(), missing.ptr(), source.ptr())));
    // A further copy: what the native function does to its keywords stays there.
    return mx::call_kwargs(native, mx::steal(PyDict_Copy(work.ptr())));
}

// ------------------------------------------------------------ the catalog ----
//
// The catalog as data: one row per channel, operation, parameter and link,
// every field named.  build_catalog turns the rows into records at load,
// through the module's own `_p` and `_doc`, one call per parameter and link.

// A parameter's catalog default, made anew for each record.
struct Default {
    enum Kind : uint8_t { None, Text, Int, Float, False, EmptyDict, Texts } kind = None;
    const char *text = nullptr;
    long integer = 0;
    double real = 0;
    std::vector<const char *> texts;
};

struct Param {
    const char *shared = nullptr;  // a shared parameter record: its module attribute
    const char *name;
    bool required_ = false;
    const char *type_ = "any";
    const char *description = "";
    Default dflt;

    explicit Param(const char *n) : name(n) {}
    Param &required() { return required_ = true, *this; }
    Param &type(const char *t) { return type_ = t, *this; }
    Param &describe(const char *d) { return description = d, *this; }
    Param &default_text(const char *t) { return dflt.kind = Default::Text, dflt.text = t, *this; }
    Param &default_int(long v) { return dflt.kind = Default::Int, dflt.integer = v, *this; }
    Param &default_float(double v) { return dflt.kind = Default::Float, dflt.real = v, *this; }
    Param &default_false() { return dflt.kind = Default::False, *this; }
    Param &default_empty_dict() { return dflt.kind = Default::EmptyDict, *this; }
    Param &default_texts(std::initializer_list<const char *> t) {
        return dflt.kind = Default::Texts, dflt.texts = t, *this;
    }
    Param &as(const char *attr) { return shared = attr, *this; }
};

struct Doc {
    const char *title;
    std::string url;
    const char *note_ = nullptr;  // nullptr: `_doc` leaves its default
    Doc(const char *t, std::string u) : title(t), url(std::move(u)) {}
    Doc &note(const char *n) { return note_ = n, *this; }
};

struct Op {
    const char *name;  // also its `function`, as in every entry
    const char *frame_schema = nullptr;
    const char *convenience = nullptr;  // nullptr: serves no facade method
    const char *description = "";
    std::vector<Param> params;

    explicit Op(const char *n) : name(n) {}
    Op &schema(const char *s) { return frame_schema = s, *this; }
    Op &serves(const char *facade_method) { return convenience = facade_method, *this; }
    Op &describe(const char *d) { return description = d, *this; }
    Op &takes(std::initializer_list<Param> p) { return params.insert(params.end(), p), *this; }
    Op &takes(const std::vector<Param> &p) {
        return params.insert(params.end(), p.begin(), p.end()), *this;
    }
};

struct Channel {
    const char *source;
    const char *description = "";
    const char *ticker_convention = "";
    bool field_map = false;  // its FIELD_MAPS key is the channel key
    std::vector<const char *> notes_, search_hints;
    std::vector<Doc> docs_urls;
    std::vector<Op> operations;

    explicit Channel(const char *s) : source(s) {}
    Channel &describe(const char *d) { return description = d, *this; }
    Channel &tickers(const char *t) { return ticker_convention = t, *this; }
    Channel &with_field_map() { return field_map = true, *this; }
    Channel &notes(std::initializer_list<const char *> n) { return notes_ = n, *this; }
    Channel &docs(std::initializer_list<Doc> d) { return docs_urls = d, *this; }
    Channel &hints(std::initializer_list<const char *> h) { return search_hints = h, *this; }
    Channel &ops(std::initializer_list<Op> o) { return operations = o, *this; }
};

// The seven shared parameter records, bound as module attributes in this order
// and placed by reference into every operation that lists them.
const Param kTickers = Param("tickers").required().type("list[str]")
                           .describe("List of tickers").as("_TICKERS");
const Param kFlds = Param("flds").required().type("list[str]")
                        .describe("Bloomberg-style fields e.g. PX_LAST").as("_FLDS");
const Param kStart = Param("start").required().type("str")
                         .describe("Start date or datetime").as("_START");
const Param kEnd = Param("end").required().type("str").describe("End date or datetime").as("_END");
const Param kFreq = Param("freq").type("str")
                        .describe("Bar frequency: '1D' (default) or intraday e.g. '1M', '1H'")
                        .as("_FREQ");
const Param kOutputTz = Param("output_tz").type("str")
                            .describe("Optional output timezone; 'UTC' converts intraday")
                            .as("_OUTPUT_TZ");
const Param kDatasets = Param("datasets").required().type("list[str]|str")
                            .describe("Dataset name(s)").as("_DATASETS");
const Param *const kShared[] = {&kTickers, &kFlds, &kStart, &kEnd, &kFreq, &kOutputTz, &kDatasets};

std::vector<Channel> channel_rows() {
    const Param &T = kTickers, &F = kFlds, &S = kStart, &E = kEnd, &FREQ = kFreq,
                &OTZ = kOutputTz, &DS = kDatasets;
    const std::string bloomberg_library =
        "https://www.bloomberg.com/professional/support/api-library/";
    const std::string thinktrader = "https://dict.thinktrader.net/";
    const std::string package_repo = "https://github.com/morvex/morvex-data/blob/main/";
    const std::string futu_docs = "https://openapi.futunn.com/futu-api-doc/en/";
    // each qmt operation holds its own six bridge parameters
    const std::vector<Param> bridge = {
        Param("redis_host").type("str").default_text("127.0.0.1").describe("Redis host"),
        Param("redis_port").type("int").default_int(6379).describe("Redis port"),
        Param("redis_password").type("str").default_text("").describe("Redis requirepass"),
        Param("redis_db").type("int").default_int(5).describe("Redis DB index"),
        Param("key_prefix").type("str").default_text("morvex:qmt").describe("RPC key prefix"),
        Param("rpc_timeout").type("float").default_float(30.0).describe("RPC timeout seconds"),
    };
    const Param opend_host =
        Param("host").type("str").default_text("127.0.0.1").describe("OpenD host");
    const Param opend_port = Param("port").type("int").default_int(11111).describe("OpenD port");

    return {
        Channel("yahoo")
            .describe("Yahoo Finance via yfinance (optional extra).")
            .tickers("Yahoo symbols: AAPL, 700.HK, ^GSPC — not Bloomberg yellow keys.")
            .with_field_map()
            .notes({"Install: pip install morvex-data[yahoo] or yfinance.",
                    "1m bars: max ~7 calendar days per request, within last ~60 days.",
                    "get_historical_data is a convenience OHLCV facade."})
            .docs({Doc("yfinance documentation", "https://ranaroussi.github.io/yfinance/"),
                   Doc("yfinance API reference",
                       "https://ranaroussi.github.io/yfinance/reference/index.html"),
                   Doc("yfinance GitHub", "https://github.com/ranaroussi/yfinance"),
                   Doc("Yahoo Finance (data site)", "https://finance.yahoo.com/")})
            .hints({"yfinance interval 1m limits", "yfinance download auto_adjust",
                    "Yahoo Finance ticker symbols Hong Kong"})
            .ops({Op("get_data").schema("snapshot").serves("get_data")
                      .describe("Latest snapshot OHLCV for tickers.")
                      .takes({T, F}),
                  Op("get_historical_data").schema("ohlcv_wide").serves("get_historical_data")
                      .describe("Daily or intraday OHLCV history.")
                      .takes({T, F, S, E, FREQ, OTZ})}),

        Channel("localcsv")
            .describe("Local K-line CSV folders (bundled sample_data or custom paths).")
            .tickers("Subdirectory names under csv_path, e.g. FUT.CBOT.ZC.")
            .with_field_map()
            .notes({"csv_path is required.",
                    "Path containing 'K_1D' → daily ohlcv.csv; otherwise per-day intraday CSVs.",
                    "exchange_tz may be a string or {ticker: zone} dict for UTC conversion."})
            .docs({Doc("Morvex-Data README (index/timezone contract)",
                       package_repo + "README.md#index-and-timezone-contract")
                       .note("Prefer the package README and samples/localcsv_example.py shipped "
                             "with the install if the GitHub URL is unavailable."),
                   Doc("Sample: localcsv_example.py", package_repo + "samples/localcsv_example.py")
                       .note("Prefer the samples/ copy shipped with the wheel/checkout.")})
            .hints({"morvex_data localcsv csv_path K_1D", "morvex_meta exchange_tz output_tz UTC"})
            .ops({Op("get_historical_data").schema("ohlcv_wide").serves("get_historical_data")
                      .describe("Daily or intraday bars from local CSV.")
                      .takes({T, F, S, E,
                              Param("csv_path").required().type("str")
                                  .describe("Root path to K-line folders"),
                              Param("bar_convention").type("str").default_text("end")
                                  .describe("'end' (default) or 'start'"),
                              Param("return_ohlcv").type("bool").default_false()
                                  .describe("If True, return long OHLCV without pivot"),
                              FREQ, OTZ,
                              Param("exchange_tz").type("str|dict")
                                  .describe("IANA zone or per-ticker map")})}),

        Channel("bql")
            .describe("Bloomberg BQL (Bloomberg terminal / bql package).")
            .tickers("Bloomberg IDs, e.g. 'AAPL US Equity'. Universes: members(...), options(...).")
            .notes({"Daily history only; freq/output_tz ignored.",
                    "members(...) with weight fields returns members_weights schema.",
                    "options(...) history is unsupported — use get_datasets with OPT_CHAIN.",
                    "Full BQL language help is primarily inside the Bloomberg Terminal (HELP BQL)."})
            .docs({Doc("Bloomberg API Library (Professional)", bloomberg_library),
                   Doc("Bloomberg Query Language overview (help search)", bloomberg_library)
                       .note("Search vendor docs / Terminal for 'BQL' and 'Bloomberg Query "
                             "Language'.")})
            .hints({"Bloomberg BQL get for dates=range", "Bloomberg BQL members weights",
                    "Bloomberg BQL options universe OPT_CHAIN"})
            .ops({Op("get_data").schema("snapshot").serves("get_data")
                      .describe("BQL snapshot.")
                      .takes({T, F}),
                  Op("get_historical_data").schema("ohlcv_wide").serves("get_historical_data")
                      .describe("Daily BQL history (or members weights when universe is members).")
                      .takes({T, F, S, E}),
                  Op("get_datasets").schema("datasets").serves("get_datasets")
                      .describe("Dataset query (OPT_CHAIN → options universe).")
                      .takes({T, DS, S, E}),
                  Op("get_mem_weights").schema("members_weights").serves("get_mem_weights")
                      .describe("Index member weights over a date range.")
                      .takes({Param("index").required().type("str")
                                  .describe("Index ticker e.g. 'HSI Index'"),
                              S, E})}),

        Channel("blpapi")
            .describe("Bloomberg via xbbg / blpapi.")
            .tickers("Bloomberg yellow keys, e.g. 'AAPL US Equity', 'NDX Index'.")
            .notes({"Daily history only; wrapper strips freq/output_tz.",
                    "get_mem_weights: large indices (>~2100 members) may return empty; ~700 ticker "
                    "limit.",
                    "run_query(func, ...) calls getattr(blp, func)."})
            .docs({Doc("xbbg documentation", "https://xbbg.readthedocs.io/en/latest/"),
                   Doc("xbbg Python blp API",
                       "https://xbbg.readthedocs.io/en/latest/xbbg.html#module-xbbg.blp"),
                   Doc("Bloomberg API Library", bloomberg_library),
                   Doc("Bloomberg blpapi Python (PyPI)",
                       "https://bloomberg.github.io/blpapi-docs/python/3.26.6/")})
            .hints({"xbbg bdh bdp bds", "Bloomberg yellow key Equity Index",
                    "blpapi historical data request"})
            .ops({Op("get_data").schema("snapshot").serves("get_data")
                      .describe("Bloomberg reference data (bdp).")
                      .takes({T, F}),
                  Op("get_historical_data").schema("ohlcv_wide").serves("get_historical_data")
                      .describe("Daily historical (bdh).")
                      .takes({T, F, S, E}),
                  Op("get_datasets").schema("datasets").serves("get_datasets")
                      .describe("Bulk dataset (bds) day-by-day.")
                      .takes({T, DS, S, E,
                              Param("show_progress").type("bool").default_false()
                                  .describe("Show progress bar")}),
                  Op("get_mem_weights").schema("members_weights").serves("get_mem_weights")
                      .describe("Index member weights (INDX_MWEIGHT_PX).")
                      .takes({Param("index").required().type("str").describe("Index ticker"),
                              S, E}),
                  Op("run_query").schema("raw").serves("run_query")
                      .describe("Call an xbbg/blp function by name.")
                      .takes({Param("query").required().type("str")
                                  .describe("blp function name (first positional)")})}),

        Channel("bqia")
            .describe("Bloomberg intraday bars (BQIA).")
            .tickers("Custom security IDs; optional pcs price-source map; futures roll via dict_fut.")
            .with_field_map()
            .notes({"Intraday only — freq must be intraday (default '1M').",
                    "Default tz Asia/Hong_Kong.",
                    "BQIA details are primarily covered in Bloomberg Terminal / internal BQIA docs."})
            .docs({Doc("Bloomberg API Library", bloomberg_library)
                       .note("Search for BQIA / intraday bars; full docs often require Terminal "
                             "access.")})
            .hints({"Bloomberg BQIA intraday bars", "Bloomberg intraday bar interval packages equity"})
            .ops({Op("get_historical_data").schema("ohlcv_wide").serves("get_historical_data")
                      .describe("Intraday bars.")
                      .takes({T, F, S, E,
                              Param("pcs").type("dict").default_empty_dict()
                                  .describe("Price-source override per ticker"),
                              Param("dict_fut").type("dict").describe("Futures roll map"),
                              Param("tz").type("str").default_text("Asia/Hong_Kong")
                                  .describe("Session timezone"),
                              Param("downsample_freq").type("str").describe("Optional downsample"),
                              Param("packages").type("list[str]")
                                  .default_texts({"equity", "macro", "fixed-income"})
                                  .describe("Data packages"),
                              Param("return_ohlcv").type("bool").default_false()
                                  .describe("Return long OHLCV"),
                              FREQ, OTZ})}),

        Channel("xtdata")
            .describe("XtQuant market data.")
            .tickers("XtQuant stock codes passed to download_history_data / get_market_data_ex.")
            .with_field_map()
            .notes({"Daily OHLCV only; freq/output_tz stripped by wrapper."})
            .docs({Doc("迅投研 XtQuant / xtdata 文档", thinktrader + "nativeApi/xtdata.html"),
                   Doc("ThinkTrader / 迅投研 docs portal", thinktrader)})
            .hints({"xtdata get_market_data_ex download_history_data", "xtquant 行情接口"})
            .ops({Op("get_historical_data").schema("ohlcv_wide").serves("get_historical_data")
                      .describe("Daily OHLCV history.")
                      .takes({T, F, S, E}),
                  Op("get_datasets").schema("datasets").serves("get_datasets")
                      .describe("Financial statement / dataset tables.")
                      .takes({T, DS, S, E})}),

        Channel("qmt")
            .describe("Big QMT market data via shared Redis bridge (morvex-trader agent).")
            .tickers("QMT codes e.g. 600000.SH, 000001.SZ (same as xtdata).")
            .with_field_map()
            .notes({"Requires Big QMT live bridge strategy + Redis (pip install morvex-data[qmt]).",
                    "Same Redis db/prefix as morvex-trader (default db=5, key_prefix=morvex:qmt).",
                    "Configure via kwargs or QMT_REDIS_HOST / QMT_REDIS_PORT / QMT_REDIS_PASSWORD / "
                    "QMT_REDIS_DB / QMT_KEY_PREFIX / QMT_RPC_TIMEOUT.",
                    "Daily OHLCV only for history; freq/output_tz stripped by wrapper.",
                    "History and financials are local QMT cache only — 数据管理 → 补充数据; no "
                    "download_* APIs.",
                    "get_datasets accepts Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / "
                    "CAPITALSTRUCTURE / PERSHAREINDEX); holders tables are xtdata-only.",
                    "Do not run a second bridge; share the trader agent."})
            .docs({Doc("迅投 QMT 行情函数 (get_market_data_ex)",
                       thinktrader + "innerApi/data_function.html"),
                   Doc("迅投 QMT 财务数据接口",
                       thinktrader + "innerApi/data_function.html#contextinfo-get-raw-financial-data"),
                   Doc("ThinkTrader / 迅投研 docs portal", thinktrader)})
            .hints({"QMT ContextInfo get_market_data_ex Redis bridge",
                    "Big QMT get_raw_financial_data ASHAREINCOME",
                    "QMT get_divid_factors get_instrumentdetail", "morvex qmt redis rpc morvex:qmt"})
            .ops({Op("get_historical_data").schema("ohlcv_wide").serves("get_historical_data")
                      .describe("Daily OHLCV history via bridge get_market_data_ex.")
                      .takes({T, F, S, E})
                      .takes(bridge),
                  Op("get_datasets").schema("datasets").serves("get_datasets")
                      .describe("Financial statement tables via bridge get_raw_financial_data "
                                "(Balance/Income/CashFlow/Capital/Pershareindex).")
                      .takes({T, DS,
                              Param("start").type("str").describe("Start date (default 1990-01-01)"),
                              Param("end").type("str").describe("End date (default today)"),
                              Param("report_type").type("str").default_text("announce_time")
                                  .describe("announce_time (default) or report_time"),
                              Param("fields").type("list[str]")
                                  .describe("Optional bare columns or TABLE.col overrides")})
                      .takes(bridge),
                  Op("get_divid_factors").schema("datasets")
                      .describe("Ex-dividend dates and adjustment factors.")
                      .takes({T})
                      .takes(bridge),
                  Op("get_instrumentdetail").schema("datasets")
                      .describe("Contract / company detail (name, float shares, limits, …).")
                      .takes({T})
                      .takes(bridge)}),

        Channel("tushare")
            .describe("Tushare Pro daily bars.")
            .tickers("Tushare ts_code, e.g. 600000.SH.")
            .with_field_map()
            .notes({"Pass token= or set TUSHARE_TOKEN in the environment.",
                    "Daily only; intraday raises NotImplementedError."})
            .docs({Doc("Tushare Pro", "https://tushare.pro/"),
                   Doc("Tushare Pro API docs", "https://tushare.pro/document/2"),
                   Doc("Tushare daily (行情)", "https://tushare.pro/document/2?doc_id=27"),
                   Doc("How to get token", "https://tushare.pro/document/1?doc_id=39")})
            .hints({"tushare pro.daily ts_code", "tushare token 积分"})
            .ops({Op("get_historical_data").schema("ohlcv_wide").serves("get_historical_data")
                      .describe("Daily OHLCV history.")
                      .takes({T, F, S, E,
                              Param("token").type("str").default_text("")
                                  .describe("Tushare Pro token"),
                              FREQ, OTZ})}),

        Channel("futu")
            .describe("Futu OpenAPI via local OpenD + futu-api (optional extra).")
            .tickers("Futu codes: HK.00700, US.AAPL, SH.600000, SZ.000001.")
            .with_field_map()
            .notes({"Requires Futu OpenD running locally (default 127.0.0.1:11111).",
                    "Install: pip install morvex-data[futu] or futu-api.",
                    "Override host/port via kwargs or FUTU_OPEND_HOST / FUTU_OPEND_PORT.",
                    "History uses request_history_kline with page_req_key paging (max_count).",
                    "Snapshot uses get_market_snapshot (open_price/last_price/... columns).",
                    "time_key is market-local: HK/A-share Beijing time, US Eastern.",
                    "Intraday K-line: ~2 years; daily+: ~10 years (subject to account quota)."})
            .docs({Doc("Futu API introduction (v10.9)", futu_docs + "intro/intro.html"),
                   Doc("Get Historical Candlesticks", futu_docs + "quote/request-history-kline.html"),
                   Doc("Get Market Snapshot", futu_docs + "quote/get-market-snapshot.html"),
                   Doc("Quote base types (KLType)", futu_docs + "quote/quote.html"),
                   Doc("py-futu-api (Python SDK)", "https://github.com/FutunnOpen/py-futu-api")})
            .hints({"futu request_history_kline page_req_key", "futu OpenD host port 11111",
                    "futu KLType K_1M K_DAY", "futu get_market_snapshot HK.00700"})
            .ops({Op("get_data").schema("snapshot").serves("get_data")
                      .describe("Latest market snapshot OHLCV via get_market_snapshot.")
                      .takes({T, F, opend_host, opend_port}),
                  Op("get_historical_data").schema("ohlcv_wide").serves("get_historical_data")
                      .describe("Daily or intraday OHLCV via request_history_kline (paged).")
                      .takes({T, F, S, E, FREQ, OTZ, opend_host, opend_port,
                              Param("max_count").type("int").default_int(1000)
                                  .describe("Max bars per history page (default 1000)"),
                              Param("autype").type("str").default_text("QFQ")
                                  .describe("Adjustment: QFQ (default), HFQ, or NONE"),
                              Param("extended_time").type("bool").default_false()
                                  .describe("Include US pre/post-market K-line when True")})}),

        Channel("s3")
            .describe("S3 alternative datasets (supply chain / economist estimates).")
            .tickers("Tickers resolved via BQL parsekey/FIGI for SPLC datasets.")
            .notes({"No OHLCV snapshot or history — use get_datasets only.",
                    "Datasets: supplier, customer, competitor, economist_estimate.",
                    "as_of_date is used when constructing the dataset object.",
                    "Dataset schemas are product-specific; vendor S3 layout is not a public "
                    "market-data API."})
            .docs({Doc("AWS boto3 S3 documentation",
                       "https://boto3.amazonaws.com/v1/documentation/api/latest/reference/services/"
                       "s3.html")
                       .note("Transport only; dataset field meanings are defined by Morvex S3 "
                             "products / internal docs.")})
            .hints({"morvex_data s3 supplier customer competitor economist_estimate",
                    "boto3 get_object s3 parquet"})
            .ops({Op("get_datasets").schema("datasets").serves("get_datasets")
                      .describe("SPLC or economist estimate datasets.")
                      .takes({T, DS, Param("start").type("str").describe("Optional start"),
                              Param("end").type("str").describe("Optional end"),
                              Param("as_of_date").type("str")
                                  .describe("As-of date for dataset construction")})}),
    };
}

py::tuple texts(const std::vector<const char *> &items) {
    std::vector<py::object> t;
    t.reserve(items.size());
    for (const char *text : items) t.push_back(py::str(text));
    return mx::tuple_of(std::move(t));
}

py::object default_of(const Default &d) {
    switch (d.kind) {
        case Default::Text: return py::str(d.text);
        case Default::Int: return py::int_(d.integer);
        case Default::Float: return py::float_(d.real);
        case Default::False: return py::bool_(false);
        case Default::EmptyDict: return py::dict();
        case Default::Texts: return py::list(texts(d.texts));
        case Default::None: break;
    }
    return py::none();
}

// Makes the records of the rows above with the module's builders and classes.
struct Records {
    py::module_ &m;
    py::object p_fn, doc_fn, OperationSpec, ChannelCapability;

    py::object param(const Param &p) {
        if (p.shared) return m.attr(p.shared);
        return mx::call(p_fn, py::str(p.name), mx::kw(id_required, py::bool_(p.required_)),
                        mx::kw(id_type, py::str(p.type_)),
                        mx::kw(id_description, py::str(p.description)),
                        mx::kw(id_default, default_of(p.dflt)));
    }

    py::object doc(const Doc &d) {
        py::str title(d.title), url(d.url);
        if (!d.note_) return mx::call(doc_fn, title, url);
        return mx::call(doc_fn, title, url, mx::kw(id_note, py::str(d.note_)));
    }

    // Each record is made (by Python code: the builders and the dataclasses'
    // __init__) before the tuple that holds it exists.
    template <class Row, class Make>
    py::tuple made(const std::vector<Row> &rows, Make make) {
        std::vector<py::object> items;
        items.reserve(rows.size());
        for (const Row &r : rows) items.push_back((this->*make)(r));
        return mx::tuple_of(std::move(items));
    }

    py::object op(const Op &o) {
        py::tuple params = made(o.params, &Records::param);
        py::str name(o.name);
        py::object convenience = o.convenience ? py::object(py::str(o.convenience)) : py::none();
        return mx::call(OperationSpec, mx::kw(id_name, name), mx::kw(id_function, name),
                        mx::kw(id_description, py::str(o.description)), mx::kw(id_params, params),
                        mx::kw(id_frame_schema, py::str(o.frame_schema)),
                        mx::kw(id_convenience, convenience));
    }

    py::object channel(const Channel &ch) {
        py::str source(ch.source);
        py::tuple docs = made(ch.docs_urls, &Records::doc);
        py::tuple ops = made(ch.operations, &Records::op);
        py::object field_map_key = ch.field_map ? py::object(source) : py::none();
        return mx::call(ChannelCapability, mx::kw(id_source, source),
                        mx::kw(id_description, py::str(ch.description)),
                        mx::kw(id_ticker_convention, py::str(ch.ticker_convention)),
                        mx::kw(id_operations, ops), mx::kw(id_notes, texts(ch.notes_)),
                        mx::kw(id_field_map_key, field_map_key), mx::kw(id_docs_urls, docs),
                        mx::kw(id_search_hints, texts(ch.search_hints)));
    }
};

}  // namespace

MX_MODULE(capabilities, kModuleDoc) {
    mx::bind_from(m, "dataclasses", {"asdict", "dataclass", "field"});
    mx::bind_from(m, "typing", {"Any", "Dict", "List", "Optional", "Sequence"});
    m.attr("pd") = py::module_::import("pandas");
    mx::bind_from(m, "morvex_data.fields", {"FIELD_MAPS"});
    own_asdict.set(m.attr("asdict"));

    py::dict frozen;
    frozen["frozen"] = true;
    py::object tuple_factory = mx::borrow(reinterpret_cast<PyObject *>(&PyTuple_Type));
    py::object none = py::none();
    py::object empty = py::str("");

    py::object ParamSpec = mx::make_dataclass(m, "ParamSpec",
                                              {{"name", "str", {}, {}},
                                               {"required", "bool", py::bool_(false), {}},
                                               {"type", "str", py::str("any"), {}},
                                               {"description", "str", empty, {}},
                                               {"default", "Any", none, {}}},
                                              frozen);
    m.attr("ParamSpec") = ParamSpec;
    own_ParamSpec.set(ParamSpec);

    py::object OperationSpec =
        mx::make_dataclass(m, "OperationSpec",
                           {{"name", "str", {}, {}},
                            {"function", "str", {}, {}},
                            {"description", "str", {}, {}},
                            {"params", "Sequence[ParamSpec]", {}, tuple_factory},
                            {"frame_schema", "str", py::str("ohlcv_wide"), {}},
                            {"convenience", "Optional[str]", none, {}}},
                           frozen);
    m.attr("OperationSpec") = OperationSpec;

    py::object DocsLink = mx::make_dataclass(
        m, "DocsLink",
        {{"title", "str", {}, {}}, {"url", "str", {}, {}}, {"note", "str", empty, {}}}, frozen,
        py::dict(), py::str("Official or primary reference for a channel (LLM starting points)."));
    m.attr("DocsLink") = DocsLink;

    py::object ChannelCapability =
        mx::make_dataclass(m, "ChannelCapability",
                           {{"source", "str", {}, {}},
                            {"description", "str", {}, {}},
                            {"ticker_convention", "str", {}, {}},
                            {"operations", "Sequence[OperationSpec]", {}, {}},
                            {"notes", "Sequence[str]", {}, tuple_factory},
                            {"field_map_key", "Optional[str]", none, {}},
                            {"docs_urls", "Sequence[DocsLink]", {}, tuple_factory},
                            {"search_hints", "Sequence[str]", {}, tuple_factory}},
                           frozen);
    m.attr("ChannelCapability") = ChannelCapability;

    mx::define_functions(m, "_p");  // _doc, _p

    Records records{m, m.attr("_p"), m.attr("_doc"), OperationSpec, ChannelCapability};
    for (const Param *p : kShared) {
        Param own = *p;
        own.shared = nullptr;
        m.attr(p->shared) = records.param(own);
    }
    py::dict table;
    for (const Channel &ch : channel_rows()) table[py::str(ch.source)] = records.channel(ch);
    m.attr("CHANNEL_CAPABILITIES") = table;

    register_record(0, ParamSpec, {&id_name, &id_required, &id_type, &id_description, &id_default});
    register_record(1, OperationSpec, {&id_name, &id_function, &id_description, &id_params,
                                       &id_frame_schema, &id_convenience});
    register_record(2, DocsLink, {&id_title, &id_url, &id_note});
    register_record(3, ChannelCapability,
                    {&id_source, &id_description, &id_ticker_convention, &id_operations, &id_notes,
                     &id_field_map_key, &id_docs_urls, &id_search_hints});

    mx::define_functions(m);
    own_op_to_dict.set(m.attr("_op_to_dict"));
    own_docs_to_dict.set(m.attr("_docs_to_dict"));
    own_channel_to_dict.set(m.attr("_channel_to_dict"));
    own_get_operation.set(m.attr("get_operation"));
}
