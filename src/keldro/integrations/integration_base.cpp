// The base of the framework integrations: one object per supported library of the developer's
// program, made by the integration registry at the program's first import of that library.
// Every hook does nothing by default; an integration overrides the ones it needs. The
// extension memento is the base of the snapshots integrations give to the frame runtime.
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object not_an_argument(py::object default_value) {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false,
                                                       py::arg("default") = default_value);
}

// Names the integration's kinds after it, so what the reloader reports of their objects reads
// "<integration>.<kind>". `namespace` is what the kinds' qualified names and the kind registry
// read; `integration_name` is a read-only alias of it.
py::list tagged_object_handlers(py::object self) {
    py::object name = self.attr("name");
    py::list tagged;
    for (auto kind : self.attr("object_handlers")()) {
        kind.attr("namespace") = name;
        tagged.append(kind);
    }
    return tagged;
}

void post_init(py::object self) {
    py::object logger = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                            .attr("get_logger")(self.attr("name"));
    self.attr("logger") = logger;
    logger.attr("info")("Creating extension");
    self.attr("registry")
        .attr("core")
        .attr("kind_registry")
        .attr("add_kinds")(self.attr("tagged_object_handlers")());
}

bool is_module(py::object module, py::object name) {
    py::object module_name = py::getattr(module, "__name__", py::none());
    return !module_name.is_none() && module_name.equal(name);
}

py::object make_integration(py::module_& m) {
    auto nothing = [](py::object, py::args) {};
    auto no_memento = [](py::object, py::object) { return py::none(); };
    py::dict options;
    // An integration is equal only to itself.
    options["eq"] = false;
    return common::ClassBuilder(m, "Integration")
        .field("registry", builtin("object"))
        // Every concrete integration names its library; the base has no name.
        .field("name", common::import_attr("typing", "ClassVar")[builtin("str")],
               builtin("NotImplemented"))
        .field("enabled", builtin("bool"), not_an_argument(py::bool_(false)))
        .field("logger", builtin("object"), not_an_argument(py::none()))
        .method("__post_init__", &post_init)
        .method("activate", nothing)
        .method("on_import", nothing)
        .method("on_before_reload", nothing)
        .method("on_after_reload", nothing)
        .method("on_exception", nothing)
        .method("on_other_file_modified", nothing)
        .method("create_memento", no_memento, py::arg("name"))
        .method("create_frame_memento", no_memento, py::arg("name"))
        .method("object_handlers", [](py::object) { return py::list(); })
        .method("tagged_object_handlers", &tagged_object_handlers)
        .method(
            "is_module",
            [](py::object, py::object module, py::object name) { return is_module(module, name); },
            py::arg("module"), py::arg("name"))
        .method("set_enabled", [](py::object self) { self.attr("enabled") = true; })
        .build_dataclass(options);
}

py::object make_extension_memento(py::module_& m) {
    py::dict options;
    // Every such memento shows as the same fixed text, whatever its fields.
    options["repr"] = false;
    py::object memento = common::import_attr("tamberlox.keldro.utils.memento", "Memento");
    return common::ClassBuilder(m, "ExtensionMemento", py::make_tuple(memento))
        .field("integration", builtin("object"))
        .method("__repr__", [](py::object) { return py::str("ExtensionMemento"); })
        .method("__str__", [](py::object) { return py::str("ExtensionMemento"); })
        .build_dataclass(options);
}

}  // namespace

void init_integrations_integration_base(py::module_& m) {
    m.attr("__all__") = py::make_tuple("Integration", "ExtensionMemento");
    m.attr("Integration") = make_integration(m);
    m.attr("ExtensionMemento") = make_extension_memento(m);
}

}  // namespace tamberlox::keldro
