// Developer options: switches that the product's own tests use to change the system's behaviour
// from inside the process. get_dev_options() always answers the production values.
#include "keldro/foundation/dev_options.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <iterator>

#include "common/interned.hpp"
#include "common/plain_store.hpp"
#include "common/pyclass.hpp"
#include "common/raw_method.hpp"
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
    // The records that the default factories of DevOptions answer.
    PyObject* switches;
    PyObject* tuning;
    // The __init__ that dataclasses generated for DevOptions, with its code and defaults.
    PyObject* generated_init;
    PyObject* init_code;
    PyObject* init_defaults;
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

// The production values of the fields that are not none or a bool, made once: a field still
// holding the very object was written by an earlier call and needs no write.
struct TuningValues {
    PyObject* initial_capacity;
    PyObject* buffer_capacity;
    PyObject* flush_period;
};

const TuningValues& tuning_values() {
    static const TuningValues values = [] {
        auto kept = [](py::object value) { return value.release().ptr(); };
        return TuningValues{kept(py::int_(5)), kept(py::int_(50)), kept(py::float_(30.0))};
    }();
    return values;
}

// Whether `record.name` already holds `value` where writing it again would change nothing: the
// record's own dict has that very object under the name, and neither the record's class nor a
// descriptor on it sees the write.
bool already_holds(PyObject* record, PyObject* name, PyObject* value) {
    if (!common::plain_store(Py_TYPE(record), name)) return false;
    PyObject** dict = _PyObject_GetDictPtr(record);
    if (dict == nullptr || *dict == nullptr || !PyDict_CheckExact(*dict)) return false;
    PyObject* held = PyDict_GetItemWithError(*dict, name);
    if (held == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return held == value;
}

// The write of a production value into a shared record, left out where it would change nothing.
void reset(const py::object& record, py::handle name, py::handle value) {
    if (already_holds(record.ptr(), name.ptr(), value.ptr())) return;
    set(record, name, value);
}

// Whether `cls` is DevOptions as made here, whose call would run the __init__ that dataclasses
// generated and store through plain attribute writes.
bool builds_as_made(const py::object& cls) {
    if (production == nullptr || cls.ptr() != production->options_class ||
        Py_TYPE(cls.ptr()) != &PyType_Type) {
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr) {
        return false;
    }
    PyObject* init = _PyType_Lookup(type, common::interned<"__init__">().ptr());
    return init == production->generated_init && PyFunction_Check(init) &&
           PyFunction_GET_CODE(init) == production->init_code &&
           PyFunction_GET_DEFAULTS(init) == production->init_defaults &&
           PyFunction_GET_KW_DEFAULTS(init) == nullptr;
}

// A new DevOptions holding what its generated __init__ followed by the production writes leave:
// the same fields in the same order with the same values, without the interpreted frame and the
// two factory calls.
py::object made_with_production_values(const py::object& cls) {
    using common::interned;
    static PyObject* const no_arguments = PyTuple_New(0);  // kept for the process
    if (no_arguments == nullptr) throw py::error_already_set();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    auto options = py::reinterpret_steal<py::object>(type->tp_new(type, no_arguments, nullptr));
    if (!options) throw py::error_already_set();
    set(options, interned<"test_kind">(), Py_None);
    set(options, interned<"console_logs">(), Py_False);
    set(options, interned<"state_file_path">(), Py_None);
    set(options, interned<"debug">(), Py_None);
    set(options, interned<"sanitize">(), Py_True);
    set(options, interned<"no_debugger">(), Py_None);
    set(options, interned<"ide_client">(), Py_True);
    set(options, interned<"test_switches">(), production->switches);
    set(options, interned<"log_tuning">(), production->tuning);
    return options;
}

// Every call undoes earlier changes to the shared records, so production values always win.
py::object get_dev_options(py::module_ m) {
    using common::interned;
    py::object options_class = get(m, interned<"DevOptions">());
    bool as_made = builds_as_made(options_class);
    py::object options = as_made ? made_with_production_values(options_class) : options_class();
    py::object switches = get(m, interned<"_shared_test_switches">());
    for (PyObject* name : switch_names()) reset(switches, name, Py_None);
    if (!as_made) {
        set(options, interned<"test_kind">(), Py_None);
        set(options, interned<"console_logs">(), Py_False);
        set(options, interned<"state_file_path">(), Py_None);
        set(options, interned<"debug">(), Py_None);
        set(options, interned<"sanitize">(), Py_True);
        set(options, interned<"ide_client">(), Py_True);
    }
    py::object tuning = get(m, interned<"_shared_log_tuning">());
    const TuningValues& values = tuning_values();
    reset(tuning, interned<"initial_capacity">(), values.initial_capacity);
    reset(tuning, interned<"buffer_capacity">(), values.buffer_capacity);
    reset(tuning, interned<"flush_period">(), values.flush_period);
    reset(tuning, interned<"debug">(), Py_False);
    if (!as_made) set(options, interned<"no_debugger">(), Py_None);
    return options;
}

// Every reader calls get_dev_options at the point of use, from every thread and on every load of
// a file: as a builtin without arguments it answers without pybind11's dispatch.
PyObject* options_module = nullptr;  // the module, kept for the process

PyObject* get_dev_options_function(PyObject*, PyObject*) {
    return common::raw_result(
        [] { return get_dev_options(py::reinterpret_borrow<py::module_>(options_module)); });
}

PyMethodDef get_dev_options_def{
    "get_dev_options", get_dev_options_function, METH_NOARGS,
    "get_dev_options() -> DevOptions\n\nThe developer options with their production values, a "
    "new object on every call."};

py::object raw_getter(py::module_& m) {
    options_module = py::object(m).release().ptr();
    py::object name = m.attr("__name__");
    PyObject* function = PyCFunction_NewEx(&get_dev_options_def, nullptr, name.ptr());
    if (function == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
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
    m.attr("get_dev_options") = raw_getter(m);
    auto kept = [](py::object value) { return value.release().ptr(); };
    py::object options_class = m.attr("DevOptions");
    py::object init = options_class.attr("__dict__")["__init__"];
    production = new ProductionOptions{kept(py::str(kModuleName)),
                                       kept(py::str("get_dev_options")),
                                       kept(py::str("DevOptions")),
                                       kept(m.attr("get_dev_options")),
                                       kept(options_class),
                                       kept(switches),
                                       kept(tuning),
                                       kept(init),
                                       kept(init.attr("__code__")),
                                       kept(init.attr("__defaults__"))};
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
