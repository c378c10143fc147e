// Splitting a source text into lines; see source_lines.hpp.
#include "common/source_lines.hpp"

#include "common/cached_import.hpp"

namespace tamberlox::common {

namespace {

py::list stream_lines(py::handle text) {
    py::object stream = cached_import<"io", "StringIO">()(text, py::arg("newline") = "");
    return py::list(stream.attr("readlines")());
}

void append_line(py::list& lines, PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* line = PyUnicode_Substring(text, start, end);
    if (line == nullptr) throw py::error_already_set();
    int appended = PyList_Append(lines.ptr(), line);
    Py_DECREF(line);
    if (appended < 0) throw py::error_already_set();
}

// The index just past the line ending that starts at `at`, or `at` when none does.
template <typename Unit>
Py_ssize_t past_ending(const Unit* data, Py_ssize_t length, Py_ssize_t at) {
    if (data[at] == '\n') return at + 1;
    if (data[at] != '\r') return at;
    return at + 1 < length && data[at + 1] == '\n' ? at + 2 : at + 1;
}

template <typename Unit>
py::list split(PyObject* text, const Unit* data, Py_ssize_t length) {
    py::list lines;
    Py_ssize_t start = 0;
    for (Py_ssize_t at = 0; at < length;) {
        Py_ssize_t past = past_ending(data, length, at);
        if (past == at) {
            ++at;
            continue;
        }
        append_line(lines, text, start, past);
        start = at = past;
    }
    if (start < length) append_line(lines, text, start, length);
    return lines;
}

}  // namespace

py::list source_lines(py::handle text) {
    PyObject* object = text.ptr();
    if (!PyUnicode_CheckExact(object)) return stream_lines(text);
    if (PyUnicode_READY(object) < 0) throw py::error_already_set();
    Py_ssize_t length = PyUnicode_GET_LENGTH(object);
    switch (PyUnicode_KIND(object)) {
        case PyUnicode_1BYTE_KIND:
            return split(object, PyUnicode_1BYTE_DATA(object), length);
        case PyUnicode_2BYTE_KIND:
            return split(object, PyUnicode_2BYTE_DATA(object), length);
        default:
            return split(object, PyUnicode_4BYTE_DATA(object), length);
    }
}

}  // namespace tamberlox::common
