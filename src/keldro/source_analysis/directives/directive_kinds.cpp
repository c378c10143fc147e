// The reload option kinds. An option is a dataclass with the line and text it was written with,
// but two options are equal, and hash alike, exactly when they are of the same kind, so a set of
// options holds one option per kind whatever lines they came from.
#include <pybind11/gil_safe_call_once.h>

#include "common/pyclass.hpp"
#include "keldro/source_analysis/directives/directives.hpp"

namespace tamberlox::keldro::analysis {

namespace {

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object class_var_of(py::object type) {
    return common::import_attr("typing", "ClassVar")[std::move(type)];
}

// The base class, looked up once the module is complete; classes live as long as the
// interpreter.
const py::object& directive_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return common::import_attr(kDirectivesModule, "Directive"); })
        .get_stored();
}

py::int_ directive_hash(py::object self) {
    return py::int_(py::hash(self.attr("name")));
}

// Another value is not declined but answered with false, so a comparison with a text never
// falls back to the other operand.
bool directive_equal(py::object self, py::object other) {
    if (!py::isinstance(other, directive_class())) return false;
    return self.attr("name").equal(other.attr("name"));
}

bool directive_matches(py::object cls, py::object text) {
    return text.attr("startswith")(cls.attr("name")).cast<bool>();
}

py::object make_directive(py::module_& m) {
    return common::ClassBuilder(m, "Directive")
        .field("line", builtin("int"))
        .field("text", builtin("str"))
        .field("name", class_var_of(builtin("str")), builtin("NotImplemented"))
        .class_method("matches", &directive_matches, py::arg("text"))
        .method("__hash__", &directive_hash)
        .method("__eq__", &directive_equal, py::arg("other"))
        .build_dataclass();
}

// Each kind declares equality and hashing again, delegating to the base, so the dataclass
// decorator never puts a field-wise equality in their place.
py::object make_kind(py::module_& m, const char* class_name, const char* name,
                     py::object hook = py::object()) {
    common::ClassBuilder builder(m, class_name, py::make_tuple(m.attr("Directive")));
    builder.field("text", builtin("str"), py::str(name))
        .field("name", class_var_of(builtin("str")), py::str(name))
        .method("__hash__", &directive_hash)
        .method("__eq__", &directive_equal, py::arg("other"));
    if (hook) builder.attr("hook", std::move(hook));
    return builder.build_dataclass();
}

py::object callable_of(py::list arguments) {
    return common::import_attr("typing", "Callable")[py::make_tuple(arguments, py::none())];
}

py::object after_reload_hook() {
    py::object actions = common::import_attr(
        "typing", "List")[common::import_attr("tamberlox.keldro.public", "Action")];
    py::list arguments;
    arguments.append(actions);
    return callable_of(arguments);
}

}  // namespace

void add_directive_kinds(py::module_& m) {
    m.attr("Directive") = make_directive(m);
    m.attr("NoReload") = make_kind(m, "NoReload", "no_reload");
    m.attr("BeforeReload") = make_kind(m, "BeforeReload", "before_reload", callable_of(py::list()));
    m.attr("AfterReload") = make_kind(m, "AfterReload", "after_reload", after_reload_hook());
}

[[noreturn]] void raise_error(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace tamberlox::keldro::analysis
