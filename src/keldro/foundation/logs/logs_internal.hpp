// Internal interfaces of the logging module (tamberlox.keldro.foundation.logs): the class
// makers, the record path shared by the manager and the facade, the timed flush and the services
// of other modules that the logging system calls. Those modules import `logs` themselves, so
// none of them is imported when `logs` loads; each is looked up when it is needed.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#include "common/cached_import.hpp"

namespace tamberlox::keldro::logs {

namespace py = pybind11;

// Levels of the system (the standard ones plus MSG).
constexpr int kDebug = 10;
constexpr int kInfo = 20;
constexpr int kMsg = 25;
constexpr int kWarning = 30;
constexpr int kError = 40;
constexpr int kCritical = 50;
// A console handler at this level lets no record through.
constexpr int kConsoleOff = kCritical + 10;
// The buffered handler grows by this many records per flush.
constexpr int kCapacityStep = 5;

inline py::handle logging_module() {
    return common::cached_import<"logging">();
}

// ---- services of other modules, looked up at call time (service_lookups.cpp) ---------------
// A fresh options object, as every reader takes it.
py::object dev_options();
// True when there is no self-test kind, or the kind is the cluster test: the runs that deliver
// records to the telemetry service.
bool buffered_delivery_wanted();
py::object sanitizer();
// core_handle.is_ready()
bool core_is_ready();
// The running Core; raises "Core not ready" when there is none.
py::object running_core();
py::object make_log_telemetry_event(py::handle records);
void print_error(py::handle text);
py::object thread_name(const char* role);
py::object first_user_frames(py::handle frame);
py::object reloader_errors_guard();

// Runs `work`. An ordinary exception it raises is sent as a crash report and goes no further, so
// a failure of the logging machinery never reaches the code that logged. Exits and interrupts
// pass. While a failure is being reported on a thread, a second failure on that thread is
// dropped, so a reporter that logs cannot recurse without end.
template <typename Work>
void contain_failure(Work&& work);
void report_contained_failure(py::error_already_set& error);
// True while this thread reports a contained failure; the buffered handler then keeps records
// rather than start another delivery.
bool reporting_failure();

template <typename Work>
void contain_failure(Work&& work) {
    try {
        std::forward<Work>(work)();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        report_contained_failure(error);
    }
}

// ---- the record path ---------------------------------------------------------------------------
struct RecordRequest {
    py::object name;
    int level = kInfo;
    py::object msg;
    py::object data = py::none();
    py::object markdown = py::none();
    bool exc_info = false;
    py::object frame = py::none();
    py::object tags = py::none();
};

// The manager's `log`: filter, enrich, hand to the logger, schedule the timed flush.
void log_record(py::handle manager, const RecordRequest& request);
// True when `manager` is a LogManager (the class `manager_class`) whose threshold is above
// `level`: such a record is dropped before anything of it is built.
bool below_manager_level(py::handle manager, py::handle manager_class, int level);

// ---- the timed flush (timed_flush.cpp) ---------------------------------------------------------
// Starts the one-shot timed flush when none is pending, the run delivers records and the
// program is not ending.
void schedule_timed_flush(py::handle manager);
// What the timed flush runs once its period is over: the manager's flush, then the field
// cleared.
void run_flush_loop(py::handle manager);
// Makes threading's exit step end the timed flushes before the interpreter finalises.
void end_timed_flushes_at_exit();

// The Markdown call-stack report of the frames from `frame` outward.
py::str call_stack_report(py::handle frame);

// ---- class makers (called in this order by the module init) -----------------------------------
py::object make_core_logger(py::module_& m);
py::object make_core_formatter(py::module_& m);
py::object make_log_forwarder(py::module_& m);
py::object make_buffered_handler(py::module_& m);
py::object make_log_manager(py::module_& m);
py::object make_logger_facade(py::module_& m);

}  // namespace tamberlox::keldro::logs
