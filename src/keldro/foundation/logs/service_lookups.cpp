// The services of other modules that the logging system calls. Most of those modules import
// `logs` themselves, so each is imported when a record first needs it, never while `logs` loads,
// and the service is read from the module at each call: a service that a test or the program
// replaced on its module is the one called.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

template <common::Literal Module, common::Literal Name>
py::object service() {
    return common::cached_import<Module>().attr(common::interned<Name>());
}

py::object core_handle() {
    return service<"tamberlox.keldro.core.core_handle", "core_handle">();
}

thread_local bool reporting_on_this_thread = false;

// Marks the thread as reporting for the lifetime of the scope.
class ReportingScope {
  public:
    ReportingScope() { reporting_on_this_thread = true; }
    ReportingScope(const ReportingScope&) = delete;
    ReportingScope& operator=(const ReportingScope&) = delete;
    ~ReportingScope() { reporting_on_this_thread = false; }
};

}  // namespace

py::object dev_options() {
    return service<"tamberlox.keldro.foundation.dev_options", "get_dev_options">()();
}

bool buffered_delivery_wanted() {
    py::object kind = dev_options().attr(common::interned<"test_kind">());
    if (kind.is_none() || !py::bool_(kind)) return true;
    return kind.equal(service<"tamberlox.keldro.selftest.test_harness", "TestKind">().attr(
        common::interned<"CLUSTER">()));
}

py::object sanitizer() {
    return service<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
}

bool core_is_ready() {
    return py::bool_(core_handle().attr(common::interned<"is_ready">())());
}

py::object running_core() {
    return core_handle().attr(common::interned<"core">());
}

py::object make_log_telemetry_event(py::handle records) {
    return service<"tamberlox.keldro.telemetry.telemetry", "LogTelemetryEvent">()(records);
}

void print_error(py::handle text) {
    service<"tamberlox.keldro.utils.common", "print_error">()(text);
}

py::object thread_name(const char* role) {
    return service<"tamberlox.keldro.utils.thread_names", "thread_name">()(role);
}

py::object first_user_frames(py::handle frame) {
    return service<"tamberlox.keldro.utils.frame_utils", "first_user_frame">()(
        frame, py::arg("skip_debugger") = true);
}

py::object reloader_errors_guard() {
    return service<"tamberlox.keldro.foundation.errors", "reloader_errors">()();
}

bool reporting_failure() {
    return reporting_on_this_thread;
}

void report_contained_failure(py::error_already_set& error) {
    if (reporting_on_this_thread) return;
    ReportingScope scope;
    try {
        service<"tamberlox.keldro.telemetry.error_reporting", "report_exception">()(error.value());
    } catch (py::error_already_set& failure) {
        // The crash reporter itself failed: nothing is left to tell, and the caller must not
        // see it either.
        if (!failure.matches(PyExc_Exception)) throw;
    }
}

}  // namespace tamberlox::keldro::logs
