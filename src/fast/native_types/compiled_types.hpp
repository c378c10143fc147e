// The classes the library made: only they may create instances of its native final types.
//
// A native final type can be named as a base in interpreted code, but an instance of such a
// subclass would see a layout and hooks that the library never checked, so creation is refused
// unless the library registered the exact class. The library registers its native types when it
// creates them, and the Python-shaped classes it builds on top of them.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// Keeps a strong reference: a registered class lives as long as the process.
void register_compiled_type(PyTypeObject* type);
bool is_compiled_type(PyTypeObject* type);

// The allocation step of every native final type's tp_new: refuses classes that the library
// did not register with TypeError "interpreted classes cannot inherit from compiled".
PyObject* allocate_compiled(PyTypeObject* type);

// tp_new of a native final type whose construction takes no arguments: refuses arguments
// unless a class on the way down defines an __init__ of its own (object's would accept and
// drop them), then allocates as allocate_compiled does.
PyObject* new_compiled_without_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Sets TypeError "<what> must be <expected>, not <type of found>" and returns null.
PyObject* raise_expected_type(const char* what, const char* expected, PyObject* found);

// Releases an instance of a heap type: frees it, then drops the instance's reference to its
// class (heap-type instances own one).
void free_instance(PyObject* self);

}  // namespace tamberlox::fast
