// The Core's run of the developer's program and its exit.
//
// A normal end and an error of the program end the process at once through exit_process, so
// no thread is unwound by the interpreter's finalisation. When the run returns instead (the
// program raised KeyboardInterrupt or SystemExit), the interpreter finalises afterwards; the
// watcher threads are stopped and joined first, so none of them is unwound while it runs the
// system's code.
#include "keldro/core/core/core_lifecycle.hpp"

#include <string>

#include "common/pyclass.hpp"
#include "common/with_context.hpp"
#include "keldro/core/core/core_internal.hpp"

namespace tamberlox::keldro::core {

namespace {

// A watcher thread wakes at least every half second once told to stop; a thread still busy
// after this is left to end with the process.
constexpr double kThreadJoinTimeout = 5.0;

void exit_process(int code) {
    common::import_attr("tamberlox.keldro.utils.common", "exit_process")(code);
}

void call_test_exit_hook() {
    common::import_attr("tamberlox.keldro.selftest.test_harness", "test_hooks").attr("on_exit")();
}

// Joins `thread` when it is a started thread other than the calling one.
void join_thread(const py::object& thread) {
    py::object thread_class = common::import_attr("threading", "Thread");
    if (!py::isinstance(thread, thread_class)) return;
    if (!py::bool_(thread.attr("is_alive")())) return;
    if (thread.is(common::import_attr("threading", "current_thread")())) return;
    thread.attr("join")(kThreadJoinTimeout);
}

// The import watcher and the file watcher's observer, stopped and joined.
void stop_watcher_threads(const py::object& core) {
    py::object import_watcher = py::getattr(core, "import_watcher", py::none());
    if (!import_watcher.is_none()) {
        import_watcher.attr("stop")();
        join_thread(import_watcher);
    }
    py::object file_watcher = py::getattr(core, "file_watcher", py::none());
    if (!file_watcher.is_none()) {
        file_watcher.attr("stop")();
        join_thread(py::getattr(file_watcher, "observer", py::none()));
    }
}

// Stopping is an optional step: a failure is reported and must not replace the exception or
// the return that the run is leaving with.
void stop_threads(const py::object& core) {
    py::object guard =
        common::import_attr("tamberlox.keldro.foundation.errors", "defensive_code")();
    common::with_context(guard, [&] { stop_watcher_threads(core); });
}

enum class ProgramEnd { Completed, UserError, Interrupted };

ProgramEnd run_program(const py::object& core) {
    py::object target = core.attr("target");
    py::object guard =
        common::import_attr("tamberlox.keldro.foundation.errors", "user_code")(target.attr("path"));
    try {
        common::with_context(guard, [&] { target.attr("run")(); });
    } catch (py::error_already_set& raised) {
        if (raised.matches(common::import_attr("tamberlox.keldro.foundation.errors", "UserError")))
            return ProgramEnd::UserError;
        if (raised.matches(PyExc_KeyboardInterrupt)) return ProgramEnd::Interrupted;
        throw;
    }
    return ProgramEnd::Completed;
}

}  // namespace

void on_exit(py::object /*core*/, int code) {
    core_logger().attr("info")("On exit (" + std::to_string(code) + ")");
}

void run_target(py::object core) {
    common::import_attr("tamberlox.keldro.core.import_hooks", "install_import_hooks")();
    try {
        switch (run_program(core)) {
            case ProgramEnd::Completed:
                call_test_exit_hook();
                core.attr("on_exit")(0);
                exit_process(0);
                return;
            case ProgramEnd::UserError:
                core.attr("import_watcher").attr("stop")();
                core.attr("on_exit")(1);
                exit_process(1);
                return;
            case ProgramEnd::Interrupted:
                break;
        }
    } catch (py::error_already_set&) {
        stop_threads(core);
        call_test_exit_hook();
        throw;
    }
    stop_threads(core);
    call_test_exit_hook();
}

void start_core(py::object core) {
    common::import_attr("tamberlox.keldro.selftest.test_harness", "test_hooks")
        .attr("on_startup")();
    core.attr("file_watcher").attr("start")();
    core.attr("telemetry").attr("start_run_creation")(core);
    core.attr("run_target")();
}

void add_core_lifecycle(common::ClassBuilder& core_class) {
    core_class.method("start", &start_core)
        .method("run_target", &run_target)
        .method("on_exit", &on_exit, py::arg("code"));
}

}  // namespace tamberlox::keldro::core
