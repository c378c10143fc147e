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

// The work of a method of the library that takes a node, run in place of a call through the
// interpreter when dispatch finds that method. New reference, or null with an error set.
using NodeOperation = PyObject* (*)(PyObject* self, PyObject* node);

// What an attribute lookup on the visitor found. An unbound method (a function or method
// descriptor found on the class, not shadowed) is called with the visitor as first argument,
// which saves creating a bound method per node.
struct FoundMethod {
    common::OwnedRef callable;
    bool unbound = false;
    // Set when dispatch answered from what it keeps per visitor class: the answers of
    // native_method_of and node_operation_of for this receiver, worked out once.
    bool resolved = false;
    PyCFunction native = nullptr;
    NodeOperation operation = nullptr;
};

// The same answer as getattr(self, name): 1 found, 0 missing (AttributeError, which is
// cleared), -1 any other error.
int find_method(PyObject* self, PyObject* name, FoundMethod& found);

PyObject* call_found(const FoundMethod& found, PyObject* self, PyObject* node);

// The two lookups of every dispatch, in their order: the receiver's generic_visit (missing is an
// AttributeError), then the handler named after the node's class, left empty when missing.
// 0, or -1 with an error set.
int find_operations(PyObject* self, PyObject* node, FoundMethod& generic, FoundMethod& handler);

// Only the receiver's generic_visit; 0, or -1 with AttributeError (or another error) set.
int find_generic_visit(PyObject* self, FoundMethod& generic);

// The library's method found on the receiver's class, as its C function; null for anything else
// (also for a method of the library that a class of another tree borrowed, whose call refuses
// the receiver).
PyCFunction native_method_of(const FoundMethod& found, PyObject* self);

template <typename Function>
PyCFunction as_c_function(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// True when the lookup found, on the class, the library's own method implemented by `function`.
template <typename Function>
bool is_native_method(const FoundMethod& found, PyObject* self, Function function) {
    PyCFunction method = native_method_of(found, self);
    return method != nullptr && method == as_c_function(function);
}

// Declares `operation` as the work of the method implemented by `method` (module init, with the
// GIL held).
void register_node_operation(_PyCFunctionFastWithKeywords method, NodeOperation operation);

// A native walker base class (the visitor or the transformer): a subclassable compiled type
// with `methods`, whose `generic` method is run in place as `operation`. Null with an error set.
PyTypeObject* create_walker_type(const char* name, const char* doc, PyMethodDef* methods,
                                 _PyCFunctionFastWithKeywords generic, NodeOperation operation);

// The registered operation behind what the lookup found, or null.
NodeOperation node_operation_of(const FoundMethod& found, PyObject* self);

// Runs what the lookup found with the node: in place when it is a registered operation.
PyObject* run_found(const FoundMethod& found, PyObject* self, PyObject* node);

// The common case of a dispatch, without the lookups: when the answers of find_operations for
// this receiver's class and this node's class are kept and hold, and all they lead to is
// registered operations, the operation to run in place; null otherwise (no error set).
// `walks_through` is set when the handler is `base_handler`, the walker's own handler, which
// runs the generic_visit's operation (the one returned) and answers None.
NodeOperation direct_operation(PyObject* self, PyObject* node, PyCFunction base_handler,
                               bool& walks_through);

}  // namespace tamberlox::fast
