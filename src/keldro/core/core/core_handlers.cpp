// The Core's change handlers: the four operations through which the file watcher hands over a
// saved or deleted file, the hot reload of a loaded module with the handling of every way it can
// fail, and the developer's configuration hooks.
#include <string>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/with_context.hpp"
#include "keldro/core/core/core_services.hpp"
#include "keldro/utils/common/common.hpp"

namespace tamberlox::keldro::core {

namespace {

using common::interned;
namespace s = services;

using services::text;

py::dict path_data(py::handle path) {
    py::dict data;
    data["path"] = s::sanitizer().attr("path")(path);
    return data;
}

template <typename Body>
void user_hook(bool critical, Body&& body) {
    common::with_context(s::errors("user_error_reporter")(critical), std::forward<Body>(body));
}

template <typename Body>
void optional_step(Body&& body) {
    common::with_context(s::errors("defensive_code")(), std::forward<Body>(body));
}

py::object telemetry_event(const char* name) {
    return common::import_attr("tamberlox.keldro.telemetry.telemetry", name);
}

void on_file_deleted(py::object self, py::object path) {
    py::list tags;
    tags.append(
        common::import_attr("tamberlox.keldro.foundation.constants", "SyncIssue").attr("Desync"));
    s::logger().attr("info")("File delete", path_data(path), py::arg("tags") = tags);
    self.attr("rollback_reloads")(
        py::arg("reason") = s::messages().attr("reload_notices").attr("file_deleted")(path));
}

void on_other_file_modified(py::object self, py::object path) {
    s::logger().attr("info")("Modified other file", path_data(path));
    self.attr("integration_registry").attr("on_other_file_modified")(path);
}

void on_unloaded_file_modified(py::object, py::object path) {
    s::logger().attr("info")("Modified not imported file", path_data(path));
    utils::print_coloured(text(s::messages().attr("modified_not_loaded")(path)));
}

void before_reload(py::object self, py::object path) {
    user_hook(false, [&] { s::user_config(self).attr("before_reload")(path); });
    optional_step([&] { self.attr("integration_registry").attr("on_before_reload")(path); });
}

py::object on_file_modified(py::object self, py::object path) {
    py::object module_info = self.attr("module_info");
    py::object source = module_info.attr("get_source")(path);
    if (!py::bool_(source)) {
        PyErr_SetString(PyExc_AssertionError, ("no module source for " + text(path)).c_str());
        throw py::error_already_set();
    }
    if (!py::bool_(source.attr("processed"))) source.attr("process")();
    py::object symbol = module_info.attr("get_model")(path);

    py::object actions = py::list();
    py::object frame_reloader = self.attr("frame_reloader");
    if (!frame_reloader.is_none()) {
        optional_step([&] {
            frame_reloader.attr("on_module_reloaded")(py::arg("module_model") = symbol,
                                                      py::arg("actions") = actions);
        });
    }
    // Changes under running frames were reloaded there; the coordinator handles the rest.
    if (py::len(actions) == 0) actions = self.attr("reload_coordinator").attr("reload")(path);

    py::object sanitizer = s::sanitizer();
    py::object safe_actions = sanitizer.attr("describe_actions")(actions);
    py::object safe_path = sanitizer.attr("path")(path);
    py::object safe_module = sanitizer.attr("full_name")(symbol.attr("full_name"));
    py::dict data;
    data["actions"] = safe_actions;
    data["path"] = safe_path;
    data["module"] = safe_module;
    s::logger().attr("info")("Hot reloaded file \"" + text(safe_path) + "\"", data);
    self.attr("telemetry")
        .attr("run")
        .attr("send_event")(telemetry_event("ReloadTelemetryEvent")(
            py::arg("actions") = safe_actions, py::arg("path") = safe_path,
            py::arg("module") = safe_module));
    common::import_attr("tamberlox.keldro.selftest.test_harness", "test_hooks")
        .attr("on_reload")(actions);
    s::logger().attr("flush")();
    self.attr("print_verbose_gap")();
    return actions;
}

void after_reload(py::object self, py::object path, py::object actions) {
    py::list public_actions;
    for (py::handle action : actions) public_actions.append(action.attr("to_public")());
    user_hook(false, [&] { s::user_config(self).attr("after_reload")(path, public_actions); });
    optional_step(
        [&] { self.attr("integration_registry").attr("on_after_reload")(path, actions); });
}

void on_user_error(py::object self, py::object error) {
    utils::print_coloured(text(s::messages().attr("user_mistake")) + "\n");
    // The event's field is `error` (its `exception` is a read-only alias): given as
    // `exception=` the constructor failed and the error ended the event-handler thread.
    self.attr("ide_client")
        .attr("send")(common::import_attr("tamberlox.keldro.ide.ide_link",
                                          "UserErrorEvent")(py::arg("error") = error));
    py::object path = error.attr("path");
    py::object module_info = self.attr("module_info");
    // An error in a file that holds no loaded module (a new import of the reloaded code) is
    // still reported, under an unknown module.
    py::object module = py::str("unknown");
    if (py::bool_(module_info.attr("has_model")(path))) {
        py::object symbol = module_info.attr("get_model")(path);
        if (py::bool_(symbol)) module = s::sanitizer().attr("full_name")(symbol.attr("full_name"));
    }
    py::object safe_path = s::sanitizer().attr("path")(path);
    self.attr("telemetry")
        .attr("run")
        .attr("send_event")(telemetry_event("UserErrorTelemetryEvent")(
            safe_path, module, py::arg("line") = error.attr("line")));
}

// The outer handling of a failed reload: what the developer sees, and the rollback.
void handle_reload_failure(py::object self, py::error_already_set& error) {
    common::HandledException handled(error);
    py::object exception = error.value();
    if (error.matches(s::errors("ReloaderMessageError"))) {
        self.attr("rollback_reloads")(exception.attr("message"));
    } else if (error.matches(s::errors("UserError"))) {
        self.attr("reload_coordinator").attr("rollback")();
        self.attr("on_user_error")(exception);
    } else if (error.matches(PyExc_Exception)) {
        s::errors("report_reloader_error")(exception);
        self.attr("rollback_reloads")();
    } else {
        // An interrupt or an exit raised inside the reload still leaves the program as it was
        // before the save, then goes on.
        self.attr("reload_coordinator").attr("rollback")();
        throw;
    }
}

void on_module_modified(py::object self, py::object path) {
    try {
        try {
            self.attr("before_reload")(path);
            py::object actions = self.attr("on_file_modified")(path);
            self.attr("after_reload")(path, actions);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            common::HandledException handled(error);
            self.attr("integration_registry").attr("on_exception")(error.value());
            throw;
        }
    } catch (py::error_already_set& error) {
        handle_reload_failure(self, error);
    }
}

void call_on_start_hook(py::object self) {
    py::object argv = py::module_::import("sys").attr("argv");
    user_hook(true, [&] { s::user_config(self).attr("on_start")(argv); });
}

}  // namespace

void add_core_handlers(common::ClassBuilder& core) {
    core.method("on_file_deleted", &on_file_deleted, py::arg("path"))
        .method(
            "on_other_source_modified",
            [](py::object self, py::object path) { self.attr("on_other_file_modified")(path); },
            py::arg("path"))
        .method("on_unloaded_file_modified", &on_unloaded_file_modified, py::arg("path"))
        .method("on_module_modified", &on_module_modified, py::arg("path"))
        .method("on_other_file_modified", &on_other_file_modified, py::arg("path"))
        .method("before_reload", &before_reload, py::arg("path"))
        .method("on_file_modified", &on_file_modified, py::arg("path"))
        .method("after_reload", &after_reload, py::arg("path"), py::arg("actions"))
        .method("on_user_error", &on_user_error, py::arg("error"))
        .method("call_on_start_hook", &call_on_start_hook)
        // The name other modules use; it goes through the owner's name.
        .method(
            "on_other_file_event",
            [](py::object self, py::object path) { self.attr("on_other_source_modified")(path); },
            py::arg("path"));
}

}  // namespace tamberlox::keldro::core
