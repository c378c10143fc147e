// The persistent state file: config.json in the product's home directory, which keeps the
// installation's telemetry identifier from one run to the next. Every operation reads the file
// afresh. The file is a convenience, never a reason to stop: a corrupt file is deleted and made
// again, and a home directory that cannot be read or written leaves the installation with a new
// identifier for this run, each with a log line that says what happened.
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char* kModuleName = "tamberlox.keldro.telemetry.state_file";

py::object module_logger(const py::module_& m) {
    return m.attr("logger");
}

py::object client_class() {
    return common::import_attr("tamberlox.keldro.telemetry.telemetry", "TelemetryClient");
}

// Runs `body`; an ordinary error is logged as a warning with its traceback and gives
// None. Interrupts and exit requests pass.
template <typename Body>
py::object logging_failures(const py::module_& m, const char* message, const py::object& path,
                            Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        common::HandledException handled(error);
        py::dict data;
        data["path"] = common::import_attr("tamberlox.keldro.telemetry.sanitizer", "sanitizer")
                           .attr("path")(path);
        module_logger(m).attr("warning")(message, py::arg("data") = data,
                                         py::arg("exc_info") = true);
        return py::none();
    }
}

py::object read_state(py::object self) {
    py::object text = self.attr("path").attr("read_text")(py::arg("encoding") = "utf-8");
    return common::import_attr("json", "loads")(text);
}

bool is_mapping(const py::object& value) {
    return py::isinstance<py::dict>(value);
}

// A file that does not hold a JSON object is as unusable as one that does not parse.
void validate(py::module_ m, py::object self) {
    py::object path = self.attr("path");
    if (!path.attr("exists")().cast<bool>()) return;
    try {
        if (!is_mapping(read_state(self))) {
            PyErr_SetString(PyExc_ValueError, "the state is not a JSON object");
            throw py::error_already_set();
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        {
            common::HandledException handled(error);
            module_logger(m).attr("warning")("Corrupted, deleting.", py::arg("exc_info") = true);
        }
        path.attr("unlink")(py::arg("missing_ok") = true);
    }
}

void create(py::object self) {
    py::object path = self.attr("path");
    path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    path.attr("write_text")("{}", py::arg("encoding") = "utf-8");
}

py::object load_client(py::module_ m, py::object self) {
    return logging_failures(
        m, "Could not read the state file", self.attr("path"), [&]() -> py::object {
            py::object state = read_state(self);
            if (!is_mapping(state)) return py::none();
            py::object record = state.attr("get")(client_class().attr("state_key"));
            if (!py::bool_(record) || !is_mapping(record)) return py::none();
            py::object uuid = record.attr("get")("uuid");
            if (!py::bool_(uuid) || !py::isinstance<py::str>(uuid)) return py::none();
            return client_class()(uuid);
        });
}

// The file is replaced whole: written beside it and renamed over it, so a failed write never
// leaves half a file for the next run to find corrupt.
void save_client(py::module_ m, py::object self, py::object client) {
    logging_failures(m, "Could not write the state file", self.attr("path"), [&]() -> py::object {
        py::object path = self.attr("path");
        py::object state = py::dict();
        try {
            py::object current = read_state(self);
            if (is_mapping(current)) state = current;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
        }
        py::dict record;
        record["uuid"] = py::str(client.attr("uuid"));
        state[client_class().attr("state_key")] = record;
        py::object text = common::import_attr("json", "dumps")(state, py::arg("indent") = 2);
        path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        py::object staging = path.attr("with_name")(py::str(path.attr("name")) + py::str(".tmp"));
        staging.attr("write_text")(text, py::arg("encoding") = "utf-8");
        staging.attr("replace")(path);
        return py::none();
    });
}

py::object state_path() {
    py::object chosen =
        common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")().attr(
            "state_file_path");
    if (!chosen.is_none()) return common::import_attr("pathlib", "Path")(chosen);
    return common::import_attr("tamberlox.keldro.foundation.constants", "STATE_FILE_PATH");
}

py::object make_persistent_state(py::module_& m) {
    py::module_ self_module = m;
    return common::ClassBuilder(m, "PersistentState")
        .attr("path", state_path())
        .method("__init__",
                [self_module](py::object self) {
                    logging_failures(self_module, "Could not prepare the state file",
                                     self.attr("path"), [&] {
                                         self.attr("validate")();
                                         if (!self.attr("path").attr("exists")().cast<bool>())
                                             self.attr("create")();
                                         return py::none();
                                     });
                })
        .method("validate", [self_module](py::object self) { validate(self_module, self); })
        .method("create", &create)
        .method("load_client",
                [self_module](py::object self) { return load_client(self_module, self); })
        .method(
            "save_client",
            [self_module](py::object self, py::object client) {
                save_client(self_module, self, client);
            },
            py::arg("client"))
        .build();
}

}  // namespace

void init_telemetry_state_file(py::module_& m) {
    m.attr("__all__") = py::make_tuple("PersistentState");
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(kModuleName);
    m.attr("PersistentState") = make_persistent_state(m);
}

}  // namespace tamberlox::keldro
