// Private API, CPython's and pybind11's, reached only through these
// wrappers, so that a new interpreter or pybind11 version means reading this
// one file.  Each wrapper was read against CPython 3.11.0 to 3.11.7 and
// pybind11 3.0.  The checks below stop the build on another minor version of
// CPython (3.11.x releases keep these parts as they are, a new minor version
// may change any of them) or another major version of pybind11.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "src/native/cpython.hpp was checked on CPython 3.11 only: check each wrapper before building for another version"
#endif
#if PYBIND11_VERSION_MAJOR != 3
#error "src/native/cpython.hpp was checked on pybind11 3 only: check pybind11_internals before building with another version"
#endif

namespace mx::cpython {

// A dict with room for n items, so filling it never resizes.
inline PyObject *dict_presized(Py_ssize_t n) { return _PyDict_NewPresized(n); }

// PyDict_Next that also hands out each key's stored hash.
inline int dict_next(PyObject *d, Py_ssize_t *pos, PyObject **key, PyObject **value,
                     Py_hash_t *hash) {
    return _PyDict_Next(d, pos, key, value, hash);
}

// d[key] = value with the key's hash already known.
inline int dict_set_known_hash(PyObject *d, PyObject *key, PyObject *value, Py_hash_t hash) {
    return _PyDict_SetItem_KnownHash(d, key, value, hash);
}

// The version tag a dict gets anew on every change (unique across dicts).
inline uint64_t dict_version(PyObject *d) {
    return reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
}

// A str's cached hash, -1 while it has not been computed.
inline Py_hash_t cached_hash(PyObject *s) { return reinterpret_cast<PyASCIIObject *>(s)->hash; }

// getattr(o, name) where a missing attribute is no error: 1 found (new
// reference in *result), 0 missing, -1 error.
inline int lookup_attr(PyObject *o, PyObject *name, PyObject **result) {
    return _PyObject_LookupAttr(o, name, result);
}

// The slot of an instance's __dict__, or null.
inline PyObject **instance_dict_ptr(PyObject *o) { return _PyObject_GetDictPtr(o); }

// set.update(iterable) without the method call.
inline int set_update(PyObject *set, PyObject *iterable) { return _PySet_Update(set, iterable); }

// The attribute `name` along the type's MRO (borrowed, or null); it also
// gives the type a valid version tag.
inline PyObject *type_lookup(PyTypeObject *t, PyObject *name) { return _PyType_Lookup(t, name); }

// The type's version tag, 0 when it has none; it changes whenever the type
// or one of its bases is modified.
inline unsigned int type_version(PyTypeObject *t) {
    return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0u;
}

// pybind11's internals, made now rather than on pybind11's first need.
inline void pybind11_internals() { pybind11::detail::get_internals(); }

}  // namespace mx::cpython
