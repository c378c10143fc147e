// The dispatch step shared by the fast visitors and transformers: the handler name of a node's
// class, and attribute lookups on the visitor that find methods without binding them.
#pragma once

#include <Python.h>

#include "common/pyref.hpp"

namespace tamberlox::fast {

// Interned names, created once and kept for the life of the process.
struct DispatchNames {
    PyObject* generic_visit;
    PyObject* fields;  // "_fields"
};
const DispatchNames& dispatch_names();

// "visit_" followed by the __name__ of the node's class: built once per class and rebuilt when
// the class is renamed. New reference, or null with an error set.
common::OwnedRef handler_name(PyTypeObject* node_class);

// What an attribute lookup on the visitor found. An unbound method (a function or method
// descriptor found on the class, not shadowed) is called with the visitor as first argument,
// which saves creating a bound method per node.
struct FoundMethod {
    common::OwnedRef callable;
    bool unbound = false;
};

// The same answer as getattr(self, name): 1 found, 0 missing (AttributeError, which is
// cleared), -1 any other error.
int find_method(PyObject* self, PyObject* name, FoundMethod& found);

PyObject* call_found(const FoundMethod& found, PyObject* self, PyObject* node);

// True when the lookup found, on the class, the library's own method implemented by `function`.
template <typename Function>
bool is_native_method(const FoundMethod& found, Function function) {
    PyObject* callable = found.callable.get();
    if (!found.unbound || !Py_IS_TYPE(callable, &PyMethodDescr_Type)) return false;
    auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(callable);
    return descriptor->d_method->ml_meth ==
           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

}  // namespace tamberlox::fast
