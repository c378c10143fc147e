// Telemetry events: small facts about the developer's use of the system, each sent to one
// endpoint of the usage service by the run that receives it. The log event carries a batch of
// log records and sends one entry per record. The runs and the client are telemetry_client.cpp.
#include <initializer_list>
#include <utility>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"
#include "keldro/telemetry/telemetry_internal.hpp"

namespace tamberlox::keldro {

namespace {

py::object utc() {
    return common::import_attr("datetime", "timezone").attr("utc");
}

py::object make_telemetry_event(py::module_& m) {
    py::object not_an_argument =
        common::import_attr("dataclasses", "field")(py::arg("init") = false);
    return common::ClassBuilder(m, "TelemetryEvent")
        .field("timestamp", common::import_attr("datetime", "datetime"), not_an_argument)
        .method("__post_init__",
                [](py::object self) {
                    self.attr("timestamp") =
                        common::import_attr("datetime", "datetime").attr("now")(utc());
                })
        .method(
            "send",
            [](py::object, py::object) -> py::object {
                PyErr_SetNone(PyExc_NotImplementedError);
                throw py::error_already_set();
            },
            py::arg("run"))
        .build_dataclass();
}

// The path below the directory that holds the core package, cut by length: no check is made
// that the path starts there. A path that would come out empty is given whole.
py::object short_path(const py::object& pathname, Py_ssize_t root_length) {
    py::object rest = pathname[py::slice(root_length + 1, PY_SSIZE_T_MAX, 1)];
    return common::checked(PyObject_IsTrue(rest.ptr())) == 1 ? rest : pathname;
}

Py_ssize_t core_root_length() {
    py::object core_file = py::module_::import("tamberlox.keldro").attr("__file__");
    py::object root = common::import_attr("pathlib", "Path")(core_file).attr("parent");
    return PyObject_Length(py::str(root).ptr());
}

py::dict log_entry(const py::object& run_id, const py::handle& record, Py_ssize_t root_length) {
    py::object from_timestamp = common::import_attr("datetime", "datetime").attr("fromtimestamp");
    py::dict entry;
    entry["run"] = run_id;
    entry["datetime"] = from_timestamp(record.attr("created"), utc());
    entry["level"] = record.attr("levelno");
    entry["name"] = record.attr("name");
    entry["tags"] = record.attr("tags");
    entry["msg"] = record.attr("msg");
    entry["file"] = short_path(record.attr("pathname"), root_length);
    entry["data"] = record.attr("data");
    entry["markdown"] = record.attr("markdown");
    entry["line"] = record.attr("lineno");
    return entry;
}

// One entry per record, in record order. Every record must carry `tags`, `data` and `markdown`:
// a record without them fails the whole batch before anything is sent.
py::list log_entries(py::object self, py::object run) {
    py::object run_id = common::import_attr("uuid", "UUID")(run.attr("uuid"));
    Py_ssize_t root_length = core_root_length();
    py::list entries;
    for (py::handle record : self.attr("records"))
        entries.append(log_entry(run_id, record, root_length));
    return entries;
}

py::object make_log_event(py::module_& m) {
    py::object records =
        common::import_attr("typing", "List")[common::import_attr("logging", "LogRecord")];
    py::module_ self_module = m;
    return common::ClassBuilder(m, "LogTelemetryEvent", py::make_tuple(m.attr("TelemetryEvent")))
        .field("records", records)
        .method("log_entries", &log_entries, py::arg("run"))
        .method(
            "send",
            [self_module](py::object self, py::object run) {
                py::list entries = log_entries(self, run);
                // The service facade comes with the telemetry client; until then a send fails
                // like an unreachable service, on the sending thread.
                self_module.attr("server_api").attr("log_endpoint")(entries);
            },
            py::arg("run"))
        .build_dataclass();
}

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

struct EventField {
    const char* name;
    const char* type;
};

// One event kind: its own fields, and the endpoint of the service facade its payload goes to
// (none for an abstract kind, whose send raises). The payload names the run and carries the
// fields as the producer gave them, already anonymised.
py::object make_event(py::module_& m, const char* name, const char* base,
                      std::initializer_list<EventField> fields, const char* endpoint) {
    common::ClassBuilder builder(m, name, py::make_tuple(m.attr(base)));
    for (const EventField& field : fields) builder.field(field.name, builtin(field.type));
    if (endpoint == nullptr) {
        builder.method("send", [](py::object, py::object) { not_implemented(); }, py::arg("run"));
    } else {
        py::module_ self_module = m;
        builder.method(
            "send",
            [self_module, endpoint](py::object self, py::object run) {
                py::dict payload;
                payload["run"] = run.attr("uuid");
                for (auto item : common::import_attr("dataclasses", "fields")(self)) {
                    py::str field = item.attr("name");
                    if (field.equal(py::str("timestamp"))) continue;
                    payload[field] = self.attr(field);
                }
                payload["datetime"] = self.attr("timestamp");
                self_module.attr("server_api").attr(endpoint)(payload);
            },
            py::arg("run"));
    }
    return builder.build_dataclass();
}

// The integration-use event reports only the integration's name.
py::object make_named_event(py::module_& m) {
    py::module_ self_module = m;
    return common::ClassBuilder(m, "NamedTelemetryEvent", py::make_tuple(m.attr("TelemetryEvent")))
        .field("integration", builtin("object"))
        .method(
            "send",
            [self_module](py::object self, py::object run) {
                py::dict payload;
                payload["run"] = run.attr("uuid");
                payload["name"] = self.attr("integration").attr("name");
                self_module.attr("server_api").attr("extension_use_endpoint")(payload);
            },
            py::arg("run"))
        .build_dataclass();
}

}  // namespace

void init_telemetry_telemetry(py::module_& m) {
    m.attr("__all__") = py::make_tuple("Run", "TelemetryClient");
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")("tamberlox.keldro.telemetry.telemetry");
    m.attr("TelemetryEvent") = make_telemetry_event(m);
    m.attr("LogTelemetryEvent") = make_log_event(m);
    m.attr("ModuleTelemetryEvent") = make_event(m, "ModuleTelemetryEvent", "TelemetryEvent",
                                                {{"path", "str"}, {"module", "str"}}, nullptr);
    m.attr("ReloadTelemetryEvent") = make_event(m, "ReloadTelemetryEvent", "ModuleTelemetryEvent",
                                                {{"actions", "list"}}, "reload_endpoint");
    m.attr("TimeProfileTelemetryEvent") =
        make_event(m, "TimeProfileTelemetryEvent", "ModuleTelemetryEvent",
                   {{"line", "int"}, {"frame", "str"}}, "time_profile_endpoint");
    m.attr("ModuleLineTelemetryEvent") = make_event(
        m, "ModuleLineTelemetryEvent", "ModuleTelemetryEvent", {{"line", "int"}}, nullptr);
    m.attr("UserErrorTelemetryEvent") = make_event(
        m, "UserErrorTelemetryEvent", "ModuleLineTelemetryEvent", {}, "user_error_endpoint");
    m.attr("FrameErrorTelemetryEvent") =
        make_event(m, "FrameErrorTelemetryEvent", "ModuleLineTelemetryEvent", {{"fullname", "str"}},
                   "frame_error_endpoint");
    // The frame model's name for the same event.
    m.attr("FunctionTelemetryEvent") = m.attr("FrameErrorTelemetryEvent");
    m.attr("NamedTelemetryEvent") = make_named_event(m);
    telemetry::add_telemetry_client(m);
}

}  // namespace tamberlox::keldro
