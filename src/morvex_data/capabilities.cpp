// Channel capability catalog: frozen records, the ten channels, the readers
// that agents call, and dispatch of a native operation to the facade.
#include "morvex.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace {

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
mx::Id id_get{"get"}, id_values{"values"}, id_items{"items"};
mx::Id id_api_module{"morvex_data.api"}, id_load_api{"load_api"};

// The module's own callables and the host's asdict, held for the life of the
// process: a module global that is still one of these takes the direct path,
// a rebound one is called as the object it now is.
PyObject *g_docs_to_dict = nullptr;
PyObject *g_op_to_dict = nullptr;
PyObject *g_channel_to_dict = nullptr;
PyObject *g_get_operation = nullptr;
PyObject *g_asdict = nullptr;
PyObject *g_ParamSpec = nullptr;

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
        if (r.tp == tp)
            return r.tag != 0 && tp->tp_version_tag == r.tag &&
                   (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG);
    return false;
}

void register_record(size_t slot, py::handle cls, std::initializer_list<mx::Id *> names) {
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr) return;
    for (mx::Id *n : names) {
        PyObject *found = _PyType_Lookup(tp, n->get());  // assigns the version tag
        if (found && Py_TYPE(found)->tp_descr_set) return;
    }
    g_records[slot] = {tp, (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0u};
}

// o.name: mx::getattr, with the fast path above for the record classes.
py::object attr_of(py::handle o, mx::Id &name) {
    if (plain_record(Py_TYPE(o.ptr()))) {
        PyObject **dp = _PyObject_GetDictPtr(o.ptr());
        if (dp && *dp) {
            PyObject *v = PyDict_GetItemWithError(*dp, name.get());
            if (v) return py::reinterpret_borrow<py::object>(v);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    return mx::getattr(o, name);
}

py::object new_dict(Py_ssize_t n) { return mx::steal(_PyDict_NewPresized(n)); }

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

// Walk any iterable; tuples and lists (what the records hold) without an iterator.
template <class F>
void each(py::handle seq, F &&f) {
    PyObject *s = seq.ptr();
    if (PyTuple_CheckExact(s)) {
        py::object keep = py::reinterpret_borrow<py::object>(seq);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s); ++i) f(py::handle(PyTuple_GET_ITEM(s, i)));
        return;
    }
    py::object it = mx::steal(PyObject_GetIter(s));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        py::object keep = py::reinterpret_steal<py::object>(item);
        f(keep);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object new_list(py::handle seq) { return mx::steal(PySequence_List(seq.ptr())); }

// [f(x) for x in seq], sized up front for the tuples that records hold.
template <class F>
py::object map_list(py::handle seq, F &&f) {
    PyObject *s = seq.ptr();
    if (PyTuple_CheckExact(s)) {
        py::object keep = py::reinterpret_borrow<py::object>(seq);
        const Py_ssize_t n = PyTuple_GET_SIZE(s);
        py::object out = mx::steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object v = f(py::handle(PyTuple_GET_ITEM(s, i)));
            PyList_SET_ITEM(out.ptr(), i, v.release().ptr());
        }
        return out;
    }
    py::object out = mx::steal(PyList_New(0));
    each(seq, [&](py::handle x) {
        py::object v = f(x);
        if (PyList_Append(out.ptr(), v.ptr()) < 0) throw py::error_already_set();
    });
    return out;
}

py::object name_of(py::handle op);

// `f(arg)`, through the direct path when `f` is still the module's own.
template <class Direct>
py::object call1(py::handle f, PyObject *own, py::handle arg, Direct &&direct) {
    if (f.ptr() == own) return direct(arg);
    return mx::steal(PyObject_CallOneArg(f.ptr(), arg.ptr()));
}

// ------------------------------------------------------------ conversions ----

py::object docs_to_dict(py::handle doc) {
    py::object out = new_dict(3);
    set(out, id_title, attr_of(doc, id_title));
    set(out, id_url, attr_of(doc, id_url));
    py::object note = attr_of(doc, id_note);
    if (mx::truth(note)) set(out, id_note, note);
    return out;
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

py::object param_to_dict(py::handle asdict, py::handle p) {
    if (asdict.ptr() == g_asdict && reinterpret_cast<PyObject *>(Py_TYPE(p.ptr())) == g_ParamSpec) {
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
            py::object keep = py::reinterpret_steal<py::object>(copy);
            set(out, *k, keep);
        }
        if (plain) return out;
    }
    return mx::steal(PyObject_CallOneArg(asdict.ptr(), p.ptr()));
}

py::object op_to_dict(mx::Call &c, py::handle op) {
    py::object out = new_dict(6);
    set(out, id_name, attr_of(op, id_name));
    set(out, id_function, attr_of(op, id_function));
    set(out, id_description, attr_of(op, id_description));
    set(out, id_frame_schema, attr_of(op, id_frame_schema));
    set(out, id_convenience, attr_of(op, id_convenience));
    py::object params = attr_of(op, id_params);
    Lazy asdict{c, id_asdict, {}};
    set(out, id_params, map_list(params, [&](py::handle p) { return param_to_dict(asdict.get(), p); }));
    return out;
}

py::object docs_list(mx::Call &c, py::handle cap) {
    py::object docs = attr_of(cap, id_docs_urls);
    Lazy conv{c, id__docs_to_dict, {}};
    return map_list(docs, [&](py::handle d) { return call1(conv.get(), g_docs_to_dict, d, docs_to_dict); });
}

py::object name_of(py::handle op) { return attr_of(op, id_name); }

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
        entry = py::reinterpret_borrow<py::object>(e);
    } else {
        if (!mx::contains(maps, key)) return py::none();
        entry = mx::steal(PyObject_GetItem(maps.ptr(), key.ptr()));
    }
    // dict(entry): a shallow copy the caller may change freely
    return mx::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), entry.ptr()));
}

py::object channel_to_dict(mx::Call &c, py::handle cap) {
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
            return call1(conv.get(), g_op_to_dict, op, [&](py::handle o) { return op_to_dict(c, o); });
        }));
    set(out, id_operation_names, map_list(ops, name_of));
    return out;
}

// ---------------------------------------------------------------- lookups ----

py::object known_channels(py::handle table) {
    py::object keys = mx::steal(PySequence_List(table.ptr()));
    if (PyList_Sort(keys.ptr()) < 0) throw py::error_already_set();
    return py::str(", ").attr("join")(keys);
}

[[noreturn]] void unknown_channel(py::handle table, py::handle source) {
    py::object known = known_channels(table);
    PyErr_Format(PyExc_ValueError, "Unknown channel `%S`. Known: %S", source.ptr(), known.ptr());
    throw py::error_already_set();
}

// CHANNEL_CAPABILITIES[source], or the missing-channel ValueError.
py::object channel_record(py::handle table, py::handle source) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *cap = PyDict_GetItemWithError(table.ptr(), source.ptr());
        if (cap) return py::reinterpret_borrow<py::object>(cap);
        if (PyErr_Occurred()) throw py::error_already_set();
        unknown_channel(table, source);
    }
    if (!mx::contains(table, source)) unknown_channel(table, source);
    return mx::steal(PyObject_GetItem(table.ptr(), source.ptr()));
}

py::object operation_names(py::handle cap) {
    py::object names = map_list(attr_of(cap, id_operations), name_of);
    return py::str(", ").attr("join")(names);
}

py::object get_operation(mx::Call &c, py::handle source, py::handle operation) {
    py::object cap = channel_record(c.global(id_CHANNEL_CAPABILITIES), source);
    py::object found;
    py::object ops = attr_of(cap, id_operations);
    py::object it = mx::steal(PyObject_GetIter(ops.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        py::object op = py::reinterpret_steal<py::object>(item);
        if (mx::equal(attr_of(op, id_name), operation) ||
            mx::equal(attr_of(op, id_function), operation))
            return op;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object names = operation_names(cap);
    PyErr_Format(PyExc_ValueError,
                 "Channel `%S` has no operation `%S`. Available: %S. "
                 "Call describe_channel('%S') for params.",
                 source.ptr(), operation.ptr(), names.ptr(), source.ptr());
    throw py::error_already_set();
}

// Iterate CHANNEL_CAPABILITIES as `.items()` gives it.
template <class F>
void each_channel(py::handle table, F &&f) {
    if (PyDict_CheckExact(table.ptr())) {
        py::object keep = py::reinterpret_borrow<py::object>(table);
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(table.ptr());
        PyObject *k, *v;
        while (PyDict_Next(table.ptr(), &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k);
            py::object val = py::reinterpret_borrow<py::object>(v);
            f(key, val);
            if (PyDict_GET_SIZE(table.ptr()) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw py::error_already_set();
            }
        }
        return;
    }
    py::object items = mx::steal(PyObject_CallMethodNoArgs(table.ptr(), id_items.get()));
    each(items, [&](py::handle kv) {
        py::object pair = mx::steal(PySequence_Tuple(kv.ptr()));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
            PyErr_SetString(PyExc_ValueError, "expected (key, value) pairs from items()");
            throw py::error_already_set();
        }
        f(py::handle(PyTuple_GET_ITEM(pair.ptr(), 0)), py::handle(PyTuple_GET_ITEM(pair.ptr(), 1)));
    });
}

// -------------------------------------------------------- module functions ----

py::object f_op_to_dict(mx::Call &c) { return op_to_dict(c, c[0]); }
py::object f_docs_to_dict(mx::Call &c) { return docs_to_dict(c[0]); }
py::object f_channel_to_dict(mx::Call &c) { return channel_to_dict(c, c[0]); }

py::object f_list_channels(mx::Call &c) {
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

py::object f_describe_channel(mx::Call &c) {
    py::object cap = channel_record(c.global(id_CHANNEL_CAPABILITIES), c[0]);
    return call1(c.global(id__channel_to_dict), g_channel_to_dict, cap,
                 [&](py::handle r) { return channel_to_dict(c, r); });
}

py::object f_get_operation(mx::Call &c) { return get_operation(c, c[0], c[1]); }

py::object f_unsupported_operation_message(mx::Call &c) {
    py::handle source = c[0], convenience = c[1];
    py::object table = c.global(id_CHANNEL_CAPABILITIES);
    py::object cap;
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *r = PyDict_GetItemWithError(table.ptr(), source.ptr());
        if (!r && PyErr_Occurred()) throw py::error_already_set();
        cap = r ? py::reinterpret_borrow<py::object>(r) : py::none();
    } else {
        cap = mx::steal(PyObject_CallMethodOneArg(table.ptr(), id_get.get(), source.ptr()));
    }
    if (cap.is_none())
        return mx::steal(PyUnicode_FromFormat(
            "`%S` is not available for unknown channel `%S`. Use list_channels() to see "
            "supported sources.",
            convenience.ptr(), source.ptr()));
    py::object names = operation_names(cap);
    if (PyUnicode_GET_LENGTH(names.ptr()) == 0) names = py::str("(none)");
    return mx::steal(PyUnicode_FromFormat(
        "`%S` is not supported on channel `%S`. Available operations: %S. Use "
        "describe_channel('%S') then client.run_operation('%S', '<operation>', params).",
        convenience.ptr(), source.ptr(), names.ptr(), source.ptr(), source.ptr()));
}

py::object f_catalog_as_dict(mx::Call &c) {
    py::object table = c.global(id_CHANNEL_CAPABILITIES);
    Lazy conv{c, id__channel_to_dict, {}};
    py::object channels = mx::steal(PyDict_New());
    each_channel(table, [&](py::handle key, py::handle cap) {
        py::object d =
            call1(conv.get(), g_channel_to_dict, cap, [&](py::handle r) { return channel_to_dict(c, r); });
        if (PyDict_SetItem(channels.ptr(), key.ptr(), d.ptr()) < 0) throw py::error_already_set();
    });
    py::object contract = mx::steal(PyDict_New());
    for (auto [key, text] : {std::pair<const char *, const char *>{"daily_index",
                                 "(FLDS, DATE) naive calendar dates"},
                             {"intraday_index",
                              "(FLDS, DATETIME) exchange-local or UTC via output_tz"},
                             {"meta", "df.attrs['morvex_meta'] with freq, index_semantics, "
                                      "output_tz, exchange_tz, frame_schema"}})
        if (PyDict_SetItemString(contract.ptr(), key, py::str(text).ptr()) < 0)
            throw py::error_already_set();
    py::object out = mx::steal(PyDict_New());
    set(out, id_channels, channels);
    set(out, id_output_contract, contract);
    return out;
}

py::object f_run_operation(mx::Call &c) {
    py::handle source = c[0], operation = c[1], params = c[2];
    py::object load_api = mx::import_from(id_api_module, id_load_api, c.globals);
    py::object work = mx::steal(params.is_none() || PyDict_GET_SIZE(params.ptr()) == 0
                                ? PyDict_New()
                                : PyDict_Copy(params.ptr()));
    py::object getop = c.global(id_get_operation);
    py::object spec;
    if (getop.ptr() == g_get_operation) {
        spec = get_operation(c, source, operation);
    } else {
        spec = mx::steal(
            PyObject_CallFunctionObjArgs(getop.ptr(), source.ptr(), operation.ptr(), nullptr));
    }
    py::object api = mx::steal(PyObject_CallOneArg(load_api.ptr(), source.ptr()));
    py::object function = attr_of(spec, id_function);
    PyObject *fn = nullptr;
    // Only a missing attribute counts as none; any other error passes.
    if (_PyObject_LookupAttr(api.ptr(), function.ptr(), &fn) < 0) throw py::error_already_set();
    py::object native = py::reinterpret_steal<py::object>(fn);
    if (!fn || fn == Py_None || !PyCallable_Check(fn)) {
        PyErr_Format(PyExc_AttributeError, "Channel `%S` module has no callable `%S`.",
                     source.ptr(), function.ptr());
        throw py::error_already_set();
    }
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
    if (PyList_GET_SIZE(missing.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "Operation `%S.%S` missing required params: %R. See describe_channel('%S').",
                     source.ptr(), operation.ptr(), missing.ptr(), source.ptr());
        throw py::error_already_set();
    }
    // A further copy: what the native function does to its keywords stays there.
    py::object kwargs = mx::steal(PyDict_Copy(work.ptr()));
    py::object noargs = mx::steal(PyTuple_New(0));
    return mx::steal(PyObject_Call(fn, noargs.ptr(), kwargs.ptr()));
}

py::object f_doc(mx::Call &c) {
    py::object cls = c.global(id_DocsLink);
    py::dict kw;
    set(kw, id_title, c[0]);
    set(kw, id_url, c[1]);
    set(kw, id_note, c[2]);
    py::object noargs = mx::steal(PyTuple_New(0));
    return mx::steal(PyObject_Call(cls.ptr(), noargs.ptr(), kw.ptr()));
}

py::object f_p(mx::Call &c) {
    py::object cls = c.global(id_ParamSpec);
    py::dict kw;
    set(kw, id_name, c[0]);
    set(kw, id_required, c[1]);
    set(kw, id_type, c[2]);
    set(kw, id_description, c[3]);
    set(kw, id_default, c[4]);
    py::object noargs = mx::steal(PyTuple_New(0));
    return mx::steal(PyObject_Call(cls.ptr(), noargs.ptr(), kw.ptr()));
}

// ------------------------------------------------------------ the catalog ----

// Builds the records at load through the module's own `_p` and `_doc`, so
// every parameter and link is one call, as a reader of the table expects.
struct Catalog {
    py::object p_fn, doc_fn, OperationSpec, ChannelCapability;

    py::object p(const char *name, bool required, const char *type, py::object dflt,
                 const char *description) {
        py::dict kw;
        set(kw, id_required, py::bool_(required));
        set(kw, id_type, py::str(type));
        set(kw, id_description, py::str(description));
        set(kw, id_default, dflt);
        py::tuple args = py::make_tuple(py::str(name));
        return mx::steal(PyObject_Call(p_fn.ptr(), args.ptr(), kw.ptr()));
    }

    py::object doc(const char *title, const char *url, const char *note = nullptr) {
        py::tuple args = py::make_tuple(py::str(title), py::str(url));
        if (!note) return mx::steal(PyObject_Call(doc_fn.ptr(), args.ptr(), nullptr));
        py::dict kw;
        set(kw, id_note, py::str(note));
        return mx::steal(PyObject_Call(doc_fn.ptr(), args.ptr(), kw.ptr()));
    }

    static py::tuple tuple(std::initializer_list<py::object> items) {
        py::tuple t(items.size());
        size_t i = 0;
        for (const py::object &o : items) t[i++] = o;
        return t;
    }

    static py::tuple texts(std::initializer_list<const char *> items) {
        py::tuple t(items.size());
        size_t i = 0;
        for (const char *s : items) t[i++] = py::str(s);
        return t;
    }

    // `function` is the name in every entry; `convenience` nullptr leaves it None.
    py::object op(const char *name, const char *frame_schema, const char *convenience,
                  const char *description, py::tuple params) {
        py::dict kw;
        set(kw, id_name, py::str(name));
        set(kw, id_function, py::str(name));
        set(kw, id_description, py::str(description));
        set(kw, id_params, params);
        set(kw, id_frame_schema, py::str(frame_schema));
        if (convenience) set(kw, id_convenience, py::str(convenience));
        py::object noargs = mx::steal(PyTuple_New(0));
        return mx::steal(PyObject_Call(OperationSpec.ptr(), noargs.ptr(), kw.ptr()));
    }

    py::object channel(const char *source, const char *description, const char *ticker,
                       bool has_field_map, py::tuple notes, py::tuple docs, py::tuple hints,
                       py::tuple operations) {
        py::dict kw;
        set(kw, id_source, py::str(source));
        set(kw, id_description, py::str(description));
        set(kw, id_ticker_convention, py::str(ticker));
        set(kw, id_operations, operations);
        set(kw, id_notes, notes);
        if (has_field_map) set(kw, id_field_map_key, py::str(source));
        set(kw, id_docs_urls, docs);
        set(kw, id_search_hints, hints);
        py::object noargs = mx::steal(PyTuple_New(0));
        return mx::steal(PyObject_Call(ChannelCapability.ptr(), noargs.ptr(), kw.ptr()));
    }
};

const char kBloombergApiLibrary[] = "https://www.bloomberg.com/professional/support/api-library/";
const char kThinkTraderPortal[] = "https://dict.thinktrader.net/";
const char kPackageRepo[] = "https://github.com/morvex/morvex-data";

py::object build_catalog(Catalog &b, py::module_ &m) {
    py::object T = m.attr("_TICKERS"), F = m.attr("_FLDS"), S = m.attr("_START"),
               E = m.attr("_END"), FREQ = m.attr("_FREQ"), OTZ = m.attr("_OUTPUT_TZ"),
               DS = m.attr("_DATASETS");
    auto none = [] { return py::object(py::none()); };
    auto text = [](const char *s) { return py::object(py::str(s)); };
    auto integer = [](long v) { return py::object(py::int_(v)); };
    const py::object no = py::bool_(false);
    py::dict table;

    table["yahoo"] = b.channel(
        "yahoo", "Yahoo Finance via yfinance (optional extra).",
        "Yahoo symbols: AAPL, 700.HK, ^GSPC — not Bloomberg yellow keys.", true,
        Catalog::texts({"Install: pip install morvex-data[yahoo] or yfinance.",
                        "1m bars: max ~7 calendar days per request, within last ~60 days.",
                        "get_historical_data is a convenience OHLCV facade."}),
        Catalog::tuple({b.doc("yfinance documentation", "https://ranaroussi.github.io/yfinance/"),
                        b.doc("yfinance API reference",
                              "https://ranaroussi.github.io/yfinance/reference/index.html"),
                        b.doc("yfinance GitHub", "https://github.com/ranaroussi/yfinance"),
                        b.doc("Yahoo Finance (data site)", "https://finance.yahoo.com/")}),
        Catalog::texts({"yfinance interval 1m limits", "yfinance download auto_adjust",
                        "Yahoo Finance ticker symbols Hong Kong"}),
        Catalog::tuple({b.op("get_data", "snapshot", "get_data", "Latest snapshot OHLCV for tickers.",
                             Catalog::tuple({T, F})),
                        b.op("get_historical_data", "ohlcv_wide", "get_historical_data",
                             "Daily or intraday OHLCV history.",
                             Catalog::tuple({T, F, S, E, FREQ, OTZ}))}));

    table["localcsv"] = b.channel(
        "localcsv", "Local K-line CSV folders (bundled sample_data or custom paths).",
        "Subdirectory names under csv_path, e.g. FUT.CBOT.ZC.", true,
        Catalog::texts({"csv_path is required.",
                        "Path containing 'K_1D' → daily ohlcv.csv; otherwise per-day intraday CSVs.",
                        "exchange_tz may be a string or {ticker: zone} dict for UTC conversion."}),
        Catalog::tuple(
            {b.doc("Morvex-Data README (index/timezone contract)",
                   (std::string(kPackageRepo) + "/blob/main/README.md#index-and-timezone-contract")
                       .c_str(),
                   "Prefer the package README and samples/localcsv_example.py shipped with the "
                   "install if the GitHub URL is unavailable."),
             b.doc("Sample: localcsv_example.py",
                   (std::string(kPackageRepo) + "/blob/main/samples/localcsv_example.py").c_str(),
                   "Prefer the samples/ copy shipped with the wheel/checkout.")}),
        Catalog::texts({"morvex_data localcsv csv_path K_1D", "morvex_meta exchange_tz output_tz UTC"}),
        Catalog::tuple({b.op(
            "get_historical_data", "ohlcv_wide", "get_historical_data",
            "Daily or intraday bars from local CSV.",
            Catalog::tuple(
                {T, F, S, E, b.p("csv_path", true, "str", none(), "Root path to K-line folders"),
                 b.p("bar_convention", false, "str", text("end"), "'end' (default) or 'start'"),
                 b.p("return_ohlcv", false, "bool", no, "If True, return long OHLCV without pivot"),
                 FREQ, OTZ,
                 b.p("exchange_tz", false, "str|dict", none(), "IANA zone or per-ticker map")}))}));

    table["bql"] = b.channel(
        "bql", "Bloomberg BQL (Bloomberg terminal / bql package).",
        "Bloomberg IDs, e.g. 'AAPL US Equity'. Universes: members(...), options(...).", false,
        Catalog::texts(
            {"Daily history only; freq/output_tz ignored.",
             "members(...) with weight fields returns members_weights schema.",
             "options(...) history is unsupported — use get_datasets with OPT_CHAIN.",
             "Full BQL language help is primarily inside the Bloomberg Terminal (HELP BQL)."}),
        Catalog::tuple({b.doc("Bloomberg API Library (Professional)", kBloombergApiLibrary),
                        b.doc("Bloomberg Query Language overview (help search)",
                              kBloombergApiLibrary,
                              "Search vendor docs / Terminal for 'BQL' and 'Bloomberg Query "
                              "Language'.")}),
        Catalog::texts({"Bloomberg BQL get for dates=range", "Bloomberg BQL members weights",
                        "Bloomberg BQL options universe OPT_CHAIN"}),
        Catalog::tuple(
            {b.op("get_data", "snapshot", "get_data", "BQL snapshot.", Catalog::tuple({T, F})),
             b.op("get_historical_data", "ohlcv_wide", "get_historical_data",
                  "Daily BQL history (or members weights when universe is members).",
                  Catalog::tuple({T, F, S, E})),
             b.op("get_datasets", "datasets", "get_datasets",
                  "Dataset query (OPT_CHAIN → options universe).",
                  Catalog::tuple({T, DS, S, E})),
             b.op("get_mem_weights", "members_weights", "get_mem_weights",
                  "Index member weights over a date range.",
                  Catalog::tuple({b.p("index", true, "str", none(), "Index ticker e.g. 'HSI Index'"),
                                  S, E}))}));

    table["blpapi"] = b.channel(
        "blpapi", "Bloomberg via xbbg / blpapi.",
        "Bloomberg yellow keys, e.g. 'AAPL US Equity', 'NDX Index'.", false,
        Catalog::texts(
            {"Daily history only; wrapper strips freq/output_tz.",
             "get_mem_weights: large indices (>~2100 members) may return empty; ~700 ticker limit.",
             "run_query(func, ...) calls getattr(blp, func)."}),
        Catalog::tuple(
            {b.doc("xbbg documentation", "https://xbbg.readthedocs.io/en/latest/"),
             b.doc("xbbg Python blp API",
                   "https://xbbg.readthedocs.io/en/latest/xbbg.html#module-xbbg.blp"),
             b.doc("Bloomberg API Library", kBloombergApiLibrary),
             b.doc("Bloomberg blpapi Python (PyPI)",
                   "https://bloomberg.github.io/blpapi-docs/python/3.26.6/")}),
        Catalog::texts({"xbbg bdh bdp bds", "Bloomberg yellow key Equity Index",
                        "blpapi historical data request"}),
        Catalog::tuple(
            {b.op("get_data", "snapshot", "get_data", "Bloomberg reference data (bdp).",
                  Catalog::tuple({T, F})),
             b.op("get_historical_data", "ohlcv_wide", "get_historical_data",
                  "Daily historical (bdh).", Catalog::tuple({T, F, S, E})),
             b.op("get_datasets", "datasets", "get_datasets", "Bulk dataset (bds) day-by-day.",
                  Catalog::tuple({T, DS, S, E,
                                  b.p("show_progress", false, "bool", no, "Show progress bar")})),
             b.op("get_mem_weights", "members_weights", "get_mem_weights",
                  "Index member weights (INDX_MWEIGHT_PX).",
                  Catalog::tuple({b.p("index", true, "str", none(), "Index ticker"), S, E})),
             b.op("run_query", "raw", "run_query", "Call an xbbg/blp function by name.",
                  Catalog::tuple({b.p("query", true, "str", none(),
                                      "blp function name (first positional)")}))}));

    py::list packages;
    for (const char *name : {"equity", "macro", "fixed-income"}) packages.append(py::str(name));
    table["bqia"] = b.channel(
        "bqia", "Bloomberg intraday bars (BQIA).",
        "Custom security IDs; optional pcs price-source map; futures roll via dict_fut.", true,
        Catalog::texts({"Intraday only — freq must be intraday (default '1M').",
                        "Default tz Asia/Hong_Kong.",
                        "BQIA details are primarily covered in Bloomberg Terminal / internal BQIA "
                        "docs."}),
        Catalog::tuple({b.doc("Bloomberg API Library", kBloombergApiLibrary,
                              "Search for BQIA / intraday bars; full docs often require Terminal "
                              "access.")}),
        Catalog::texts({"Bloomberg BQIA intraday bars",
                        "Bloomberg intraday bar interval packages equity"}),
        Catalog::tuple({b.op(
            "get_historical_data", "ohlcv_wide", "get_historical_data", "Intraday bars.",
            Catalog::tuple(
                {T, F, S, E,
                 b.p("pcs", false, "dict", py::dict(), "Price-source override per ticker"),
                 b.p("dict_fut", false, "dict", none(), "Futures roll map"),
                 b.p("tz", false, "str", text("Asia/Hong_Kong"), "Session timezone"),
                 b.p("downsample_freq", false, "str", none(), "Optional downsample"),
                 b.p("packages", false, "list[str]", packages, "Data packages"),
                 b.p("return_ohlcv", false, "bool", no, "Return long OHLCV"), FREQ, OTZ}))}));

    table["xtdata"] = b.channel(
        "xtdata", "XtQuant market data.",
        "XtQuant stock codes passed to download_history_data / get_market_data_ex.", true,
        Catalog::texts({"Daily OHLCV only; freq/output_tz stripped by wrapper."}),
        Catalog::tuple({b.doc("迅投研 XtQuant / xtdata 文档",
                              "https://dict.thinktrader.net/nativeApi/xtdata.html"),
                        b.doc("ThinkTrader / 迅投研 docs portal", kThinkTraderPortal)}),
        Catalog::texts({"xtdata get_market_data_ex download_history_data",
                        "xtquant 行情接口"}),
        Catalog::tuple({b.op("get_historical_data", "ohlcv_wide", "get_historical_data",
                             "Daily OHLCV history.", Catalog::tuple({T, F, S, E})),
                        b.op("get_datasets", "datasets", "get_datasets",
                             "Financial statement / dataset tables.",
                             Catalog::tuple({T, DS, S, E}))}));

    // Each qmt operation holds its own six bridge parameters.
    auto bridge_params = [&](std::initializer_list<py::object> head) {
        py::list items;
        for (const py::object &o : head) items.append(o);
        items.append(b.p("redis_host", false, "str", text("127.0.0.1"), "Redis host"));
        items.append(b.p("redis_port", false, "int", integer(6379), "Redis port"));
        items.append(b.p("redis_password", false, "str", text(""), "Redis requirepass"));
        items.append(b.p("redis_db", false, "int", integer(5), "Redis DB index"));
        items.append(b.p("key_prefix", false, "str", text("morvex:qmt"), "RPC key prefix"));
        items.append(b.p("rpc_timeout", false, "float", py::float_(30.0), "RPC timeout seconds"));
        return py::reinterpret_steal<py::tuple>(mx::steal(PySequence_Tuple(items.ptr())).release());
    };
    py::object qmt_hist = b.op("get_historical_data", "ohlcv_wide", "get_historical_data",
                               "Daily OHLCV history via bridge get_market_data_ex.",
                               bridge_params({T, F, S, E}));
    py::object qmt_datasets = b.op(
        "get_datasets", "datasets", "get_datasets",
        "Financial statement tables via bridge get_raw_financial_data "
        "(Balance/Income/CashFlow/Capital/Pershareindex).",
        bridge_params(
            {T, DS, b.p("start", false, "str", none(), "Start date (default 1990-01-01)"),
             b.p("end", false, "str", none(), "End date (default today)"),
             b.p("report_type", false, "str", text("announce_time"),
                 "announce_time (default) or report_time"),
             b.p("fields", false, "list[str]", none(), "Optional bare columns or TABLE.col overrides")}));
    py::object qmt_divid = b.op("get_divid_factors", "datasets", nullptr,
                                "Ex-dividend dates and adjustment factors.", bridge_params({T}));
    py::object qmt_detail =
        b.op("get_instrumentdetail", "datasets", nullptr,
             "Contract / company detail (name, float shares, limits, …).", bridge_params({T}));
    table["qmt"] = b.channel(
        "qmt", "Big QMT market data via shared Redis bridge (morvex-trader agent).",
        "QMT codes e.g. 600000.SH, 000001.SZ (same as xtdata).", true,
        Catalog::texts(
            {"Requires Big QMT live bridge strategy + Redis (pip install morvex-data[qmt]).",
             "Same Redis db/prefix as morvex-trader (default db=5, key_prefix=morvex:qmt).",
             "Configure via kwargs or QMT_REDIS_HOST / QMT_REDIS_PORT / QMT_REDIS_PASSWORD / "
             "QMT_REDIS_DB / QMT_KEY_PREFIX / QMT_RPC_TIMEOUT.",
             "Daily OHLCV only for history; freq/output_tz stripped by wrapper.",
             "History and financials are local QMT cache only — "
             "数据管理 → 补充数据; no download_* APIs.",
             "get_datasets accepts Balance/Income/CashFlow/Capital/Pershareindex (or ASHARE* / "
             "CAPITALSTRUCTURE / PERSHAREINDEX); holders tables are xtdata-only.",
             "Do not run a second bridge; share the trader agent."}),
        Catalog::tuple(
            {b.doc("迅投 QMT 行情函数 (get_market_data_ex)",
                   "https://dict.thinktrader.net/innerApi/data_function.html"),
             b.doc("迅投 QMT 财务数据接口",
                   "https://dict.thinktrader.net/innerApi/data_function.html"
                   "#contextinfo-get-raw-financial-data"),
             b.doc("ThinkTrader / 迅投研 docs portal", kThinkTraderPortal)}),
        Catalog::texts({"QMT ContextInfo get_market_data_ex Redis bridge",
                        "Big QMT get_raw_financial_data ASHAREINCOME",
                        "QMT get_divid_factors get_instrumentdetail",
                        "morvex qmt redis rpc morvex:qmt"}),
        Catalog::tuple({qmt_hist, qmt_datasets, qmt_divid, qmt_detail}));

    table["tushare"] = b.channel(
        "tushare", "Tushare Pro daily bars.", "Tushare ts_code, e.g. 600000.SH.", true,
        Catalog::texts({"Pass token= or set TUSHARE_TOKEN in the environment.",
                        "Daily only; intraday raises NotImplementedError."}),
        Catalog::tuple(
            {b.doc("Tushare Pro", "https://tushare.pro/"),
             b.doc("Tushare Pro API docs", "https://tushare.pro/document/2"),
             b.doc("Tushare daily (行情)", "https://tushare.pro/document/2?doc_id=27"),
             b.doc("How to get token", "https://tushare.pro/document/1?doc_id=39")}),
        Catalog::texts({"tushare pro.daily ts_code", "tushare token 积分"}),
        Catalog::tuple({b.op("get_historical_data", "ohlcv_wide", "get_historical_data",
                             "Daily OHLCV history.",
                             Catalog::tuple({T, F, S, E,
                                             b.p("token", false, "str", text(""),
                                                 "Tushare Pro token"),
                                             FREQ, OTZ}))}));

    const char futu_docs[] = "https://openapi.futunn.com/futu-api-doc/en/";
    table["futu"] = b.channel(
        "futu", "Futu OpenAPI via local OpenD + futu-api (optional extra).",
        "Futu codes: HK.00700, US.AAPL, SH.600000, SZ.000001.", true,
        Catalog::texts({"Requires Futu OpenD running locally (default 127.0.0.1:11111).",
                        "Install: pip install morvex-data[futu] or futu-api.",
                        "Override host/port via kwargs or FUTU_OPEND_HOST / FUTU_OPEND_PORT.",
                        "History uses request_history_kline with page_req_key paging (max_count).",
                        "Snapshot uses get_market_snapshot (open_price/last_price/... columns).",
                        "time_key is market-local: HK/A-share Beijing time, US Eastern.",
                        "Intraday K-line: ~2 years; daily+: ~10 years (subject to account quota)."}),
        Catalog::tuple(
            {b.doc("Futu API introduction (v10.9)", (std::string(futu_docs) + "intro/intro.html").c_str()),
             b.doc("Get Historical Candlesticks",
                   (std::string(futu_docs) + "quote/request-history-kline.html").c_str()),
             b.doc("Get Market Snapshot",
                   (std::string(futu_docs) + "quote/get-market-snapshot.html").c_str()),
             b.doc("Quote base types (KLType)", (std::string(futu_docs) + "quote/quote.html").c_str()),
             b.doc("py-futu-api (Python SDK)", "https://github.com/FutunnOpen/py-futu-api")}),
        Catalog::texts({"futu request_history_kline page_req_key", "futu OpenD host port 11111",
                        "futu KLType K_1M K_DAY", "futu get_market_snapshot HK.00700"}),
        Catalog::tuple(
            {b.op("get_data", "snapshot", "get_data",
                  "Latest market snapshot OHLCV via get_market_snapshot.",
                  Catalog::tuple({T, F, b.p("host", false, "str", text("127.0.0.1"), "OpenD host"),
                                  b.p("port", false, "int", integer(11111), "OpenD port")})),
             b.op("get_historical_data", "ohlcv_wide", "get_historical_data",
                  "Daily or intraday OHLCV via request_history_kline (paged).",
                  Catalog::tuple(
                      {T, F, S, E, FREQ, OTZ,
                       b.p("host", false, "str", text("127.0.0.1"), "OpenD host"),
                       b.p("port", false, "int", integer(11111), "OpenD port"),
                       b.p("max_count", false, "int", integer(1000),
                           "Max bars per history page (default 1000)"),
                       b.p("autype", false, "str", text("QFQ"),
                           "Adjustment: QFQ (default), HFQ, or NONE"),
                       b.p("extended_time", false, "bool", no,
                           "Include US pre/post-market K-line when True")}))}));

    table["s3"] = b.channel(
        "s3", "S3 alternative datasets (supply chain / economist estimates).",
        "Tickers resolved via BQL parsekey/FIGI for SPLC datasets.", false,
        Catalog::texts(
            {"No OHLCV snapshot or history — use get_datasets only.",
             "Datasets: supplier, customer, competitor, economist_estimate.",
             "as_of_date is used when constructing the dataset object.",
             "Dataset schemas are product-specific; vendor S3 layout is not a public market-data API."}),
        Catalog::tuple({b.doc("AWS boto3 S3 documentation",
                              "https://boto3.amazonaws.com/v1/documentation/api/latest/reference/"
                              "services/s3.html",
                              "Transport only; dataset field meanings are defined by Morvex S3 "
                              "products / internal docs.")}),
        Catalog::texts({"morvex_data s3 supplier customer competitor economist_estimate",
                        "boto3 get_object s3 parquet"}),
        Catalog::tuple({b.op(
            "get_datasets", "datasets", "get_datasets", "SPLC or economist estimate datasets.",
            Catalog::tuple({T, DS, b.p("start", false, "str", none(), "Optional start"),
                            b.p("end", false, "str", none(), "Optional end"),
                            b.p("as_of_date", false, "str", none(),
                                "As-of date for dataset construction")}))}));
    return table;
}

// `from <module> import <name>` bound as a module attribute.
void bind_from(py::module_ &m, mx::Id &module, const char *name) {
    mx::Id id{name};
    m.attr(name) = mx::import_from(module, id, PyModule_GetDict(m.ptr()));
}

PyObject *keep(py::object o) { return o.release().ptr(); }

}  // namespace

MX_MODULE(capabilities, kModuleDoc) {
    static mx::Id id_dataclasses{"dataclasses"}, id_typing{"typing"},
        id_fields{"morvex_data.fields"};
    for (const char *name : {"asdict", "dataclass", "field"}) bind_from(m, id_dataclasses, name);
    for (const char *name : {"Any", "Dict", "List", "Optional", "Sequence"})
        bind_from(m, id_typing, name);
    m.attr("pd") = py::module_::import("pandas");
    bind_from(m, id_fields, "FIELD_MAPS");
    g_asdict = keep(m.attr("asdict"));

    py::dict frozen;
    frozen["frozen"] = true;
    py::object tuple_factory =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyTuple_Type));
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
    g_ParamSpec = keep(ParamSpec);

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

    py::object doc_fn = mx::def(m,
                                mx::Sig("_doc")
                                    .arg("title", mx::Check::Str, "str")
                                    .arg("url", mx::Check::Str, "str")
                                    .opt("note", empty, mx::Check::Str, "str")
                                    .returns("DocsLink"),
                                f_doc);
    py::object p_fn = mx::def(m,
                              mx::Sig("_p")
                                  .arg("name", mx::Check::Str, "str")
                                  .kwonly()
                                  .opt("required", py::bool_(false), mx::Check::Bool, "bool")
                                  .opt("type", py::str("any"), mx::Check::Str, "str")
                                  .opt("description", empty, mx::Check::Str, "str")
                                  .opt("default", none, "Any")
                                  .returns("ParamSpec"),
                              f_p);

    Catalog b{p_fn, doc_fn, OperationSpec, ChannelCapability};
    py::object no = py::bool_(false);
    auto shared = [&](const char *attr, const char *name, bool required, const char *type,
                      const char *description) {
        m.attr(attr) = b.p(name, required, type, none, description);
    };
    shared("_TICKERS", "tickers", true, "list[str]", "List of tickers");
    shared("_FLDS", "flds", true, "list[str]", "Bloomberg-style fields e.g. PX_LAST");
    shared("_START", "start", true, "str", "Start date or datetime");
    shared("_END", "end", true, "str", "End date or datetime");
    shared("_FREQ", "freq", false, "str",
           "Bar frequency: '1D' (default) or intraday e.g. '1M', '1H'");
    shared("_OUTPUT_TZ", "output_tz", false, "str",
           "Optional output timezone; 'UTC' converts intraday");
    shared("_DATASETS", "datasets", true, "list[str]|str", "Dataset name(s)");

    m.attr("CHANNEL_CAPABILITIES") = build_catalog(b, m);
    register_record(0, ParamSpec, {&id_name, &id_required, &id_type, &id_description, &id_default});
    register_record(1, OperationSpec, {&id_name, &id_function, &id_description, &id_params,
                                       &id_frame_schema, &id_convenience});
    register_record(2, DocsLink, {&id_title, &id_url, &id_note});
    register_record(3, ChannelCapability,
                    {&id_source, &id_description, &id_ticker_convention, &id_operations, &id_notes,
                     &id_field_map_key, &id_docs_urls, &id_search_hints});

    g_op_to_dict = keep(mx::def(m,
                                mx::Sig("_op_to_dict")
                                    .arg("op", "OperationSpec")
                                    .returns("Dict[str, Any]", mx::Result::Dict),
                                f_op_to_dict));
    g_docs_to_dict = keep(mx::def(m,
                                  mx::Sig("_docs_to_dict")
                                      .arg("doc", "DocsLink")
                                      .returns("Dict[str, str]", mx::Result::Dict),
                                  f_docs_to_dict));
    g_channel_to_dict = keep(mx::def(m,
                                     mx::Sig("_channel_to_dict")
                                         .arg("cap", "ChannelCapability")
                                         .returns("Dict[str, Any]", mx::Result::Dict),
                                     f_channel_to_dict));
    mx::def(m,
            mx::Sig("list_channels")
                .returns("List[Dict[str, Any]]", mx::Result::List)
                .doc("Return a summary of every registered data channel."),
            f_list_channels);
    mx::def(m,
            mx::Sig("describe_channel")
                .arg("source", mx::Check::Str, "str")
                .returns("Dict[str, Any]", mx::Result::Dict)
                .doc("Return full capability metadata for one channel."),
            f_describe_channel);
    g_get_operation = keep(mx::def(m,
                                   mx::Sig("get_operation")
                                       .arg("source", mx::Check::Str, "str")
                                       .arg("operation", mx::Check::Str, "str")
                                       .returns("OperationSpec"),
                                   f_get_operation));
    mx::def(m,
            mx::Sig("unsupported_operation_message")
                .arg("source", mx::Check::Str, "str")
                .arg("convenience", mx::Check::Str, "str")
                .returns("str", mx::Result::Str)
                .doc("Human-readable error when a unified facade method is not supported."),
            f_unsupported_operation_message);
    mx::def(m,
            mx::Sig("catalog_as_dict")
                .returns("Dict[str, Any]", mx::Result::Dict)
                .doc("Full catalog suitable for JSON export / LLM tools."),
            f_catalog_as_dict);
    mx::def(m,
            mx::Sig("run_operation")
                .arg("source", mx::Check::Str, "str")
                .arg("operation", mx::Check::Str, "str")
                .opt("params", none, mx::Check::OptDict, "Optional[Dict[str, Any]]")
                .returns("pd.DataFrame")
                .doc("Dispatch a channel-native operation (no auth — callers must gate)."),
            f_run_operation);
}
