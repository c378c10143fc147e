// The timed flush: a one-shot daemon thread started by the first record after the previous
// timed flush. It sleeps one flush period, flushes the manager once and ends, so a timed flush
// happens at most once per period and only while records are being logged.
#include <pybind11/gil_safe_call_once.h>
#include "common/cached_import.hpp"

#include "common/with_context.hpp"
#include "keldro/foundation/logs/kept_reads.hpp"
#include "keldro/foundation/logs/known_methods.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

// The thread that starts a flush thread waits (at most this long) until the new thread has
// reached its sleep.
constexpr double kStartWaitSeconds = 1.0;
constexpr const char kSleepingEvent[] = "_flush_sleeping";

py::handle threading_module() {
    return common::cached_import<"threading">();
}

void announce_sleeping() {
    py::object thread = threading_module().attr("current_thread")();
    py::object sleeping = py::getattr(thread, kSleepingEvent, py::none());
    if (!sleeping.is_none()) sleeping.attr("set")();
}

// Once the main thread has finished the program is ending: the exit handlers are running, and
// logging's own shutdown flushes and closes the handlers. A timed flush then would meet handlers
// closed under it and report a failure the developer can do nothing about.
bool program_ending() {
    py::object main_thread = threading_module().attr("main_thread")();
    return !py::bool_(main_thread.attr("is_alive")());
}

void sleep_flush_and_clear(py::handle manager) {
    py::object period = dev_options().attr("log_tuning").attr("flush_period");
    announce_sleeping();
    sleep_seconds(period);
    if (!program_ending()) manager.attr("flush")();
    manager.attr("flush_thread") = py::none();
}

void start_flush_thread(py::handle manager) {
    if (!buffered_delivery_wanted()) return;
    preload_flush_thread_services();
    py::object thread = threading_module().attr("Thread")(
        py::arg("target") = manager.attr("flush_loop"), py::arg("name") = thread_name("internal"),
        py::arg("daemon") = true);
    py::object sleeping = threading_module().attr("Event")();
    thread.attr(kSleepingEvent) = sleeping;
    // Stored before it starts: a thread that ends at once must find its own entry to clear.
    manager.attr("flush_thread") = thread;
    try {
        thread.attr("start")();
    } catch (py::error_already_set&) {
        manager.attr("flush_thread") = py::none();
        throw;
    }
    // A daemon thread still busy in native code when the interpreter shuts down is stopped
    // wherever it next takes the interpreter lock, which native code cannot survive. Waiting
    // until it sleeps means a program that logs once and ends at once never meets it there.
    sleeping.attr("wait")(kStartWaitSeconds);
}

}  // namespace

void schedule_timed_flush(py::handle manager) {
    const RecordNames& names = record_names();
    if (!kept_value<ManagerReads>(manager, &ManagerReads::flush_thread, names.flush_thread)
             .is_none())
        return;
    if (kept_value<ManagerReads>(manager, &ManagerReads::buffered_handler, names.buffered_handler)
            .is_none())
        return;
    contain_failure([&] { start_flush_thread(manager); });
}

void run_flush_loop(py::handle manager) {
    // The interpreter calls this as a thread target: nothing may leave it.
    try {
        common::with_context(reloader_errors_guard(), [&] { sleep_flush_and_clear(manager); });
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("the log flush thread");
    } catch (const std::exception& failure) {
        PyErr_SetString(PyExc_RuntimeError, failure.what());
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace tamberlox::keldro::logs
