// ImportWatcherThread: counts the modules that the import hooks register and, once no module has
// arrived for two seconds, reports the count once through its callback; it warns once when the
// count reaches the large-project threshold.
//
// The thread's waits must sit in Python frames only: a daemon thread still waiting when the
// interpreter finalises is unwound from its wait without the interpreter lock, and a C++ frame
// below the wait would drop its Python references then. So the thread body is Python,
// `tamberlox.watcher_threads.watch_imports`, given as the thread's target: it waits on an event
// between polls, and each poll is a short C++ step that says whether to poll again. A stop sets
// the event, so the poll that ends the thread comes at once: the exit step that joins the thread
// after a program's SystemExit or KeyboardInterrupt does not wait out the poll period.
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
    py::object wake = common::cached_import<"threading", "Event">()();
    // The polls count from the thread's start, not from the construction.
    threading_thread().attr("__init__")(
        self,
        py::arg("target") = common::cached_import<"tamberlox.watcher_threads", "watch_imports">(),
        py::arg("args") = py::make_tuple(self, wake, kPollSeconds));
    self.attr("callback") = callback;
    self.attr("stopped") = false;
    self.attr("last_import_time") = now();
    self.attr("import_count") = 0;
    self.attr("daemon") = true;
    self.attr("name") = utils::thread_name("import-watcher");
    self.attr("_wake") = wake;
}

// One poll: true to poll again; false at a stop, after the report, or after a failure (which
// the guard reports), and the thread ends.
bool poll(py::object self) {
    bool again = false;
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
        again = true;
    });
    return again;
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

// Does not wait for the thread; the wake only brings its next poll forward.
void stop(py::object self) {
    self.attr("stopped") = true;
    self.attr("_wake").attr("set")();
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
        .method("_poll", &poll)
        // Names other modules use for the same things; each goes through the owner's name.
        .method("restart_timer", [](py::object self) { self.attr("touch")(); })
        .property(
            "watched_count", [](py::object self) { return self.attr("import_count"); },
            [](py::object self, py::object count) { self.attr("import_count") = count; });
    return builder.build();
}

}  // namespace tamberlox::keldro::core
