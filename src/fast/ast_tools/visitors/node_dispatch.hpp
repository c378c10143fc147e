// The dispatch step shared by the fast visitors and transformers: a node goes to the visitor's
// "visit_<class name>", or to its generic_visit when it has none. Both are looked up on the
// visitor on every visit, as getattr finds them, so a handler added, patched or removed on the
// visitor, its class or a base is followed at once.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// The work of a handler that takes a node: new reference, or null with an error set.
using NodeOperation = PyObject* (*)(PyObject* self, PyObject* node);

template <typename Function>
PyCFunction as_c_function(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// The receiver's generic_visit, then its handler of the node's class, looked up in that order;
// calls the handler, or generic_visit when the visitor has none, and returns what it returns.
PyObject* dispatch_to_handler(PyObject* self, PyObject* node);

// self.generic_visit(node): what every handler of the base classes does. New reference.
PyObject* call_generic_visit(PyObject* self, PyObject* node);

// A native walker base class (the visitor or the transformer): a subclassable compiled type
// with `methods`. New reference, or null with an error set.
PyTypeObject* create_walker_type(const char* name, const char* doc, PyMethodDef* methods);

}  // namespace tamberlox::fast
