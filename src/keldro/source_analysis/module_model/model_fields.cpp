// Declaration helpers of the module model's dataclasses: annotations and field specifiers.
#include "common/pyclass.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object ast_class(const char* name) {
    return common::import_attr("ast", name);
}

py::object typing_of(const char* generic, py::object argument) {
    return common::import_attr("typing", generic)[std::move(argument)];
}

py::object typing_of(const char* generic, py::tuple arguments) {
    return common::import_attr("typing", generic)[std::move(arguments)];
}

py::object unset_field() {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false);
}

py::object computed_field(py::object default_value) {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false,
                                                       py::arg("default") = default_value);
}

py::object fresh_field(py::object factory) {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false,
                                                       py::arg("default_factory") = factory);
}

py::object field_property(const char* field) {
    return builtin("property")(common::import_attr("operator", "attrgetter")(field));
}

py::dict model_options(bool with_repr) {
    py::dict options;
    options["repr"] = with_repr;
    options["eq"] = true;
    options["order"] = false;
    options["frozen"] = false;
    return options;
}

}  // namespace tamberlox::keldro::analysis::model
