// The native walker bases of the module ast_tools.visitors, for the library's other modules.
// FastNodeVisitor is the base of every read-only walk over a syntax tree in the library,
// FastNodeTransformer of every pass that rewrites one. A node goes to the visitor's
// "visit_<class name>", or to its generic_visit when it has none; both are looked up on the
// visitor on every visit, as getattr finds them, so a handler added, patched or removed on the
// visitor, its class or a base is followed at once.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// --- Dispatch (node_dispatch.cpp) ---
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

// --- FastNodeVisitor (fast_node_visitor.cpp) ---
// Every handler of the base walks the children through the receiver's generic_visit, and
// generic_visit calls the final visit directly.

// visit(node): dispatches to the handler; new reference, or null with an error set.
PyObject* visit_node(PyObject* visitor, PyObject* node);

// The base generic_visit: visits the node children of every field in order. Returns None.
PyObject* walk_node_children(PyObject* visitor, PyObject* node);

// Creates the class (new reference) and registers it as compiled.
PyTypeObject* create_fast_node_visitor_type();

// --- FastNodeTransformer (fast_node_transformer.cpp) ---
// What a handler returns takes the node's place in its parent: the node itself keeps it, None
// removes it, and an iterable of nodes replaces one list item by several.

// visit(node): dispatches to the handler; new reference, or null with an error set.
PyObject* transform_node(PyObject* transformer, PyObject* node);

// The base generic_visit: rewrites the node's fields from what visit returns for each child.
// Returns the node (new reference).
PyObject* transform_node_children(PyObject* transformer, PyObject* node);

// Creates the class (new reference) and registers it as compiled.
PyTypeObject* create_fast_node_transformer_type();

}  // namespace tamberlox::fast
