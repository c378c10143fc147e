// The module memento: the base of every snapshot the system takes before it changes some state,
// so that the state can be put back. The base only holds a label and logs; concrete mementos
// (frame locals, framework databases) override restore and cleanup.
#include <string>

#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char* kModuleName = "tamberlox.keldro.utils.memento";
constexpr const char* kTextForm = "Memento";

// Looked up for every line: the sanitiser's module imports the logging system, and the
// sanitising switch is read when the name is sanitised.
py::object sanitized_name(py::handle name) {
    return common::import_attr("tamberlox.keldro.telemetry.sanitizer", "sanitizer")
        .attr("full_name")(name);
}

void log_about(py::module_ m, const char* what, py::handle self) {
    py::str name = py::str(sanitized_name(self.attr("name")));
    std::string message = std::string(what) + " memento for \"" + std::string(name) + "\"";
    m.attr("logger").attr("info")(message);
}

py::object make_memento(py::module_& m) {
    py::module_ self_module = m;
    py::dict options;
    // Every memento shows as the same fixed text, whatever its fields.
    options["repr"] = false;
    return common::ClassBuilder(m, "Memento")
        .field("name", py::module_::import("builtins").attr("str"))
        .method("__post_init__",
                [self_module](py::object self) { log_about(self_module, "Creating", self); })
        .method("restore",
                [self_module](py::object self) { log_about(self_module, "Restoring", self); })
        .method("cleanup",
                [self_module](py::object self) { log_about(self_module, "Cleaning up", self); })
        .method("__repr__", [](py::object) { return py::str(kTextForm); })
        .method("__str__", [](py::object) { return py::str(kTextForm); })
        .build_dataclass(options);
}

}  // namespace

void init_utils_memento(py::module_& m) {
    m.attr("__all__") = py::make_tuple("Memento");
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(kModuleName);
    m.attr("Memento") = make_memento(m);
}

}  // namespace tamberlox::keldro
