// NodeLineSetter: the transformer that puts every node of a tree on one line, and the module
// functions around it, set_node_line and move_to_line. Syntax that the library parses from a
// short text of its making takes the line of the user's code it was made for.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tamberlox::fast {

namespace py = pybind11;

// Creates the class (new reference) on the transformer class and registers it as compiled.
PyTypeObject* create_node_line_setter_type(PyTypeObject* transformer_type);

// set_node_line(node, line): the node's lineno and end_lineno become the line.
void set_node_line(py::handle node, py::handle line);

// move_to_line(tree, line): NodeLineSetter(line).visit(tree).
py::object move_to_line(py::handle tree, py::handle line);

}  // namespace tamberlox::fast
