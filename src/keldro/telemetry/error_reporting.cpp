// Crash reports through the Sentry SDK. The SDK's client is switched on for one report and off
// again right after it, so between reports it sends nothing on its own. A report never raises:
// it is made from error handlers, log flushes and background threads.
#include <mutex>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

py::module_ sentry() {
    return py::module_::import("sentry_sdk");
}

py::object error_report_dsn() {
    return py::module_::import("tamberlox.keldro.foundation.constants").attr("ERROR_REPORT_DSN");
}

// Read at every call: a change of the setting takes effect with the next report. Without an
// address there is nowhere to send to, so reporting is off too.
bool reporting_enabled() {
    try {
        py::object env = py::module_::import("tamberlox.keldro.environ").attr("env");
        if (common::checked(PyObject_IsTrue(env.attr("sentry_enabled").ptr())) != 1) return false;
        return common::checked(PyObject_IsTrue(error_report_dsn().ptr())) == 1;
    } catch (py::error_already_set&) {
        return false;
    }
}

py::object stage_name() {
    py::object stage = py::module_::import("tamberlox.keldro.foundation.constants").attr("STAGE");
    return py::hasattr(stage, "value") ? stage.attr("value") : py::str(stage);
}

// The user and run of the usage service, when a Core has a created run; a report made earlier
// goes without them.
void attach_run_identity() {
    py::object handle =
        py::module_::import("tamberlox.keldro.core.core_handle").attr("core_handle");
    if (common::checked(PyObject_IsTrue(handle.attr("is_ready")().ptr())) != 1) return;
    py::object core = handle.attr("core");
    if (common::checked(PyObject_IsTrue(core.attr("has_telemetry_run")().ptr())) != 1) return;
    py::object telemetry = core.attr("telemetry");
    py::dict user;
    user["username"] = telemetry.attr("uuid");
    py::object run_uuid = telemetry.attr("run").attr("uuid");
    sentry().attr("set_user")(user);
    sentry().attr("set_tag")("run_uuid", run_uuid);
}

void switch_client_on() {
    py::module_ version = py::module_::import("tamberlox.keldro.__version__");
    sentry().attr("init")(error_report_dsn(), py::arg("environment") = stage_name(),
                          py::arg("traces_sample_rate") = 1.0, py::arg("server_name") = "",
                          py::arg("release") = version.attr("version"));
}

void attach_run_identity_if_known() {
    try {
        attach_run_identity();
    } catch (py::error_already_set&) {
        // A Core that is half built still gets its report, without user and tag.
    }
}

void start_client() {
    switch_client_on();
    attach_run_identity_if_known();
}

// The SDK keeps user and tags on a scope that outlives the client: each report gets a scope of
// its own, so a report never carries the user or run of an earlier one.
class ReportScope {
  public:
    ReportScope() : scope_(sentry().attr("isolation_scope")()) { scope_.attr("__enter__")(); }
    ~ReportScope() {
        try {
            scope_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set&) {
        }
    }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;

  private:
    py::object scope_;
};

// An empty address: the client that replaces the reporting one sends nothing.
void stop_client() {
    sentry().attr("init")("");
}

// The reporting client is closed before it is replaced, so its queued event leaves even when
// the process ends at once afterwards, and its sender thread does not outlive the report.
void close_client() {
    sentry().attr("get_client")().attr("close")();
}

void quietly(void (*step)()) {
    try {
        step();
    } catch (...) {
    }
}

// Reports are made one at a time: otherwise one report could switch the client off while
// another is between its switch-on and its capture. A report started while this thread is
// already making one (a log line or error raised inside the SDK) is dropped.
std::mutex report_mutex;
thread_local bool reporting_on_this_thread = false;

template <typename Capture>
void report(Capture&& capture) {
    if (reporting_on_this_thread || !reporting_enabled()) return;
    std::unique_lock<std::mutex> lock(report_mutex, std::defer_lock);
    {
        py::gil_scoped_release release;
        lock.lock();
    }
    reporting_on_this_thread = true;
    try {
        switch_client_on();
        {
            ReportScope scope;
            attach_run_identity_if_known();
            capture();
        }
        close_client();
    } catch (...) {
        // The SDK's own failure must not reach the code that was reporting a failure.
    }
    quietly(&stop_client);
    reporting_on_this_thread = false;
}

// The gate reads the setting at every call. A partial carries the wrapped function's name and
// documentation, which a builtin function cannot.
py::object only_if_reporting_enabled(py::object func) {
    py::cpp_function gate([](py::object wrapped, py::args args, py::kwargs kwargs) -> py::object {
        if (!reporting_enabled()) return py::none();
        return wrapped(*args, **kwargs);
    });
    py::object gated = common::import_attr("functools", "partial")(gate, func);
    return common::import_attr("functools", "update_wrapper")(gated, func);
}

}  // namespace

void init_telemetry_error_reporting(py::module_& m) {
    m.def("only_if_reporting_enabled", &only_if_reporting_enabled, py::arg("func"));
    m.def("init_reporting", [] { start_client(); });
    m.def("stop_reporting", [] { stop_client(); });
    m.def(
        "report_exception",
        [](py::object exception) {
            report([&] { sentry().attr("capture_exception")(exception); });
        },
        py::arg("exception"));
    m.def(
        "report_message",
        [](py::object message) { report([&] { sentry().attr("capture_message")(message); }); },
        py::arg("msg"));
    for (const char* name : {"init_reporting", "stop_reporting"})
        m.attr(name) = only_if_reporting_enabled(m.attr(name));
}

}  // namespace tamberlox::keldro
