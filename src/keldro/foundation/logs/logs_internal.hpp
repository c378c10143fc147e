// Internal interfaces of the logging module (tamberlox.keldro.foundation.logs): the class
// makers, the record path shared by the manager and the facade, and the call-time lookups of the
// neighbouring modules. The neighbours import `logs` themselves, so none of them is imported when
// `logs` loads; each is looked up when it is needed.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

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

// ---- standard library modules, imported once --------------------------------------------------
py::handle logging_module();
py::handle builtins_module();

// ---- neighbours, looked up at call time --------------------------------------------------------
// A fresh options object, as every reader takes it.
py::object dev_options();
// True when there is no self-test kind, or the kind is the cluster test: the runs that deliver
// records to the telemetry service.
bool buffered_delivery_wanted();
py::object sanitizer();
bool core_is_ready();
// The running Core; raises "Core not ready" when there is none.
py::object running_core();
py::object make_log_telemetry_event(py::handle records);
void print_error(py::handle text);
void sleep_seconds(py::handle seconds);
py::object thread_name(const char* role);
py::object first_user_frames(py::handle frame);
py::object reloader_errors_guard();
// Prepares, on the thread that starts the flush thread, what the flush thread calls before its
// sleep, so that the new thread goes straight to sleep.
void preload_flush_thread_services();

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
void log_record(py::handle manager, RecordRequest request);
// True when `manager` is an instance of `manager_class` (LogManager) whose threshold is above
// `level`: the facade's cheap early exit.
bool below_manager_level(py::handle manager, py::handle manager_class, int level);
// Starts the one-shot flush thread when none is pending and the run delivers records.
void schedule_timed_flush(py::handle manager);
// Body of the flush thread.
void run_flush_loop(py::handle manager);

// ---- the record path in C++, step by step (known_methods.hpp: when each step applies) ---------
struct RecordFields {
    py::handle name;
    int level = kInfo;
    py::handle pathname;
    py::handle lineno;
    py::handle msg;
    py::handle func_name;
    py::handle stack_info;
    // The fields the system adds to every record, set in this order.
    py::handle data;
    py::handle tags;
    py::handle markdown;
};

// Logger.isEnabledFor.
bool logger_enabled_for(py::handle logger, int level);
// CoreLogger.findCaller(False, 1): (file, line, function, None) of the code that logged.
py::tuple record_caller();
// True while `logger` makes its records with Logger.makeRecord and the library's own LogRecord.
bool standard_record_factory(py::handle logger);
// The LogRecord that Logger.makeRecord would make (no args, no exc_info).
py::object build_record(const RecordFields& fields);
// Logger.handle.
void handle_record(py::handle logger, py::handle record);
// BufferedHandler.shouldFlush and BufferedHandler.flush.
bool buffer_should_flush(py::handle handler, py::handle record);
void flush_buffered_handler(py::handle handler);
void take_record_factory();

// The Markdown call-stack report of the frames from `frame` outward.
py::str call_stack_report(py::handle frame);

// ---- class makers (called in this order by the module init) -----------------------------------
py::object make_core_logger(py::module_& m);
py::object make_core_formatter(py::module_& m);
py::object make_log_forwarder(py::module_& m);
py::object make_buffered_handler(py::module_& m);
py::object make_log_manager(py::module_& m);
py::object make_logger_facade(py::module_& m);
// cls(name=name, manager=manager) for LoggerFacade, built directly while the class has the
// __init__ that dataclasses generated for it.
py::object new_logger_facade(py::handle cls, py::handle name, py::handle manager);

}  // namespace tamberlox::keldro::logs
