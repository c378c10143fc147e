// Line helpers of the source blocks: slices and texts of a file's lines, the block that
// inspect.getblock finds, and the source text a node spans.
#include <pybind11/gil_safe_call_once.h>

#include "common/pyclass.hpp"
#include "keldro/analysis/block_node_reads.hpp"
#include "keldro/analysis/block_steps.hpp"
#include "keldro/analysis/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

// Python helpers that the line functions call, looked up once and then kept.
struct LineServices {
    py::object getblock;
    py::object node_last_line;
    // Whether node_last_line is the helper that end_line_of computes here.
    bool computed_here = false;
};

// The first call imports the helpers and later calls return the stored ones, so a helper replaced
// in its module afterwards goes unnoticed here. If an import raises, nothing is stored and the
// next call tries again.
const LineServices& services() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<LineServices> storage;
    return storage
        .call_once_and_store_result([] {
            py::object utils = py::module_::import("tamberlox.keldro.utils.ast_utils");
            py::object last_line = utils.attr("node_last_line");
            // Both tests must hold before the C++ path may stand in for the call: node_last_line
            // is the same object as node_end_line, and that object is a built-in function. A
            // Python function put in its place is called as it is.
            bool built_in =
                last_line.is(utils.attr("node_end_line")) && PyCFunction_Check(last_line.ptr());
            return LineServices{common::import_attr("inspect", "getblock"), last_line, built_in};
        })
        .get_stored();
}

py::object checked(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx: of C3 A9, one character, A9 &
// C0 gives 80 and matches, while C3 & C0 gives C0.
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
    // An offset equal to the size is allowed: it marks the end of the line, where a node may stop.
    if (byte_offset < 0 || byte_offset > size) return std::nullopt;
    if (byte_offset < size && is_continuation_byte(data[byte_offset])) return std::nullopt;
    // Counts the bytes that start a character before the offset. For the bytes C3 A9 3D, offset 2
    // gives index 1 and offset 3 gives 2; offset 1 was refused above.
    Py_ssize_t index = 0;
    for (Py_ssize_t i = 0; i < byte_offset; ++i) {
        if (!is_continuation_byte(data[i])) ++index;
    }
    return index;
}

struct Span {
    Py_ssize_t first_line, first_column, last_line, last_column;
};

// Line numbers count from 1 and last_line is included, so a span that is returned can index the
// lines without a further range check. Columns are still raw byte offsets here; char_index checks
// them against the text.
std::optional<Span> node_span(py::handle node, Py_ssize_t line_count) {
    auto first_line = int_attribute(node, "lineno");
    auto first_column = int_attribute(node, "col_offset");
    auto last_line = int_attribute(node, "end_lineno");
    auto last_column = int_attribute(node, "end_col_offset");
    if (!first_line || !first_column || !last_line || !last_column) return std::nullopt;
    if (*first_line < 1 || *last_line < *first_line || *last_line > line_count) {
        return std::nullopt;
    }
    return Span{*first_line, *first_column, *last_line, *last_column};
}

}  // namespace

py::list line_slice(py::handle lines, Py_ssize_t first, Py_ssize_t past) {
    // Negative bounds take the general route below, where they count from the end as in
    // lines[first:past]; PyList_GetSlice does not support that.
    if (PyList_CheckExact(lines.ptr()) && first >= 0 && past >= 0) {
        // A slice of a list is a new list already.
        PyObject* part = PyList_GetSlice(lines.ptr(), first, past);
        if (part == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(part);
    }
    py::object part = checked(PySequence_GetSlice(lines.ptr(), first, past));
    // The slice has whatever type the sequence gives, a tuple for a tuple, so it is copied into a
    // list.
    return checked(PySequence_List(part.ptr()));
}

// "".join(part): str.join itself, without looking it up.
py::str joined_lines(py::handle lines, Py_ssize_t first, Py_ssize_t past) {
    static PyObject* const nothing = block_name("");
    py::object part = checked(PySequence_GetSlice(lines.ptr(), first, past));
    return py::reinterpret_steal<py::str>(checked(PyUnicode_Join(nothing, part.ptr())).release());
}

// Trailing blank lines and the last line end go with the rest of the white space at the end; the
// indentation of the first line stays.
py::str trimmed_lines(py::handle lines, Py_ssize_t first, Py_ssize_t past) {
    static PyObject* const rstrip = block_name("rstrip");
    py::str joined = joined_lines(lines, first, past);
    return py::reinterpret_steal<py::str>(
        checked(PyObject_CallMethodNoArgs(joined.ptr(), rstrip)).release());
}

// The upper bound is cut to the length of the sequence, so getblock gets everything from first on.
// What it raises reaches the caller.
py::object leading_block(py::handle lines, Py_ssize_t first) {
    py::object rest = checked(PySequence_GetSlice(lines.ptr(), first, PY_SSIZE_T_MAX));
    return services().getblock(rest);
}

// Gives none when a position is missing, lies outside the lines or falls inside a character, or
// when a line is no text. Errors from reading the sequence or the attributes are thrown instead.
std::optional<py::str> node_segment(py::handle lines, py::handle node) {
    Py_ssize_t line_count = PySequence_Size(lines.ptr());
    if (line_count < 0) throw py::error_already_set();
    auto span = node_span(node, line_count);
    if (!span) return std::nullopt;
    py::list pieces;
    for (Py_ssize_t number = span->first_line; number <= span->last_line; ++number) {
        py::object line = checked(PySequence_GetItem(lines.ptr(), number - 1));
        if (!PyUnicode_Check(line.ptr())) return std::nullopt;
        Py_ssize_t begin = 0;
        Py_ssize_t end = PyUnicode_GET_LENGTH(line.ptr());
        if (number == span->first_line) {
            auto index = char_index(line, span->first_column);
            if (!index) return std::nullopt;
            begin = *index;
        }
        if (number == span->last_line) {
            auto index = char_index(line, span->last_column);
            // begin is above 0 only when the span starts on this same line, so this refuses a
            // one-line span whose columns run backwards, such as 4 to 2.
            if (!index || *index < begin) return std::nullopt;
            end = *index;
        }
        pieces.append(checked(PyUnicode_Substring(line.ptr(), begin, end)));
    }
    return py::str("").attr("join")(pieces);
}

// Skips the Python call when the helper is the one computed here; both ways give an object, not a
// checked integer.
py::object node_last_line(py::handle node) {
    const LineServices& found = services();
    if (found.computed_here) return end_line_of(node);
    return found.node_last_line(node);
}

bool last_line_is_recorded(py::handle node) {
    return services().computed_here && plain_end_lineno(node) && end_positions_on();
}

bool is_blank_or_comment(py::handle line) {
    // Only an exact str is read in place: a subclass may define its own strip or startswith, which
    // the calls at the end respect.
    if (PyUnicode_CheckExact(line.ptr()) && PyUnicode_READY(line.ptr()) == 0) {
        // What strip() leaves starts at the first character that is no white space.
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
        const int kind = PyUnicode_KIND(line.ptr());
        const void* data = PyUnicode_DATA(line.ptr());
        for (Py_ssize_t at = 0; at < length; ++at) {
            Py_UCS4 c = PyUnicode_READ(kind, data, at);
            // The first character that is not white space decides: "  # x" is a comment, "x  # y"
            // is not.
            if (!Py_UNICODE_ISSPACE(c)) return c == '#';
        }
        return true;
    }
    py::str stripped = line.attr("strip")();
    return py::len(stripped) == 0 || stripped.attr("startswith")("#").cast<bool>();
}

// A missing attribute and one holding None both give none. A value that is no integer, or one too
// large for Py_ssize_t, throws.
std::optional<Py_ssize_t> int_attribute(py::handle object, const char* name) {
    PyObject* value = nullptr;
    py::str key(name);
    int present = _PyObject_LookupAttr(object.ptr(), key.ptr(), &value);
    if (present < 0) throw py::error_already_set();
    if (present == 0) return std::nullopt;
    return int_value(py::reinterpret_steal<py::object>(value));
}

}  // namespace tamberlox::keldro::analysis::model
