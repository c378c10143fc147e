// The telemetry client and its runs. The client carries the installation's identifier and holds
// the current run, to which every producer hands its events. The run starts as a placeholder
// (false) until the run is created; created here means a local run: it is true, so the Core
// counts as ready, and, like the placeholder, it only keeps the events it is given. Sending them
// to the usage service comes with the service facade.
#include <string>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/telemetry/telemetry_internal.hpp"

namespace tamberlox::keldro::telemetry {

namespace {

// A run keeps the newest events up to this many and counts those it let go, so a long session
// whose events are never sent does not grow without end.
constexpr Py_ssize_t kKeptEvents = 500;

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object dataclass_field(py::dict options) {
    return common::import_attr("dataclasses", "field")(**options);
}

py::object new_uuid_text() {
    return py::str(common::import_attr("uuid", "uuid4")());
}

// Appends under the GIL, then drops the oldest beyond the bound: one step for other threads.
void keep_event(py::object run, py::object event) {
    py::list events = run.attr("events");
    events.append(std::move(event));
    Py_ssize_t excess = PyList_GET_SIZE(events.ptr()) - kKeptEvents;
    if (excess <= 0) return;
    common::checked(PyList_SetSlice(events.ptr(), 0, excess, nullptr));
    run.attr("dropped") = py::object(run.attr("dropped")) + py::int_(excess);
}

py::object make_run(py::module_& m) {
    py::module_ self_module = m;
    py::dict events;
    events["init"] = false;
    events["default_factory"] = builtin("list");
    py::dict dropped;
    dropped["init"] = false;
    dropped["default"] = 0;
    // The client holds its run, so comparing or showing the back-reference would go round.
    py::dict client;
    client["compare"] = false;
    client["repr"] = false;
    return common::ClassBuilder(m, "Run")
        .field("uuid", builtin("str"))
        .field("client", builtin("object"), dataclass_field(client))
        .field("events", common::import_attr("typing", "List")[builtin("object")],
               dataclass_field(events))
        .field("dropped", builtin("int"), dataclass_field(dropped))
        .method(
            "__post_init__",
            [self_module](py::object) { self_module.attr("logger").attr("info")("Creating Run"); })
        .method(
            "send_event",
            [](py::object self, py::object event, py::object) { keep_event(self, event); },
            py::arg("event"), py::arg("delay") = 0.0)
        .build_dataclass();
}

py::object make_no_internet_run(py::module_& m) {
    py::module_ self_module = m;
    py::dict uuid;
    uuid["init"] = false;
    uuid["default"] = "<no_uuid>";
    return common::ClassBuilder(m, "NoInternetRun", py::make_tuple(m.attr("Run")))
        .field("uuid", builtin("str"), dataclass_field(uuid))
        .method("__post_init__",
                [self_module](py::object) {
                    self_module.attr("logger").attr("info")("Creating NoInternetRun");
                })
        .method("__bool__", [](py::object) { return false; })
        .build_dataclass();
}

// Makes the created run current, then hands it what the placeholder collected, in order.
void create_run(py::module_ m, py::object self) {
    py::object placeholder = self.attr("run");
    if (py::bool_(placeholder)) return;  // created once per process
    m.attr("logger").attr("debug")("Creating new run");
    py::object run = m.attr("Run")(py::arg("uuid") = new_uuid_text(), py::arg("client") = self);
    self.attr("run") = run;
    run.attr("dropped") = placeholder.attr("dropped");
    for (auto event : placeholder.attr("events")) run.attr("send_event")(event);
}

py::object make_client(py::module_& m) {
    py::module_ self_module = m;
    py::dict run;
    run["init"] = false;
    run["default"] = py::none();
    return common::ClassBuilder(m, "TelemetryClient")
        .field("uuid", builtin("str"))
        .field("run", builtin("object"), dataclass_field(run))
        // The state file keeps the client's record under this key.
        .field("state_key", common::import_attr("typing", "ClassVar")[builtin("str")],
               py::str("telemetry_client"))
        .method("__post_init__",
                [self_module](py::object self) {
                    self.attr("run") = self_module.attr("NoInternetRun")(self);
                })
        .class_method("create", [](py::object cls) { return cls(new_uuid_text()); })
        .method(
            "create_run",
            [self_module](py::object self, py::object) { create_run(self_module, self); },
            py::arg("core") = py::none())
        .method(
            "start_run_creation",
            [](py::object self, py::object core) { self.attr("create_run")(core); },
            py::arg("core") = py::none())
        .build_dataclass();
}

}  // namespace

void add_telemetry_client(py::module_& m) {
    m.attr("Run") = make_run(m);
    m.attr("NoInternetRun") = make_no_internet_run(m);
    m.attr("TelemetryClient") = make_client(m);
}

}  // namespace tamberlox::keldro::telemetry
