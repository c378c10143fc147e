// Developer options: switches that the product's own tests use to change the system's behaviour
// from inside the process. get_dev_options() always answers the production values.
#include "keldro/foundation/dev_options.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <iterator>

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char kModuleName[] = "tamberlox.keldro.foundation.dev_options";

// What the module was made with, kept for the life of the process.
struct ProductionOptions {
    PyObject* module_name;
    PyObject* getter_name;
    PyObject* class_name;
    PyObject* getter;
    PyObject* options_class;
};
ProductionOptions* production = nullptr;

constexpr const char* kSwitchNames[] = {
    "attach_debugger",     "debugger_port",
    "injection_port",      "start_injection_server",
    "injection_timeout",   "fail_source_processing",
    "fail_injection",      "fail_startup",
    "fail_package_import", "fail_reload",
    "fail_frame_reload",   "telemetry_run_switch",
    "unreachable_server",  "telemetry_reload_switch",
    "exit_delay",          "telemetry_delay",
};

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

py::object make_test_switches(py::module_& m) {
    common::ClassBuilder builder(m, "TestSwitches");
    for (const char* name : kSwitchNames)
        builder.field(name, optional_of(switch_type(name)), py::none());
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

// The switch names, interned once, so that no call converts them again.
using SwitchNames = std::array<PyObject*, std::size(kSwitchNames)>;

const SwitchNames& switch_names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<SwitchNames> storage;
    return storage
        .call_once_and_store_result([] {
            SwitchNames names{};
            for (std::size_t i = 0; i < names.size(); ++i) {
                names[i] = common::interned_string(kSwitchNames[i]);
            }
            return names;
        })
        .get_stored();
}

void set(const py::object& record, py::handle name, py::handle value) {
    if (PyObject_SetAttr(record.ptr(), name.ptr(), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

py::object get(const py::object& object, py::handle name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// Every call undoes earlier changes to the shared records, so production values always win.
py::object get_dev_options(py::module_ m) {
    using common::interned;
    py::object options = get(m, interned<"DevOptions">())();
    py::object switches = get(m, interned<"_shared_test_switches">());
    for (PyObject* name : switch_names()) set(switches, name, Py_None);
    set(options, interned<"test_kind">(), Py_None);
    set(options, interned<"console_logs">(), Py_False);
    set(options, interned<"state_file_path">(), Py_None);
    set(options, interned<"debug">(), Py_None);
    set(options, interned<"sanitize">(), Py_True);
    set(options, interned<"ide_client">(), Py_True);
    py::object tuning = get(m, interned<"_shared_log_tuning">());
    set(tuning, interned<"initial_capacity">(), py::int_(5));
    set(tuning, interned<"buffer_capacity">(), py::int_(50));
    set(tuning, interned<"flush_period">(), py::float_(30.0));
    set(tuning, interned<"debug">(), Py_False);
    set(options, interned<"no_debugger">(), Py_None);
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
    py::module_ self = m;
    m.def("get_dev_options", [self]() { return get_dev_options(self); });
    auto kept = [](py::object value) { return value.release().ptr(); };
    production = new ProductionOptions{kept(py::str(kModuleName)), kept(py::str("get_dev_options")),
                                       kept(py::str("DevOptions")), kept(m.attr("get_dev_options")),
                                       kept(m.attr("DevOptions"))};
    PyUnicode_InternInPlace(&production->getter_name);
    PyUnicode_InternInPlace(&production->class_name);
}

bool dev_options_are_production() {
    if (production == nullptr) return false;
    // The module as every reader imports it: the entry of sys.modules.
    PyObject* module = PyImport_GetModule(production->module_name);
    if (module == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* names = PyModule_CheckExact(module) ? PyModule_GetDict(module) : nullptr;
    bool same = names != nullptr &&
                PyDict_GetItemWithError(names, production->getter_name) == production->getter &&
                PyDict_GetItemWithError(names, production->class_name) == production->options_class;
    Py_DECREF(module);
    if (PyErr_Occurred()) PyErr_Clear();
    return same;
}

}  // namespace tamberlox::keldro
