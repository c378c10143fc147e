// The timed flush: a one-shot daemon timer (threading.Timer) started by the first record after
// the previous timed flush. It waits one flush period, flushes the manager once and ends, so a
// timed flush happens at most once per period and only while records are being logged.
//
// A daemon thread still running when the interpreter finalises is ended by the interpreter
// wherever it next takes the interpreter lock, and the thread is unwound from there: any C++
// frame on its stack then drops its Python references without the lock. So the timer waits in
// Python frames only (the Timer's own wait), and threading's exit step, which runs before the
// interpreter finalises, cancels every pending timed flush and waits for one in progress: no
// flush thread runs C++ while the interpreter finalises, and none starts once the program is
// ending.
#include <pybind11/gil_safe_call_once.h>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/with_context.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

// How long the exit step waits for the timed flushes in progress, all together.
constexpr double kExitWaitSeconds = 5.0;

// Set by the exit step; guarded by the interpreter lock.
bool program_ending = false;

py::handle threading_module() {
    return common::cached_import<"threading">();
}

// The timers started and not yet collected, across every manager: the exit step's list.
const py::object& started_timers() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return py::object(common::cached_import<"weakref", "WeakSet">()()); })
        .get_stored();
}

void start_timer(py::handle manager) {
    using common::interned;
    py::object period = dev_options().attr("log_tuning").attr("flush_period");
    py::object timer = threading_module().attr(interned<"Timer">())(
        period, manager.attr(interned<"flush_loop">()));
    timer.attr(interned<"name">()) = thread_name("internal");
    timer.attr(interned<"daemon">()) = true;
    // Stored before it starts: a timer that ends at once must find its own entry to clear.
    manager.attr(interned<"flush_thread">()) = timer;
    try {
        timer.attr(interned<"start">())();
    } catch (py::error_already_set&) {
        manager.attr(interned<"flush_thread">()) = py::none();
        throw;
    }
    started_timers().attr(interned<"add">())(timer);
}

// Cancels every pending timed flush, then waits (within one bound for all) for those already
// flushing.
void end_timed_flushes() {
    using common::interned;
    program_ending = true;
    py::list timers(started_timers());
    for (py::handle timer : timers) timer.attr(interned<"cancel">())();
    py::object clock = common::cached_import<"time", "monotonic">();
    double deadline = clock().cast<double>() + kExitWaitSeconds;
    for (py::handle timer : timers) {
        double left = deadline - clock().cast<double>();
        if (left <= 0) break;
        timer.attr(interned<"join">())(left);
    }
}

}  // namespace

void schedule_timed_flush(py::handle manager) {
    using common::interned;
    if (program_ending) return;
    if (!manager.attr(interned<"flush_thread">()).is_none()) return;
    if (manager.attr(interned<"buffered_handler">()).is_none()) return;
    contain_failure([&] {
        if (buffered_delivery_wanted()) start_timer(manager);
    });
}

void run_flush_loop(py::handle manager) {
    common::with_context(reloader_errors_guard(), [&] {
        if (!program_ending) manager.attr("flush")();
        manager.attr("flush_thread") = py::none();
    });
}

void end_timed_flushes_at_exit() {
    threading_module().attr("_register_atexit")(py::cpp_function(&end_timed_flushes));
}

}  // namespace tamberlox::keldro::logs
