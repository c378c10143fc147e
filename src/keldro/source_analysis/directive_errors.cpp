// The module directive_errors: the errors met while reading reload options from comments. They
// are collected in a list and reported by the caller, so each carries its own text in `message`;
// the exception's argument list stays empty.
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::str format_message(const char* format, py::handle self) {
    py::object name = self.attr("name");
    py::object line = self.attr("line");
    PyObject* text = PyUnicode_FromFormat(format, name.ptr(), line.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::object unwritten_message(py::object) {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

py::object make_directive_error(py::module_& m) {
    return common::ClassBuilder(m, "DirectiveError", py::make_tuple(builtin("Exception")))
        .field("line", builtin("int"))
        .property("message", &unwritten_message)
        .build_dataclass();
}

// An error kind with a `name` and a message made of a lead text, the name in double quotes and
// the line.
py::object make_named_error(py::module_& m, const char* class_name, const char* format) {
    return common::ClassBuilder(m, class_name, py::make_tuple(m.attr("DirectiveError")))
        .field("name", builtin("str"))
        .property("message", [format](py::object self) { return format_message(format, self); })
        .build_dataclass();
}

}  // namespace

void init_source_analysis_directive_errors(py::module_& m) {
    m.attr("__all__") = py::make_tuple("UnknownDirectiveError", "UnclosedGroupError");
    m.attr("DirectiveError") = make_directive_error(m);
    m.attr("UnknownDirectiveError") =
        make_named_error(m, "UnknownDirectiveError", "Unknown option \"%S\" (line: %S)");
    m.attr("UnclosedGroupError") =
        make_named_error(m, "UnclosedGroupError", "Unclosed option group \"%S\" (line: %S)");
    // An end comment with no group open: reported rather than raised, so the rest of the file is
    // still read. `name` is the end comment as the rewrite knows it.
    m.attr("UnopenedGroupError") = make_named_error(
        m, "UnopenedGroupError", "Option group end \"%S\" without an open group (line: %S)");
}

}  // namespace tamberlox::keldro
