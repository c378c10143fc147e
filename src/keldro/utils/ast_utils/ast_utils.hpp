// Internals of the module ast_utils shared by its files: the node test, parsing, the structural
// key and equality, and the parts of the module that each file adds to it.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::utils::ast_nodes {

namespace py = pybind11;

// Whether `value` is a syntax-tree node (an instance of ast.AST).
bool is_node(py::handle value);
bool is_instance(py::handle value, const py::object& cls);

// The statements of a source text, parsed as the interpreter parses a module.
py::object parse_statements(py::handle source);

// The structural key of a tree: node values in dictionary order with positions and contexts
// left out, the class name last; lists become tuples; other values stay as they are.
py::object structure_key(py::handle node, bool keep_lines);
// Whether two trees have equal structural keys (lines left out), without building the keys
// where both sides have the same shape.
bool ast_equal(py::handle a, py::handle b);

// The node's last line: its end_lineno where it records one, else the line of the last
// statement of its body, else its lineno (node_last_line).
py::object node_end_line(py::handle node);

void add_structure_functions(py::module_& m);
void add_line_functions(py::module_& m);
void add_run_functions(py::module_& m);

}  // namespace tamberlox::keldro::utils::ast_nodes
