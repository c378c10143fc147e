// Option groups: before a file is parsed, each group comment at the first column becomes a call
// of a marker function on the same line, so the walk of the syntax tree sees where a group opens
// and closes. Importing the module puts the markers, which do nothing, into builtins, so the
// rewritten text also runs.
#include <string>

#include "common/pyclass.hpp"
#include "keldro/analysis/directives.hpp"

namespace tamberlox::keldro::analysis {

namespace {

py::str substring(const py::str& text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* part = PyUnicode_Substring(text.ptr(), start, end);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(part);
}

bool starts_with(const py::str& line, const py::str& prefix) {
    Py_ssize_t result = PyUnicode_Tailmatch(line.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// The lines of a source text with their line ends, split where the interpreter's tokenizer ends
// a line (line feed, carriage return, or both), so a rewritten line keeps the number the parser
// gives it; form feeds and Unicode separators inside a line stay in it.
py::list split_source_lines(const py::str& source) {
    if (PyUnicode_READY(source.ptr()) < 0) throw py::error_already_set();
    py::list lines;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source.ptr());
    const int kind = PyUnicode_KIND(source.ptr());
    const void* data = PyUnicode_DATA(source.ptr());
    Py_ssize_t start = 0;
    for (Py_ssize_t at = 0; at < length; ++at) {
        Py_UCS4 c = PyUnicode_READ(kind, data, at);
        if (c != '\n' && c != '\r') continue;
        if (c == '\r' && at + 1 < length && PyUnicode_READ(kind, data, at + 1) == '\n') ++at;
        lines.append(substring(source, start, at + 1));
        start = at + 1;
    }
    if (start < length) lines.append(substring(source, start, length));
    return lines;
}

// The option text goes in as an escaped string literal, so no quote or backslash in a comment
// can end the literal and turn the rest of the comment into code.
py::str begin_marker_line(const py::str& line) {
    py::str stripped = line.attr("strip")();
    const Py_ssize_t prefix =
        static_cast<Py_ssize_t>(std::char_traits<char>::length(kGroupBeginComment));
    py::str options = substring(stripped, prefix, PyUnicode_GET_LENGTH(stripped.ptr()));
    return py::str(std::string(kOptionGroupStart) + "(") + py::repr(options) + py::str(")\n");
}

py::str rewrite_directive_comments(py::str source) {
    const py::str begin(kGroupBeginComment);
    const py::str end(kGroupEndComment);
    const py::str end_marker(std::string(kOptionGroupEnd) + "()\n");
    py::list lines = split_source_lines(source);
    const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(lines));
    for (Py_ssize_t index = 0; index < count; ++index) {
        py::str line = lines[index];
        if (starts_with(line, begin)) {
            lines[index] = begin_marker_line(line);
        } else if (starts_with(line, end)) {
            lines[index] = end_marker;
        }
    }
    return py::str("").attr("join")(lines);
}

void option_group_marker(const py::args&) {}

}  // namespace

void add_option_groups(py::module_& m) {
    m.attr("GROUP_BEGIN_COMMENT") = kGroupBeginComment;
    m.attr("GROUP_END_COMMENT") = kGroupEndComment;
    m.attr("OPTION_GROUP_START") = kOptionGroupStart;
    m.attr("OPTION_GROUP_END") = kOptionGroupEnd;
    m.def("rewrite_directive_comments", &rewrite_directive_comments, py::arg("source"));
    m.def("option_group_start", &option_group_marker);
    m.def("option_group_end", &option_group_marker);
    py::module_ builtins = py::module_::import("builtins");
    builtins.attr(kOptionGroupStart) = m.attr("option_group_start");
    builtins.attr(kOptionGroupEnd) = m.attr("option_group_end");
}

}  // namespace tamberlox::keldro::analysis
