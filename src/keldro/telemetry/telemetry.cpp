// Telemetry events: small facts about the developer's use of the system, each sent to one
// endpoint of the usage service by the run that receives it. The log event carries a batch of
// log records and sends one entry per record.
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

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

}  // namespace

void init_telemetry_telemetry(py::module_& m) {
    m.attr("TelemetryEvent") = make_telemetry_event(m);
    m.attr("LogTelemetryEvent") = make_log_event(m);
}

}  // namespace tamberlox::keldro
