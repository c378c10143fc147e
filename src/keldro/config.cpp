// The base of the developer's configuration class. Fields are class attributes, so a subclass
// overrides one by assigning its own; hooks are empty methods that a subclass overrides.
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

py::object list_of(const py::object& item_type) {
    return common::import_attr("typing", "List")[item_type];
}

py::object make_base_config(py::module_& m) {
    py::object path = common::import_attr("pathlib", "Path");
    py::object text = py::module_::import("builtins").attr("str");
    py::object optional_bool =
        common::import_attr("typing", "Optional")[py::module_::import("builtins").attr("bool")];
    // The default lists belong to the class: every instance and every subclass that does not
    // assign its own list sees the same list object.
    return common::ClassBuilder(m, "BaseConfig")
        .field("watched_paths", list_of(path), py::list())
        .field("ignored_paths", list_of(path), py::list())
        .field("watched_extensions", list_of(text), py::list())
        .field("verbose", optional_bool, py::none())
        .method(
            "on_start", [](py::object, py::object) {}, py::arg("argv"))
        .method(
            "before_reload", [](py::object, py::object) {}, py::arg("path"))
        .method(
            "after_reload", [](py::object, py::object, py::object) {}, py::arg("path"),
            py::arg("actions"))
        .build();
}

}  // namespace

void init_config(py::module_& m) {
    m.attr("BaseConfig") = make_base_config(m);
}

}  // namespace tamberlox::keldro
