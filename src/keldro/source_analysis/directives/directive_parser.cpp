// DirectiveParser: finds the reload options that govern one statement. They are written at the
// end of the statement's first line and on the unbroken run of option-comment lines above it;
// blank lines do not break the run.
#include <pybind11/gil_safe_call_once.h>

#include <optional>

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/source_analysis/directives/directives.hpp"

namespace tamberlox::keldro::analysis {

namespace {

struct OptionPattern {
    py::object product_name;
    py::object regex;
};

const OptionPattern& option_pattern() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<OptionPattern> storage;
    return storage
        .call_once_and_store_result([] {
            py::str product =
                common::import_attr("tamberlox.keldro.foundation.constants", "PRODUCT_NAME");
            py::str pattern = py::str("#\\s*?") + product + py::str(":\\s*?(.*)");
            return OptionPattern{product, common::import_attr("re", "compile")(pattern)};
        })
        .get_stored();
}

const py::object& unknown_directive_error() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return common::import_attr(kDirectiveErrorsModule, "UnknownDirectiveError"); })
        .get_stored();
}

// Nothing but white space, as str.isspace() tells it, or nothing at all.
bool is_blank(const py::object& line) {
    if (!PyUnicode_Check(line.ptr())) throw py::type_error("a source line must be a str");
    if (PyUnicode_READY(line.ptr()) < 0) throw py::error_already_set();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
    const int kind = PyUnicode_KIND(line.ptr());
    const void* data = PyUnicode_DATA(line.ptr());
    for (Py_ssize_t at = 0; at < length; ++at)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, at))) return false;
    return true;
}

// The option list of a line: what follows the option comment's colon, up to the line end.
std::optional<py::object> option_list(const py::object& line) {
    const OptionPattern& pattern = option_pattern();
    // The plain substring test keeps the regular expression off almost every line.
    int contains = PySequence_Contains(line.ptr(), pattern.product_name.ptr());
    if (contains < 0) throw py::error_already_set();
    if (contains == 0) return std::nullopt;
    py::object match = pattern.regex.attr("search")(line);
    if (match.is_none()) return std::nullopt;
    return match.attr("group")(1);
}

py::object line_at(py::handle lines, Py_ssize_t index) {
    PyObject* line = PySequence_GetItem(lines.ptr(), index);
    if (line == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(line);
}

// Each piece becomes an option through the parser class's own create.
void add_options_of(py::handle parser, const py::object& list, Py_ssize_t line, py::set& result) {
    py::int_ line_number(line);
    py::object create = parser.attr(common::interned<"create">());
    for (py::handle piece : list.attr("split")(",")) {
        py::object option = create(piece.attr("strip")(), line_number);
        result.add(option);
    }
}

// DirectiveParser.create for the parser class `parser`.
py::object create_directive(py::handle parser, py::handle text, py::handle line) {
    for (py::handle kind : parser.attr("kinds")) {
        if (kind.attr("matches")(text).cast<bool>()) {
            return kind(py::arg("line") = line, py::arg("text") = text);
        }
    }
    raise_error(unknown_directive_error()(py::arg("line") = line, py::arg("name") = text));
}

// DirectiveParser.parse_comment for the parser class `parser`.
py::set parse_comment(py::handle parser, py::handle lines, Py_ssize_t start_line) {
    py::set result;
    const Py_ssize_t own_line = start_line - 1;
    for (Py_ssize_t index = own_line; index >= 0; --index) {
        py::object line = line_at(lines, index);
        if (is_blank(line)) continue;
        std::optional<py::object> list = option_list(line);
        if (!list) {
            if (index == own_line) continue;
            break;
        }
        add_options_of(parser, *list, index + 1, result);
    }
    return result;
}

}  // namespace

void add_directive_parser(py::module_& m) {
    py::list kinds;
    for (const char* kind : {"NoReload", "BeforeReload", "AfterReload"}) kinds.append(m.attr(kind));
    py::object kinds_type = common::import_attr("typing", "ClassVar")[common::import_attr(
        "typing", "List")[common::import_attr("typing", "Type")[m.attr("Directive")]]];
    m.attr("DirectiveParser") =
        common::ClassBuilder(m, "DirectiveParser")
            .field("kinds", kinds_type, kinds)
            .class_method(
                "create",
                [](py::object cls, py::object text, py::object line) {
                    return create_directive(cls, text, line);
                },
                py::arg("text"), py::arg("line"))
            .class_method(
                "parse_comment",
                [](py::object cls, py::object lines, Py_ssize_t start_line) {
                    return parse_comment(cls, lines, start_line);
                },
                py::arg("lines"), py::arg("start_line"))
            .build();
}

}  // namespace tamberlox::keldro::analysis
