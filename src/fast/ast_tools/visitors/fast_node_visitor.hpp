// FastNodeVisitor: the native base of every read-only walk over a syntax tree in the library.
// A node goes to the visitor's "visit_<class name>" (or its generic_visit); every handler of the
// base walks the children through the receiver's generic_visit, and generic_visit calls the
// final visit directly.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// visit(node): dispatches to the handler; new reference, or null with an error set.
PyObject* visit_node(PyObject* visitor, PyObject* node);

// The base generic_visit: visits the node children of every field in order. Returns None.
PyObject* walk_node_children(PyObject* visitor, PyObject* node);

// Creates the class (new reference) and registers it as compiled.
PyTypeObject* create_fast_node_visitor_type();

}  // namespace tamberlox::fast
