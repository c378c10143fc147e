// The one place that knows CPython 3.10 beyond its public, stable C API: private functions of
// the interpreter and fields of its structs (frames, code, dicts, types). Code elsewhere calls
// the functions here, so that a move to another interpreter version is a change of this file.
// Every function returning a PyObject* says whether the reference is new or borrowed.
#pragma once

#include <Python.h>
#include <frameobject.h>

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

// The type's own name, as `type.__name__` gives it, without the module part of `tp_name`.
inline const char* type_short_name(PyTypeObject* type) noexcept {
    return _PyType_Name(type);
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
