// The one place that knows CPython 3.10 beyond its public, stable C API: private functions of
// the interpreter and fields of its structs (frames, code, dicts, types). Code elsewhere calls
// the functions here, so that a move to another interpreter version is a change of this file.
// Every function returning a PyObject* says whether the reference is new or borrowed.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

static_assert(PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000,
              "Tamberlox is built against CPython 3.10 only");

namespace tamberlox::common {

// The signature of a METH_FASTCALL | METH_KEYWORDS function.
using FastCallWithKeywords = _PyCFunctionFastWithKeywords;

// Borrowed reference: `name` as the type or the first class of its MRO defines it, without
// running descriptors; null, with no error set, when none defines it.
inline PyObject* find_in_mro(PyTypeObject* type, PyObject* name) noexcept {
    return _PyType_Lookup(type, name);
}

// `object.name` where a missing attribute is no error: 1 with a new reference in `*result`,
// 0 with null there when the attribute is missing, -1 with an error set.
inline int lookup_attribute(PyObject* object, PyObject* name, PyObject** result) noexcept {
    return _PyObject_LookupAttr(object, name, result);
}

// The slot holding an object's instance dict (the dict itself may still be null), or null when
// its type gives instances no dict.
inline PyObject** instance_dict_slot(PyObject* object) noexcept {
    return _PyObject_GetDictPtr(object);
}

// The type's own name, as `type.__name__` gives it, without the module part of `tp_name`.
inline const char* type_short_name(PyTypeObject* type) noexcept {
    return _PyType_Name(type);
}

// The next entry of a set walk from `*position` (0 to begin): 1 with a borrowed key, 0 at the
// end. The public API only walks a set through an iterator object.
inline int next_set_entry(PyObject* set, Py_ssize_t* position, PyObject** key,
                          Py_hash_t* hash) noexcept {
    return _PySet_NextEntry(set, position, key, hash);
}

// A dict's version tag: renewed on every change of its contents, never given to two dicts, so
// an unchanged tag means unchanged contents.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// A type's version tag: renewed whenever an attribute of the type or of a base changes; 0 while
// the type has none assigned.
inline unsigned int type_version(PyTypeObject* type) noexcept {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 ? type->tp_version_tag : 0;
}

// `object.name` looked up as the interpreter looks up a method it is about to call: 1 with a new
// reference in `*method` to a function or method descriptor that the type holds and the
// instance dict does not shadow, to be called with `object` as its first argument; 0 with what
// getattr gives in `*method` (a new reference), or null there with the error set (an
// AttributeError when the attribute is missing). The public API calls the method it finds.
inline int lookup_method(PyObject* object, PyObject* name, PyObject** method) noexcept {
    return _PyObject_GetMethod(object, name, method);
}

}  // namespace tamberlox::common
