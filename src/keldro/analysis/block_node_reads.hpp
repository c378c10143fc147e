// Reading the syntax-tree node behind a block while the block is built: the node's fields as
// an ordinary attribute read answers them, straight from the instance dict where the node is of
// an exact class of the interpreter's `_ast` module.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// getattr(node, name), `name` interned.
py::object node_field(py::handle node, PyObject* name);
// The same, none when the node lacks the attribute.
std::optional<py::object> node_field_if_present(py::handle node, PyObject* name);
// The integer value of a field's value; none for None.
std::optional<Py_ssize_t> int_value(py::handle value);

// ast_utils.node_end_line, computed here: the end position where the interpreter records one,
// else the first line of the last statement of the body, else the node's first line, else 1.
py::object end_line_of(py::handle node);

}  // namespace tamberlox::keldro::analysis::model
