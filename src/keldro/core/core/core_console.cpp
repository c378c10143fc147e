// The Core's small operations: the banner, the report of the watched files, the user id, the
// file watcher, finding the registered Core, verbose console output, import notices, the
// interrupt exit and the rollback notice.
#include <cstdio>
#include <string>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "keldro/core/core/core_services.hpp"
#include "keldro/utils/common/common.hpp"
#include "keldro/utils/hook_names.hpp"

namespace tamberlox::keldro::core {

namespace {

using common::interned;
namespace s = services;

using services::text;

void print_logo(py::object) {
    py::object print = common::cached_import<"builtins", "print">();
    const char* constants = "tamberlox.keldro.foundation.constants";
    try {
        print(common::import_attr(constants, "BANNER"));
    } catch (py::error_already_set& error) {
        // A console that cannot encode the frame characters gets the plain frame.
        if (!error.matches(PyExc_UnicodeEncodeError)) throw;
        print(common::import_attr(constants, "BANNER_WIDE"));
    }
}

void report_watched_files(py::object self, py::object count) {
    s::logger().attr("info")("Watching " + text(count) + " files");
    py::object watcher = self.attr("file_watcher");
    if (!py::bool_(watcher)) return;
    if (py::bool_(s::env().attr("print_logo"))) watcher.attr("print_watched_patterns")(count);
    if (!count.equal(py::int_(0))) return;
    s::logger().attr("warning")("No watched files");
    utils::print_error(text(s::messages().attr("no_files_watched")));
}

void init_user_id(py::object self) {
    const char* telemetry = "tamberlox.keldro.telemetry.telemetry";
    py::object state =
        common::import_attr("tamberlox.keldro.telemetry.state_file", "PersistentState")();
    py::object user_id = s::env().attr("user_id");
    if (py::bool_(user_id)) {
        s::logger().attr("info")("Using user id from env");
        self.attr("telemetry") = common::import_attr(telemetry, "TelemetryClient")(user_id);
        return;
    }
    py::object client = state.attr("load_client")();
    if (py::bool_(client)) {
        self.attr("telemetry") = client;
        return;
    }
    s::logger().attr("info")("Creating new user");
    self.attr("telemetry") = common::import_attr(telemetry, "TelemetryClient").attr("create")();
    state.attr("save_client")(self.attr("telemetry"));
}

void create_file_watcher(py::object self) {
    const char* watcher_module = "tamberlox.keldro.core.file_watcher";
    py::object hooks = common::import_attr(watcher_module, "FileWatcherHooks")(
        py::arg("on_modified") = self.attr("on_module_modified"),
        py::arg("on_other_file_modified") = self.attr("on_other_source_modified"),
        py::arg("on_not_loaded_modified") = self.attr("on_unloaded_file_modified"),
        py::arg("on_deleted") = self.attr("on_file_deleted"));
    self.attr("file_watcher") = common::import_attr(watcher_module, "FileWatcher")(
        py::arg("core") = self, py::arg("hooks") = hooks);
}

py::object registered_core() {
    return py::getattr(utils::hooks::hook_namespace(), utils::hooks::kCore, py::none());
}

py::object current(py::object) {
    return registered_core();
}

bool is_registered(py::object) {
    return py::bool_(registered_core());
}

bool is_ready(py::object cls) {
    if (!py::bool_(cls.attr("is_registered")())) return false;
    py::object core = cls.attr("current")();
    if (core.is_none()) {
        PyErr_SetString(PyExc_AssertionError, "a registered Core cannot be found");
        throw py::error_already_set();
    }
    py::object telemetry = core.attr("telemetry");
    if (!py::bool_(telemetry)) return false;
    return py::bool_(telemetry.attr("run"));
}

py::object wait_until_ready(py::object cls) {
    return common::import_attr("tamberlox.keldro.polling.polling", "wait_until")(
        cls.attr("is_ready"), py::arg("interval") = 0.1, py::arg("timeout") = 5.0,
        py::arg("raise_on_timeout") = false);
}

void print_verbose_gap(py::object self) {
    if (s::verbose(self)) utils::print_coloured("");
}

void report_action(py::object self, py::object action) {
    if (s::verbose(self)) utils::print_coloured(text(action));
}

void call_quietly(py::handle target, const char* method) {
    try {
        if (!target.is_none()) target.attr(method)();
    } catch (py::error_already_set&) {
        // A closed stream or a broken handler must not keep an interrupted process alive.
    }
}

// The process ends without the interpreter's shutdown: whatever is still buffered (the last
// log records, the program's own output) is flushed first, or it is lost.
void flush_before_exit() {
    py::object logs =
        py::module_::import("sys").attr("modules").attr("get")("tamberlox.keldro.foundation.logs");
    if (!logs.is_none()) call_quietly(py::getattr(logs, "log_manager", py::none()), "flush");
    py::module_ sys = py::module_::import("sys");
    for (const char* stream : {"stdout", "stderr", "__stdout__", "__stderr__"}) {
        call_quietly(py::getattr(sys, stream, py::none()), "flush");
    }
    std::fflush(nullptr);
}

[[noreturn]] void hard_exit(py::object self, py::object, py::object) {
    // The interrupt ends the process whatever the exit handling does.
    try {
        self.attr("on_exit")(0);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("Core.hard_exit");
    }
    flush_before_exit();
    common::cached_import<"os", "_exit">()(0);
    std::_Exit(0);  // os._exit does not return
}

py::object with_reason(py::object, py::object message, py::object reason) {
    if (!py::bool_(reason)) return message;
    return py::str("{}\n\nReason:\n{}\n").format(message, reason);
}

void rollback_reloads(py::object self, py::object reason) {
    self.attr("reload_coordinator").attr("rollback")();
    py::object notice = self.attr("with_reason")(s::messages().attr("desync_notice"), reason);
    utils::print_error(text(notice));
}

}  // namespace

void add_core_console(common::ClassBuilder& core) {
    core.method("print_logo", &print_logo)
        .method("report_watched_files", &report_watched_files, py::arg("count"))
        .method("init_user_id", &init_user_id)
        .method("create_file_watcher", &create_file_watcher)
        .class_method("current", &current)
        .method("print_verbose_gap", &print_verbose_gap)
        .method("report_action", &report_action, py::arg("action"))
        .class_method("is_ready", &is_ready)
        .class_method("is_registered", &is_registered)
        .class_method("wait_until_ready", &wait_until_ready)
        .method("touch_import_watcher",
                [](py::object self) { self.attr("import_watcher").attr("touch")(); })
        .method("on_module_imported",
                [](py::object self) { self.attr("import_watcher").attr("on_import")(); })
        .method("hard_exit", &hard_exit, py::arg("signal"), py::arg("frame"))
        .method("with_reason", &with_reason, py::arg("message"), py::arg("reason") = py::none())
        .method("rollback_reloads", &rollback_reloads, py::arg("reason") = py::none());

    // Names other modules use for the same operations; each goes through the owner's name, so
    // an override is heard under both.
    core.class_method("get", [](py::object cls) { return cls.attr("current")(); })
        .class_method("exists", [](py::object cls) { return cls.attr("is_registered")(); })
        .class_method("has_telemetry_run", [](py::object cls) { return cls.attr("is_ready")(); })
        .method("print_blank_line", [](py::object self) { self.attr("print_verbose_gap")(); })
        .method(
            "print_action",
            [](py::object self, py::object action) { self.attr("report_action")(action); },
            py::arg("action"))
        .method("restart_import_timer",
                [](py::object self) { self.attr("touch_import_watcher")(); })
        .method("on_import", [](py::object self) { self.attr("on_module_imported")(); })
        .method(
            "fatal",
            [](py::object self, py::object message, py::object reason) {
                return self.attr("with_reason")(message, reason);
            },
            py::arg("message"), py::arg("reason") = py::none())
        .method(
            "rollback_all",
            [](py::object self, py::object reason) { self.attr("rollback_reloads")(reason); },
            py::arg("reason") = py::none());
}

}  // namespace tamberlox::keldro::core
