// Node comparison by source text; see parsed_source_equality.hpp.
#include "keldro/analysis/parsed_source_equality.hpp"

#include <optional>

#include "common/ast_node_fields.hpp"
#include "keldro/analysis/model_stock.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

// Where a node stands in its file: lines count from 1, columns are the parser's byte offsets.
struct NodePlace {
    Py_ssize_t line = 0;
    Py_ssize_t column = 0;
    Py_ssize_t end_line = 0;
    Py_ssize_t end_column = 0;
};

struct PlaceNames {
    PyObject* line = interned_name("lineno");
    PyObject* column = interned_name("col_offset");
    PyObject* end_line = interned_name("end_lineno");
    PyObject* end_column = interned_name("end_col_offset");
    PyObject* decorators = interned_name("decorator_list");
};

const PlaceNames& place_names() {
    static const PlaceNames names;
    return names;
}

// An entry of the node's dict that the class does not intercept, when it is an exact int.
std::optional<Py_ssize_t> position(const common::node_shapes::NodeShape& shape, PyObject* dict,
                                   PyObject* name) {
    if (!shape.is_plain(name)) return std::nullopt;
    PyObject* value = PyDict_GetItemWithError(dict, name);  // Borrowed reference
    if (value == nullptr) {
        PyErr_Clear();  // an interned str key meets str keys only: nothing can have failed
        return std::nullopt;
    }
    if (!PyLong_CheckExact(value)) return std::nullopt;
    Py_ssize_t number = PyLong_AsSsize_t(value);
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return number;
}

// Decorators stand above a definition's own position: such a node's text is not its place.
bool has_decorators(const common::node_shapes::NodeShape& shape, PyObject* dict) {
    PyObject* decorators = place_names().decorators;
    if (!shape.is_plain(decorators)) return false;
    PyObject* value = PyDict_GetItemWithError(dict, decorators);  // Borrowed reference
    if (value == nullptr) {
        PyErr_Clear();
        return false;
    }
    return !PyList_CheckExact(value) || PyList_GET_SIZE(value) != 0;
}

// The place of an exact, undecorated node of the interpreter's syntax classes, read from its
// instance dict.
std::optional<NodePlace> parsed_place(PyObject* node) {
    const common::node_shapes::NodeShape* shape = common::fast_node_shape(node);
    PyObject* dict = common::node_instance_dict(node);
    if (shape == nullptr || dict == nullptr || !PyDict_CheckExact(dict)) return std::nullopt;
    if (has_decorators(*shape, dict)) return std::nullopt;
    const PlaceNames& names = place_names();
    std::optional<Py_ssize_t> line = position(*shape, dict, names.line);
    std::optional<Py_ssize_t> column = position(*shape, dict, names.column);
    std::optional<Py_ssize_t> end_line = position(*shape, dict, names.end_line);
    std::optional<Py_ssize_t> end_column = position(*shape, dict, names.end_column);
    if (!line || !column || !end_line || !end_column) return std::nullopt;
    return NodePlace{*line, *column, *end_line, *end_column};
}

// The lines a block was parsed from, when they are stored as a list.
PyObject* block_lines(py::handle block) {
    static PyObject* const lines_name = interned_name("lines");
    PyObject* lines = stored_field(block, lines_name);  // Borrowed reference
    return lines != nullptr && PyList_CheckExact(lines) ? lines : nullptr;
}

// Whether the lines that `place` spans stand in `lines`, all of them exact str.
bool spans_texts(PyObject* lines, const NodePlace& place) {
    if (place.line < 1 || place.end_line < place.line) return false;
    if (place.end_line > PyList_GET_SIZE(lines)) return false;
    for (Py_ssize_t i = place.line - 1; i < place.end_line; ++i) {
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(lines, i))) return false;
    }
    return true;
}

// Whether the two nodes start and end at the same columns of the same number of lines.
bool same_shape(const NodePlace& a, const NodePlace& b) {
    return a.column == b.column && a.end_column == b.end_column &&
           a.end_line - a.line == b.end_line - b.line;
}

// The lines that `place` spans, as a text span of `lines`.
TextSpan node_lines(PyObject* lines, const NodePlace& place) {
    return TextSpan{py::reinterpret_borrow<py::object>(lines), place.line - 1, place.end_line};
}

}  // namespace

// A node's text lies within its own lines, from its start column to its end column: equal lines
// with equal columns hold equal texts, whatever stands around them.
bool same_parsed_source(py::handle our_block, PyObject* ours, py::handle their_block,
                        PyObject* theirs) {
    if (Py_TYPE(ours) != Py_TYPE(theirs)) return false;
    PyObject* our_lines = block_lines(our_block);
    PyObject* their_lines = block_lines(their_block);
    if (our_lines == nullptr || their_lines == nullptr) return false;
    std::optional<NodePlace> our_place = parsed_place(ours);
    if (!our_place) return false;
    std::optional<NodePlace> their_place = parsed_place(theirs);
    if (!their_place || !same_shape(*our_place, *their_place)) return false;
    if (!spans_texts(our_lines, *our_place) || !spans_texts(their_lines, *their_place)) {
        return false;
    }
    // Both spans hold exact str only, which the comparison of their lines needs.
    return same_span_lines(node_lines(our_lines, *our_place),
                           node_lines(their_lines, *their_place));
}

}  // namespace tamberlox::keldro::analysis::model
