// FastNodeTransformer: the native base of every pass in the library that rewrites a syntax tree.
// What a handler returns takes the node's place in its parent: the node itself keeps it, None
// removes it, and an iterable of nodes replaces one list item by several.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// visit(node): dispatches to the handler; new reference, or null with an error set.
PyObject* transform_node(PyObject* transformer, PyObject* node);

// The base generic_visit: rewrites the node's fields from what visit returns for each child.
// Returns the node (new reference).
PyObject* transform_node_children(PyObject* transformer, PyObject* node);

// Creates the class (new reference) and registers it as compiled.
PyTypeObject* create_fast_node_transformer_type();

}  // namespace tamberlox::fast
