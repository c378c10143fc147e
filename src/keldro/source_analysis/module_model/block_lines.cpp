// Line helpers of the source blocks: slices and texts of a file's lines, the block that
// inspect.getblock finds, and the source text a node spans.
#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"
#include "keldro/utils/ast_utils/ast_utils.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

// UTF-8 writes every byte of a character after its first as 10xxxxxx, so counting the bytes that
// don't match this pattern counts characters.
bool is_continuation_byte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The code point index at a UTF-8 byte offset of `line`; none when the offset lies outside the
// line or inside a character.
std::optional<Py_ssize_t> char_index(py::handle line, Py_ssize_t byte_offset) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (data == nullptr) {
        // A line that has no UTF-8 form has no byte columns either.
        PyErr_Clear();
        return std::nullopt;
    }
    // An offset equal to the size is allowed: it is the end column of a node that reaches the end
    // of the line. The next check must not read a byte there, hence its own bound.
    if (byte_offset < 0 || byte_offset > size) return std::nullopt;
    if (byte_offset < size && is_continuation_byte(data[byte_offset])) return std::nullopt;
    Py_ssize_t index = 0;
    // For a line starting with "é =", offset 3 covers the bytes C3, A9 and 20; A9 is a
    // continuation byte, so the index is 2.
    for (Py_ssize_t i = 0; i < byte_offset; ++i) {
        if (!is_continuation_byte(data[i])) ++index;
    }
    return index;
}

// Lines count from 1 and both ends are included. Columns are UTF-8 byte offsets from 0, with the
// last one exclusive, and must go through char_index before they can cut a str.
struct Span {
    Py_ssize_t first_line, first_column, last_line, last_column;
};

std::optional<Span> node_span(py::handle node, Py_ssize_t line_count) {
    auto first_line = int_attribute(node, common::interned<"lineno">());
    auto first_column = int_attribute(node, common::interned<"col_offset">());
    auto last_line = int_attribute(node, common::interned<"end_lineno">());
    auto last_column = int_attribute(node, common::interned<"end_col_offset">());
    // These test whether a value is present, not whether it is nonzero: column 0 is an ordinary
    // start.
    if (!first_line || !first_column || !last_line || !last_column) return std::nullopt;
    // Only the lines are checked against the file here; the columns can't be judged until the text
    // of their lines is read.
    if (*first_line < 1 || *last_line < *first_line || *last_line > line_count) {
        return std::nullopt;
    }
    return Span{*first_line, *first_column, *last_line, *last_column};
}

}  // namespace

py::list line_slice(py::handle lines, Py_ssize_t first, Py_ssize_t past) {
    // lines[first:past]: a list's own slicing takes the bounds as Python does, from the end
    // where they are negative; a slice of any other sequence is made a list.
    if (PyList_CheckExact(lines.ptr())) {
        // PyList_GetSlice does not count negative bounds from the end, so they are resolved first.
        // With five lines, first = -2 and past = PY_SSIZE_T_MAX become 3 and 5.
        PySlice_AdjustIndices(PyList_GET_SIZE(lines.ptr()), &first, &past, 1);
        return common::steal(PyList_GetSlice(lines.ptr(), first, past));
    }
    return common::steal(PySequence_GetSlice(lines.ptr(), first, past));
}

py::str joined_lines(py::handle lines, Py_ssize_t first, Py_ssize_t past) {
    py::object part = line_slice(lines, first, past);
    return common::steal(PyUnicode_Join(common::interned<"">().ptr(), part.ptr()));
}

// text.rstrip(): every trailing character that str.rstrip takes for white space goes.
py::str trimmed_lines(py::handle lines, Py_ssize_t first, Py_ssize_t past) {
    py::str text = joined_lines(lines, first, past);
    PyObject* joined = text.ptr();
    Py_ssize_t end = PyUnicode_GET_LENGTH(joined);
    const int kind = PyUnicode_KIND(joined);
    const void* data = PyUnicode_DATA(joined);
    while (end > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    if (end == PyUnicode_GET_LENGTH(joined)) return text;
    return common::steal(PyUnicode_Substring(joined, 0, end));
}

// `first` counts from 0. The slice runs to the end of the lines because the block's length is what
// getblock works out; counted_end_line turns that length back into a line number.
py::object leading_block(py::handle lines, Py_ssize_t first) {
    py::object rest = common::steal(PySequence_GetSlice(lines.ptr(), first, PY_SSIZE_T_MAX));
    return common::cached_import<"inspect", "getblock">()(rest);
}

// Gives none when the node's positions are missing or don't fit the lines, while a Python error
// raised on the way is thrown.
std::optional<py::str> node_segment(py::handle lines, py::handle node) {
    Py_ssize_t line_count = PySequence_Size(lines.ptr());
    if (line_count < 0) throw py::error_already_set();
    auto span = node_span(node, line_count);
    if (!span) return std::nullopt;
    py::list pieces;
    for (Py_ssize_t number = span->first_line; number <= span->last_line; ++number) {
        py::object line = common::steal(PySequence_GetItem(lines.ptr(), number - 1));
        if (!PyUnicode_Check(line.ptr())) return std::nullopt;
        Py_ssize_t begin = 0;
        Py_ssize_t end = PyUnicode_GET_LENGTH(line.ptr());
        if (number == span->first_line) {
            auto index = char_index(line, span->first_column);
            if (!index) return std::nullopt;
            begin = *index;
        }
        // Not an else: a node on one line takes both cuts. In "x = foo(1)", columns 4 and 10 set
        // begin to 4 and end to 10, which leaves "foo(1)". Where the node spans several lines,
        // begin is 0 on the last one, so the order check can refuse only a one-line span whose
        // columns are reversed.
        if (number == span->last_line) {
            auto index = char_index(line, span->last_column);
            if (!index || *index < begin) return std::nullopt;
            end = *index;
        }
        // Lines between the first and the last go in whole, with their own line endings, so the
        // join adds no separator.
        pieces.append(common::steal(PyUnicode_Substring(line.ptr(), begin, end)));
    }
    return py::str("").attr("join")(pieces);
}

py::object node_last_line(py::handle node) {
    return utils::ast_nodes::node_end_line(node);
}

// What line.strip() leaves is empty or starts with "#": its first character that is no white
// space, if any, is "#".
bool is_blank_or_comment(py::handle line) {
    if (!PyUnicode_Check(line.ptr())) throw py::type_error("a source line must be a str");
    if (PyUnicode_READY(line.ptr()) < 0) throw py::error_already_set();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
    const int kind = PyUnicode_KIND(line.ptr());
    const void* data = PyUnicode_DATA(line.ptr());
    for (Py_ssize_t at = 0; at < length; ++at) {
        Py_UCS4 c = PyUnicode_READ(kind, data, at);
        if (!Py_UNICODE_ISSPACE(c)) return c == '#';
    }
    // Reached only by an empty line or one made up of white space.
    return true;
}

py::object attribute(py::handle object, py::handle name) {
    return common::steal(PyObject_GetAttr(object.ptr(), name.ptr()));
}

void store(py::handle object, py::handle name, py::handle value) {
    common::checked(PyObject_SetAttr(object.ptr(), name.ptr(), value.ptr()));
}

Py_ssize_t index_attribute(py::handle object, py::handle name) {
    py::object value = attribute(object, name);
    // A value too large for Py_ssize_t raises OverflowError instead of being clipped. Since -1 is
    // also a valid result, only a pending exception marks failure.
    Py_ssize_t number = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// None counts as no value; anything else has to convert as an index or the error is thrown.
std::optional<Py_ssize_t> int_value(py::handle value) {
    if (value.is_none()) return std::nullopt;
    Py_ssize_t number = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

std::optional<py::object> attribute_if_present(py::handle object, py::handle name) {
    PyObject* value = nullptr;
    // Zero means the attribute is absent, which is kept apart from a lookup that failed with an
    // error.
    if (common::checked(common::lookup_attribute(object.ptr(), name.ptr(), &value)) == 0)
        return std::nullopt;
    return py::reinterpret_steal<py::object>(value);
}

// An absent attribute and one set to None give the same result, so node_span treats both as a
// missing position.
std::optional<Py_ssize_t> int_attribute(py::handle object, py::handle name) {
    std::optional<py::object> value = attribute_if_present(object, name);
    if (!value) return std::nullopt;
    return int_value(*value);
}

}  // namespace tamberlox::keldro::analysis::model
