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
// platform_info.HAS_END_LINENO, as end_line_of reads it.
bool end_positions_on();
// Whether the node's end_lineno is read from its instance dict.
bool plain_end_lineno(py::handle node);

// Whether node_last_line(node) answers the node's own end_lineno, a number already read from it
// as `recorded`: the helper is the one computed here, end positions are on, and the node's
// end_lineno is a plain field, whose second read is the same value without any side effect.
// (Defined with the line helpers.)
bool last_line_is_recorded(py::handle node);

}  // namespace tamberlox::keldro::analysis::model
