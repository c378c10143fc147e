// Developer options: switches that the product's own tests use to change the system's behaviour
// from inside the process. get_dev_options() always answers the production values.
#include <string_view>
#include <utility>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

// A write of one field through the attribute protocol.
void set_field(py::handle record, py::handle name, py::handle value) {
    common::checked(PyObject_SetAttr(record.ptr(), name.ptr(), value.ptr()));
}

// The switches, in the order of the record's fields.
template <common::Literal... Names>
struct NameList {
    static constexpr const char* texts[] = {Names.value...};

    // Sets every field to None.
    static void clear(py::handle record) {
        (set_field(record, common::interned<Names>(), Py_None), ...);
    }
};

using SwitchNames =
    NameList<"attach_debugger", "debugger_port", "injection_port", "start_injection_server",
             "injection_timeout", "fail_source_processing", "fail_injection", "fail_startup",
             "fail_package_import", "fail_reload", "fail_frame_reload", "telemetry_run_switch",
             "unreachable_server", "telemetry_reload_switch", "exit_delay", "telemetry_delay">;

py::object optional_of(const char* type_name) {
    return common::import_attr("typing",
                               "Optional")[py::module_::import("builtins").attr(type_name)];
}

const char* switch_type(std::string_view name) {
    if (name == "debugger_port" || name == "injection_port" || name == "injection_timeout") {
        return "int";
    }
    if (name == "exit_delay" || name == "telemetry_delay") return "float";
    return "bool";
}

// The self-test harness's and the telemetry's names for switches named here otherwise:
// read-only aliases.
constexpr std::pair<const char*, const char*> kSwitchAliases[] = {
    {"delayed_crash", "fail_startup"},
    {"package_import_error", "fail_package_import"},
    {"reload_error", "fail_reload"},
    {"injection_server_port", "injection_port"},
    {"injection_server_timeout", "injection_timeout"},
    {"injection_error", "fail_injection"},
    {"source_process_error", "fail_source_processing"},
    {"empty_reload_payload", "telemetry_reload_switch"},
    {"empty_run_payload", "telemetry_run_switch"},
    {"run_creation_delay", "telemetry_delay"},
};

py::object make_test_switches(py::module_& m) {
    common::ClassBuilder builder(m, "TestSwitches");
    for (const char* name : SwitchNames::texts)
        builder.field(name, optional_of(switch_type(name)), py::none());
    for (const auto& [alias, name] : kSwitchAliases) {
        builder.property(alias, [name = name](py::object self) { return self.attr(name); });
    }
    return builder.build_dataclass();
}

py::object make_log_tuning(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    return common::ClassBuilder(m, "LogTuning")
        .field("initial_capacity", builtins.attr("int"), py::int_(5))
        .field("buffer_capacity", builtins.attr("int"), py::int_(50))
        .field("flush_period", builtins.attr("float"), py::float_(30.0))
        .field("debug", optional_of("bool"), py::bool_(false))
        .build_dataclass();
}

py::object make_dev_options(py::module_& m, py::object switches, py::object tuning) {
    py::object field = common::import_attr("dataclasses", "field");
    py::object path = common::import_attr("pathlib", "Path");
    auto shared_field = [&](py::object record) {
        return field(py::arg("default_factory") = py::cpp_function([record]() { return record; }));
    };
    return common::ClassBuilder(m, "DevOptions")
        .field("test_kind", optional_of("str"), py::none())
        .field("console_logs", optional_of("bool"), py::bool_(false))
        .field("state_file_path", common::import_attr("typing", "Optional")[path], py::none())
        .field("debug", optional_of("bool"), py::none())
        .field("sanitize", optional_of("bool"), py::bool_(true))
        .field("no_debugger", optional_of("bool"), py::none())
        .field("ide_client", optional_of("bool"), py::bool_(true))
        .field("test_switches", m.attr("TestSwitches"), shared_field(switches))
        .field("log_tuning", m.attr("LogTuning"), shared_field(tuning))
        .build_dataclass();
}

// Every call undoes earlier changes to the shared records, so production values always win.
py::object get_dev_options() {
    using common::interned;
    const py::object& m = common::cached_import<"tamberlox.keldro.foundation.dev_options">();
    py::object options = m.attr(interned<"DevOptions">())();
    SwitchNames::clear(m.attr(interned<"_shared_test_switches">()));
    set_field(options, interned<"test_kind">(), Py_None);
    set_field(options, interned<"console_logs">(), Py_False);
    set_field(options, interned<"state_file_path">(), Py_None);
    set_field(options, interned<"debug">(), Py_None);
    set_field(options, interned<"sanitize">(), Py_True);
    set_field(options, interned<"ide_client">(), Py_True);
    py::object tuning = m.attr(interned<"_shared_log_tuning">());
    set_field(tuning, interned<"initial_capacity">(), py::int_(5));
    set_field(tuning, interned<"buffer_capacity">(), py::int_(50));
    set_field(tuning, interned<"flush_period">(), py::float_(30.0));
    set_field(tuning, interned<"debug">(), Py_False);
    set_field(options, interned<"no_debugger">(), Py_None);
    return options;
}

}  // namespace

void init_foundation_dev_options(py::module_& m) {
    m.attr("TestSwitches") = make_test_switches(m);
    m.attr("LogTuning") = make_log_tuning(m);
    py::object switches = m.attr("TestSwitches")();
    py::object tuning = m.attr("LogTuning")();
    m.attr("_shared_test_switches") = switches;
    m.attr("_shared_log_tuning") = tuning;
    m.attr("DevOptions") = make_dev_options(m, switches, tuning);
    m.def("get_dev_options", &get_dev_options,
          "The developer options with their production values, a new object on every call.");
}

}  // namespace tamberlox::keldro
