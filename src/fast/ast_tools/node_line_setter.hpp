// NodeLineSetter: the transformer that puts every node of a tree on one line, and the module
// functions around it, set_node_line and move_to_line. Syntax parsed from a short text of the
// library's own takes the line of the user's code it stands for.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// Creates the class (new reference) on the transformer class and registers it as compiled.
PyTypeObject* create_node_line_setter_type(PyTypeObject* transformer_type);

// The module functions' definitions (keyword arguments `node`/`tree` and `line`).
PyMethodDef* set_node_line_definition();
PyMethodDef* move_to_line_definition();

}  // namespace tamberlox::fast
