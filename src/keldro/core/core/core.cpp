// The module core.core: the Core, which owns the runtime's services for one run of a program.
// The record and its class-level configuration are declared here; the construction step, the
// run and exit, the change handlers and the console operations come from the module's other
// files.
#include "keldro/core/core/core_internal.hpp"
#include "keldro/core/core/user_config.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace core {

namespace {

// The record's fields in declaration order; only the first two are constructor arguments.
struct FieldSpec {
    const char* name;
    const char* annotation;
};

constexpr FieldSpec kServiceFields[] = {
    {"reload_coordinator", "ReloadCoordinator"},
    {"frame_reloader", "Optional[FrameReloader]"},
    {"file_watcher", "FileWatcher"},
    {"kind_registry", "KindRegistry"},
    {"telemetry", "TelemetryClient"},
    {"module_info", "ModuleInfo"},
    {"module_registry", "ModuleRegistry"},
    {"integration_registry", "IntegrationRegistry"},
    {"ide_client", "IdeClient"},
    {"code_registry", "CodeRegistry"},
    {"debugger", "DebuggerBridge"},
    {"import_watcher", "ImportWatcherThread"},
};

// Other names by which the system's modules read three of the fields.
struct FieldAlias {
    const char* alias;
    const char* field;
};

constexpr FieldAlias kFieldAliases[] = {
    {"integrations", "integration_registry"},
    {"debugger_bridge", "debugger"},
    {"source_registry", "module_info"},
};

void declare_fields(common::ClassBuilder& core_class) {
    py::object field = common::import_attr("dataclasses", "field");
    core_class.field("root", common::import_attr("pathlib", "Path"))
        .field("target", py::str("ProgramRunner"));
    for (const FieldSpec& spec : kServiceFields) {
        // Only the frame reloader has a value before the construction step: none.
        py::object declared = std::string_view(spec.name) == "frame_reloader"
                                  ? field(py::arg("init") = false, py::arg("default") = py::none())
                                  : field(py::arg("init") = false);
        core_class.field(spec.name, py::str(spec.annotation), declared);
    }
    for (const FieldAlias& alias : kFieldAliases) {
        py::str name(alias.field);
        core_class.property(alias.alias, [name](py::object self) { return self.attr(name); });
    }
}

// Evaluated once, when the module is imported: a failing tamberlox_config.py ends the process
// here, before any Core exists.
void declare_configuration(common::ClassBuilder& core_class, py::module_& m) {
    py::object config = load_user_config();
    core_class.attr("user_config", config)
        .attr("config", config)
        .attr("config_holder", m.attr("UserConfigHolder")(config));
}

}  // namespace

py::object core_logger() {
    return py::module_::import(kCoreModule).attr("logger");
}

}  // namespace core

void init_core_core(py::module_& m) {
    m.attr("__all__") = py::make_tuple("Core", "UserConfigHolder", "ImportWatcherThread");
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(core::kCoreModule);
    core::bind_user_config(m);
    m.attr("ImportWatcherThread") = core::make_import_watcher_thread(m);

    common::ClassBuilder core_class(m, "Core");
    core::declare_fields(core_class);
    core::declare_configuration(core_class, m);
    core::add_core_construction(core_class);
    core::add_core_handlers(core_class);
    core::add_core_console(core_class);
    core::add_core_lifecycle(core_class);
    // Equality compares every field, as the record declares; the hash stays the object's own,
    // since the runner and most services are records that cannot be hashed.
    core_class.attr("__hash__", py::module_::import("builtins").attr("object").attr("__hash__"));
    m.attr("Core") = core_class.build_dataclass();
}

}  // namespace tamberlox::keldro
