// Option groups: before a file is parsed, each group comment at the first column becomes a call
// of a marker function on the same line, so the walk of the syntax tree sees where a group opens
// and closes. Importing the module puts the markers, which do nothing, into builtins, so the
// rewritten text also runs.
#include <optional>
#include <string>

#include "common/interned.hpp"
#include "keldro/source_analysis/directives/directives.hpp"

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

// The option text goes in as an escaped string literal, so no quote or backslash in a comment
// can end the literal and turn the rest of the comment into code.
py::str begin_marker_line(const py::str& line) {
    py::str stripped = line.attr("strip")();
    const Py_ssize_t prefix =
        static_cast<Py_ssize_t>(std::char_traits<char>::length(kGroupBeginComment));
    py::str options = substring(stripped, prefix, PyUnicode_GET_LENGTH(stripped.ptr()));
    return py::str(std::string(kOptionGroupStart) + "(") + py::repr(options) + py::str(")\n");
}

// The prefix both group comments share, so one search finds either.
constexpr common::Literal kGroupCommentPrefix = "# tamberlox ";

Py_ssize_t find(const py::str& text, py::handle part, Py_ssize_t from, Py_ssize_t to) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), part.ptr(), from, to, 1);
    if (at == -2) throw py::error_already_set();
    return at;
}

// Where the interpreter's tokenizer ends the line that holds `at`: past its line feed, carriage
// return, or both; form feeds and Unicode separators inside a line stay in it.
Py_ssize_t line_end(const py::str& source, Py_ssize_t at) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source.ptr());
    const int kind = PyUnicode_KIND(source.ptr());
    const void* data = PyUnicode_DATA(source.ptr());
    for (; at < length; ++at) {
        Py_UCS4 c = PyUnicode_READ(kind, data, at);
        if (c == '\n') return at + 1;
        if (c == '\r') {
            bool pair = at + 1 < length && PyUnicode_READ(kind, data, at + 1) == '\n';
            return at + (pair ? 2 : 1);
        }
    }
    return length;
}

bool starts_line(const py::str& source, Py_ssize_t at) {
    if (at == 0) return true;
    Py_UCS4 before = PyUnicode_READ_CHAR(source.ptr(), at - 1);
    return before == '\n' || before == '\r';
}

// The rewritten form of a group comment line, or none for a line that is no group comment.
std::optional<py::str> rewritten_line(const py::str& line) {
    if (starts_with(line, py::str(kGroupBeginComment))) return begin_marker_line(line);
    if (starts_with(line, py::str(kGroupEndComment)))
        return py::str(std::string(kOptionGroupEnd) + "()\n");
    return std::nullopt;
}

// Only the group comments at the first column of a line change; every other line, its line end
// included, stays as it is. A text without them comes back as it is.
py::str rewrite_directive_comments(py::str source) {
    if (PyUnicode_READY(source.ptr()) < 0) throw py::error_already_set();
    py::handle prefix = common::interned<kGroupCommentPrefix>();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source.ptr());
    py::list pieces;
    Py_ssize_t copied_up_to = 0;
    for (Py_ssize_t at = find(source, prefix, 0, length); at >= 0;
         at = find(source, prefix, at + 1, length)) {
        if (!starts_line(source, at)) continue;
        Py_ssize_t end = line_end(source, at);
        std::optional<py::str> line = rewritten_line(substring(source, at, end));
        if (!line) continue;
        pieces.append(substring(source, copied_up_to, at));
        pieces.append(*line);
        copied_up_to = end;
    }
    if (copied_up_to == 0 && pieces.empty()) {
        if (PyUnicode_CheckExact(source.ptr())) return source;
        return substring(source, 0, length);
    }
    pieces.append(substring(source, copied_up_to, length));
    return py::str("").attr("join")(pieces);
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
