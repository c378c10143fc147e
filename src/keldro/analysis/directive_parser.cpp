// DirectiveParser: finds the reload options that govern one statement. They are written at the
// end of the statement's first line and on the unbroken run of option-comment lines above it;
// blank lines do not break the run.
#include <pybind11/gil_safe_call_once.h>

#include <optional>
#include <string_view>
#include <vector>

#include "common/pyclass.hpp"
#include "keldro/analysis/directives.hpp"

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

bool is_blank(const py::object& line) {
    return py::len(line) == 0 || line.attr("isspace")().cast<bool>();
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

void add_options_of(py::handle parser, const py::object& list, Py_ssize_t line, py::set& result) {
    py::int_ line_number(line);
    for (py::handle piece : list.attr("split")(",")) {
        py::object option = create_directive(parser, piece.attr("strip")(), line_number);
        result.add(option);
    }
}

// The substring test of option_list for an exact str, without a call for one-byte texts; as the
// option pattern starts with "#", a one-byte line without one is ruled out before the search.
bool may_hold_option_comment(PyObject* line, const py::object& product_name) {
    if (PyUnicode_KIND(line) == PyUnicode_1BYTE_KIND) {
        std::string_view text(static_cast<const char*>(PyUnicode_DATA(line)),
                              static_cast<size_t>(PyUnicode_GET_LENGTH(line)));
        if (text.find('#') == std::string_view::npos) return false;
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(product_name.ptr(), &size);
        if (name == nullptr) throw py::error_already_set();
        return text.find(std::string_view(name, static_cast<size_t>(size))) !=
               std::string_view::npos;
    }
    int contains = PyUnicode_Contains(line, product_name.ptr());
    if (contains < 0) throw py::error_already_set();
    return contains != 0;
}

// is_blank for an exact str: str.isspace() is true for a non-empty run of white space.
bool is_blank_text(PyObject* line) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
    const int kind = PyUnicode_KIND(line);
    const void* data = PyUnicode_DATA(line);
    for (Py_ssize_t at = 0; at < length; ++at)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, at))) return false;
    return true;
}

}  // namespace

std::vector<bool> lines_reading_options(py::handle lines) {
    const Py_ssize_t count = PyList_GET_SIZE(lines.ptr());
    const OptionPattern& pattern = option_pattern();
    std::vector<bool> option_lines;
    for (Py_ssize_t index = 0; index < count; ++index) {
        PyObject* line = PyList_GET_ITEM(lines.ptr(), index);
        if (PyUnicode_READY(line) < 0) throw py::error_already_set();
        if (!may_hold_option_comment(line, pattern.product_name)) continue;
        if (!option_list(py::reinterpret_borrow<py::object>(line))) continue;
        if (option_lines.empty()) option_lines.resize(static_cast<size_t>(count));
        option_lines[static_cast<size_t>(index)] = true;
    }
    if (option_lines.empty()) return option_lines;
    // parse_comment reads the own line whatever it holds, then skips blank lines upwards: it
    // finds an option exactly when the own line or the nearest non-blank line above has one.
    std::vector<bool> reading(static_cast<size_t>(count));
    Py_ssize_t above = -1;
    for (Py_ssize_t index = 0; index < count; ++index) {
        const auto at = static_cast<size_t>(index);
        reading[at] = option_lines[at] || (above >= 0 && option_lines[static_cast<size_t>(above)]);
        if (!is_blank_text(PyList_GET_ITEM(lines.ptr(), index))) above = index;
    }
    return reading;
}

py::object create_directive(py::handle parser, py::handle text, py::handle line) {
    for (py::handle kind : parser.attr("kinds")) {
        if (kind.attr("matches")(text).cast<bool>()) {
            return kind(py::arg("line") = line, py::arg("text") = text);
        }
    }
    raise_error(unknown_directive_error()(py::arg("line") = line, py::arg("name") = text));
}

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
