// ImportWatcherThread: counts the modules that the import hooks register and, once no module has
// arrived for two seconds, reports the count once through its callback; it warns once when the
// count reaches the large-project threshold.
//
// The thread's waits must sit in Python frames only: a daemon thread still waiting when the
// interpreter finalises is unwound from its wait without the interpreter lock, and a C++ frame
// below the wait would drop its Python references then. So the thread body is the standard
// `sched.scheduler.run`, given as the thread's target, which sleeps with `time.sleep` between
// polls; each poll is a short C++ step that schedules the next one or ends the polling.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/with_context.hpp"
#include "keldro/core/core/core_internal.hpp"
#include "keldro/utils/common/common.hpp"
#include "keldro/utils/thread_names.hpp"

namespace tamberlox::keldro::core {

namespace {

using common::interned;

constexpr double kPollSeconds = 0.5;
constexpr double kQuietSeconds = 2.0;

py::object now() {
    return common::cached_import<"time", "time">()();
}

py::object logger() {
    return common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
        .attr("get_logger")(kCoreModule);
}

py::object threading_thread() {
    return common::cached_import<"threading", "Thread">();
}

void init(py::object self, py::object callback) {
    py::object scheduler = common::cached_import<"sched", "scheduler">()(
        common::cached_import<"time", "monotonic">(), common::cached_import<"time", "sleep">());
    threading_thread().attr("__init__")(self, py::arg("target") = scheduler.attr("run"));
    self.attr("callback") = callback;
    self.attr("stopped") = false;
    self.attr("last_import_time") = now();
    self.attr("import_count") = 0;
    self.attr("daemon") = true;
    self.attr("name") = utils::thread_name("import-watcher");
    // The first step runs when the thread starts and schedules the first poll, so the polls
    // count from the start, not from the construction.
    self.attr("_scheduler") = scheduler;
    scheduler.attr("enter")(0, 0, self.attr("_schedule_poll"));
}

void schedule_poll(py::object self) {
    self.attr("_scheduler").attr("enter")(kPollSeconds, 0, self.attr("_poll"));
}

// One poll: the thread ends at a stop or after the report, else polls again.
void poll(py::object self) {
    py::object guard =
        common::import_attr("tamberlox.keldro.foundation.errors", "reloader_errors")();
    common::with_context(guard, [&] {
        if (py::bool_(self.attr("stopped"))) return;
        py::object quiet = py::reinterpret_steal<py::object>(
            PyNumber_Subtract(now().ptr(), py::object(self.attr("last_import_time")).ptr()));
        if (!quiet) throw py::error_already_set();
        if (quiet >= py::float_(kQuietSeconds)) {
            self.attr("callback")(self.attr("import_count"));
            return;
        }
        self.attr("_schedule_poll")();
    });
}

void on_import(py::object self) {
    self.attr("last_import_time") = now();
    py::object count = py::reinterpret_steal<py::object>(
        PyNumber_Add(py::object(self.attr("import_count")).ptr(), py::int_(1).ptr()));
    if (!count) throw py::error_already_set();
    self.attr("import_count") = count;
    py::object threshold =
        common::import_attr("tamberlox.keldro.foundation.constants", "MANY_FILES_THRESHOLD");
    // Equality, not a bound: the warning is given once, when the count passes the threshold.
    if (!count.equal(threshold)) return;
    logger().attr("warning")("Already watching " + py::str(count).cast<std::string>() +
                             ".Possible slowdowns warning.");
    py::object messages = common::import_attr("tamberlox.keldro.foundation.constants", "messages");
    utils::print_coloured(py::str(messages.attr("many_files_watched")()).cast<std::string>());
}

void touch(py::object self) {
    self.attr("last_import_time") = now();
}

void stop(py::object self) {
    self.attr("stopped") = true;
}

}  // namespace

py::object make_import_watcher_thread(py::module_& m) {
    py::module_ builtins = py::module_::import("builtins");
    py::object callable = common::import_attr(
        "typing", "Callable")[py::make_tuple(py::make_tuple(builtins.attr("int")), py::none())];
    common::ClassBuilder builder(m, "ImportWatcherThread", py::make_tuple(threading_thread()));
    builder.field("last_import_time", builtins.attr("float"))
        .field("import_count", builtins.attr("int"))
        .field("stopped", builtins.attr("bool"))
        .field("callback", callable)
        .method("__init__", &init, py::arg("callback"))
        .method("on_import", &on_import)
        .method("touch", &touch)
        .method("stop", &stop)
        .method("_schedule_poll", &schedule_poll)
        .method("_poll", &poll)
        // Names other modules use for the same things; each goes through the owner's name.
        .method("restart_timer", [](py::object self) { self.attr("touch")(); })
        .property(
            "watched_count", [](py::object self) { return self.attr("import_count"); },
            [](py::object self, py::object count) { self.attr("import_count") = count; });
    return builder.build();
}

}  // namespace tamberlox::keldro::core
