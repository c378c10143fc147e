// Internals of the module ast_tools.visitors shared by its files: the reads of a node's fields,
// iter_fields, the parser's shared nodes and the line setter.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

namespace py = pybind11;

// --- Node fields ---
// Reading a syntax node's fields in `_fields` order, as iter_fields and generic_visit do: the
// `_fields` tuple and then each field through the ordinary attribute lookup.

// The node's `_fields` tuple (new reference), or null with an error set.
inline PyObject* fields_of(PyObject* node) {
    common::OwnedRef fields(PyObject_GetAttr(node, common::interned<"_fields">().ptr()));
    if (!fields || PyTuple_Check(fields.get())) return fields.release();
    return raise_expected_type("_fields", "a tuple", fields.get());
}

// 1 with a new reference in *value, 0 when the node lacks the field (AttributeError, or one
// derived from it), -1 with an error set.
inline int field_value(PyObject* node, PyObject* field, PyObject** value) {
    if (!PyUnicode_Check(field)) {
        raise_expected_type("a field name", "a str", field);
        return -1;
    }
    return common::lookup_attribute(node, field, value);
}

// --- iter_fields (iter_fields.cpp) ---
// iter_fields(node): the (name, value) pairs of a node's fields in `_fields` order, skipping the
// fields the node lacks.

// Creates the iterator class that backs iter_fields (new reference); the module init calls it
// before binding the function.
PyTypeObject* create_field_iterator_type();

// A new iterator over the node's fields; `_fields` is read at its first step.
py::object iter_fields(py::handle node);

// --- The parser's shared nodes (shared_nodes.cpp) ---
// The node instances that the interpreter's parser shares between all the trees it makes: one
// per expression context and operator class (Load, Store, Add, Eq ...). An attribute written on
// one of them shows on every tree parsed before or after, so a pass that gives nodes positions
// puts a private instance of the same class in their place.

// 1 when `node` is one of the parser's shared instances, 0 when not, -1 with an error set.
int is_shared_parser_node(PyObject* node);

// A new instance of the node's class with no attributes of its own (new reference).
PyObject* private_node_like(PyObject* shared);

// --- NodeLineSetter (node_line_setter.cpp) ---
// The transformer that puts every node of a tree on one line, and the module functions around
// it, set_node_line and move_to_line. Syntax that the library parses from a short text of its
// making takes the line of the user's code it was made for.

// Creates the class (new reference) on the transformer class and registers it as compiled.
PyTypeObject* create_node_line_setter_type(PyTypeObject* transformer_type);

// set_node_line(node, line): the node's lineno and end_lineno become the line.
void set_node_line(py::handle node, py::handle line);

// move_to_line(tree, line): NodeLineSetter(line).visit(tree).
py::object move_to_line(py::handle tree, py::handle line);

}  // namespace tamberlox::fast
