// MemberKey and MemberTrace: the key of a member within its parent and the path of keys from
// the module down to a member. Native final value types, hashed and compared by content; the
// source processor creates and hashes them for every member of every file it reads.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

struct MemberKeyObject {
    PyObject_HEAD PyObject* value;  // null while unset
    PyObject* name;                 // null while unset
};

struct MemberTraceObject {
    PyObject_HEAD PyObject* keys;  // null while unset
    PyObject* path;                // a tuple, or null while unset
};

// The classes of the loaded member_keys module (borrowed; null before it is imported).
PyTypeObject* member_key_type();
PyTypeObject* member_trace_type();

inline bool is_member_key(PyObject* object) {
    return PyObject_TypeCheck(object, member_key_type());
}
inline bool is_member_trace(PyObject* object) {
    return PyObject_TypeCheck(object, member_trace_type());
}

// MemberKey(value) and type(keys): calls of the class; new references, or null with an error set.
PyObject* new_member_key(PyObject* value);
PyObject* new_member_trace(PyTypeObject* type, PyObject* keys);

// Used by the module's init: each creates, registers and returns a new class (new reference).
PyTypeObject* create_member_key_type();
PyTypeObject* create_member_trace_type();
void set_member_key_types(PyTypeObject* key, PyTypeObject* trace);

}  // namespace tamberlox::fast
