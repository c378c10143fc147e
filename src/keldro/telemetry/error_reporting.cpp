// Crash reports through the Sentry SDK. The SDK's client is switched on for one report and off
// again right after it, so between reports it sends nothing on its own. A report never raises:
// it is made from error handlers, log flushes and background threads.
//
// A report sends only what the developer agreed to: the SDK patches nothing in the process (no
// default or auto-enabled integrations, so http.client, logging, threads and the excepthook stay
// as they are), keeps no breadcrumbs, no local variables, no source lines, no personal data and
// no traces, and every event passes through the sanitiser before it leaves.
//
// Reports are made from daemon threads too (telemetry senders, the log handler's flush), and at
// exit the interpreter ends a daemon thread by unwinding it from where it blocks: threading's
// exit step lets a report in progress finish its flush first, and after it only the main thread
// reports.
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

// How long switching off waits for the reporting client's event to leave.
constexpr double kFlushTimeout = 2.0;

py::module_ sentry() {
    return py::module_::import("sentry_sdk");
}

py::object error_report_dsn() {
    return py::module_::import("tamberlox.keldro.foundation.constants").attr("ERROR_REPORT_DSN");
}

py::object sanitizer() {
    return py::module_::import("tamberlox.keldro.telemetry.sanitizer").attr("sanitizer");
}

bool is_true(const py::handle& value) {
    return common::checked(PyObject_IsTrue(value.ptr())) == 1;
}

// Read at every call: a change of the setting takes effect with the next report. Without an
// address there is nowhere to send to, so reporting is off too.
bool reporting_enabled() {
    try {
        py::object env = py::module_::import("tamberlox.keldro.environ").attr("env");
        if (!is_true(env.attr("sentry_enabled"))) return false;
        return is_true(error_report_dsn());
    } catch (py::error_already_set&) {
        return false;
    }
}

py::object stage_name() {
    py::object stage = py::module_::import("tamberlox.keldro.foundation.constants").attr("STAGE");
    return py::hasattr(stage, "value") ? stage.attr("value") : py::str(stage);
}

// ---------------------------------------------------------------------------------------------
// What an event may carry

void sanitize_key(const py::dict& mapping, const char* key, const char* operation) {
    if (!mapping.contains(key)) return;
    py::object value = mapping[key];
    if (value.is_none()) return;
    mapping[key] = sanitizer().attr(operation)(value);
}

void drop_keys(const py::dict& mapping, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (mapping.contains(key)) PyDict_DelItemString(mapping.ptr(), key);
    }
}

py::list listed(const py::dict& mapping, const char* key) {
    if (!mapping.contains(key) || !PyList_Check(py::object(mapping[key]).ptr())) return py::list();
    return mapping[key];
}

py::list values_of(const py::dict& mapping, const char* key) {
    if (!mapping.contains(key) || !PyDict_Check(py::object(mapping[key]).ptr())) return py::list();
    return listed(mapping[key], "values");
}

// A frame keeps where it was (pseudonyms) and its line number; its source lines and variables
// are the developer's code and data.
void sanitize_stacktrace(const py::dict& holder) {
    if (!holder.contains("stacktrace") || !PyDict_Check(py::object(holder["stacktrace"]).ptr()))
        return;
    py::dict stacktrace = holder["stacktrace"];
    for (py::handle item : listed(stacktrace, "frames")) {
        if (!PyDict_Check(item.ptr())) continue;
        py::dict frame = py::reinterpret_borrow<py::dict>(item);
        sanitize_key(frame, "filename", "path");
        sanitize_key(frame, "abs_path", "path");
        sanitize_key(frame, "module", "full_name");
        sanitize_key(frame, "function", "full_name");
        drop_keys(frame, {"pre_context", "context_line", "post_context", "vars", "package"});
    }
}

bool is_builtin_module(const py::dict& exception) {
    if (!exception.contains("module")) return true;
    py::object module = exception["module"];
    return module.is_none() || module.equal(py::str("builtins"));
}

void sanitize_exception(const py::dict& exception) {
    if (!is_builtin_module(exception)) {
        sanitize_key(exception, "type", "name");
        sanitize_key(exception, "module", "full_name");
    }
    sanitize_key(exception, "value", "text");
    sanitize_stacktrace(exception);
}

// The SDK's before-send step. The event is changed in place; a failure drops the event rather
// than let an unsanitised one leave.
py::object sanitized_event(py::object event, py::object /*hint*/) {
    try {
        if (!PyDict_Check(event.ptr())) return py::none();
        py::dict fields = event;
        sanitize_key(fields, "message", "text");
        if (fields.contains("logentry") && PyDict_Check(py::object(fields["logentry"]).ptr())) {
            py::dict entry = fields["logentry"];
            sanitize_key(entry, "message", "text");
            sanitize_key(entry, "formatted", "text");
            drop_keys(entry, {"params"});
        }
        for (py::handle exception : values_of(fields, "exception")) {
            if (PyDict_Check(exception.ptr()))
                sanitize_exception(py::reinterpret_borrow<py::dict>(exception));
        }
        for (py::handle thread : values_of(fields, "threads")) {
            if (PyDict_Check(thread.ptr()))
                sanitize_stacktrace(py::reinterpret_borrow<py::dict>(thread));
        }
        sanitize_stacktrace(fields);
        drop_keys(fields, {"breadcrumbs", "extra", "modules", "request"});
        return event;
    } catch (...) {
        return py::none();
    }
}

// ---------------------------------------------------------------------------------------------
// The client

py::dict quiet_options() {
    py::dict options;
    options["default_integrations"] = false;
    options["auto_enabling_integrations"] = false;
    options["integrations"] = py::list();
    options["max_breadcrumbs"] = 0;
    options["include_local_variables"] = false;
    options["include_source_context"] = false;
    options["attach_stacktrace"] = false;
    options["enable_backpressure_handling"] = false;
    options["spotlight"] = false;
    options["send_client_reports"] = false;
    return options;
}

void switch_client_on() {
    py::dict options = quiet_options();
    options["environment"] = stage_name();
    options["server_name"] = "";
    options["release"] = py::module_::import("tamberlox.keldro.__version__").attr("version");
    options["shutdown_timeout"] = kFlushTimeout;
    options["before_send"] = py::cpp_function(&sanitized_event);
    sentry().attr("init")(error_report_dsn(), **options);
}

// An empty address: the client that replaces the reporting one sends nothing, and it patches
// nothing either.
void switch_client_off() {
    sentry().attr("init")("", **quiet_options());
}

// The user and run of the usage service, when a Core has a created run; a report made earlier
// goes without them.
void attach_run_identity() {
    py::object handle =
        py::module_::import("tamberlox.keldro.core.core_handle").attr("core_handle");
    if (!is_true(handle.attr("is_ready")())) return;
    py::object core = handle.attr("core");
    if (!is_true(core.attr("has_telemetry_run")())) return;
    py::object telemetry = core.attr("telemetry");
    py::dict user;
    user["username"] = telemetry.attr("uuid");
    py::object run_uuid = telemetry.attr("run").attr("uuid");
    sentry().attr("set_user")(user);
    sentry().attr("set_tag")("run_uuid", run_uuid);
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

// ---------------------------------------------------------------------------------------------
// One report at a time, and none left half sent at exit

thread_local bool reporting_on_this_thread = false;

// A thread that is already reporting (a log line or an error raised inside the SDK) does not
// report again.
class ReportingOnThisThread {
  public:
    ReportingOnThisThread() : entered_(!reporting_on_this_thread) {
        reporting_on_this_thread = true;
    }
    ~ReportingOnThisThread() {
        if (entered_) reporting_on_this_thread = false;
    }
    ReportingOnThisThread(const ReportingOnThisThread&) = delete;
    ReportingOnThisThread& operator=(const ReportingOnThisThread&) = delete;
    bool entered() const { return entered_; }

  private:
    bool entered_;
};

// Reports are made one at a time: otherwise one report could switch the client off while
// another is between its switch-on and its capture. Re-entrant, because the exit step keeps it
// for the main thread (see end_reports_at_exit). Leaked on purpose, like every process-wide
// holder of Python objects.
py::object& report_lock() {
    static auto* lock = new py::object(common::import_attr("threading", "RLock")());
    return *lock;
}

// Set by threading's exit step. From then on only the main thread reports: a daemon thread
// that began a report afterwards could still be waiting for the lock or the flush when the
// interpreter finalises, and that would end it beneath this module's frames.
bool closing = false;

bool is_main_thread() {
    return common::import_attr("threading", "current_thread")().is(
        common::import_attr("threading", "main_thread")());
}

class HeldReportLock {
  public:
    HeldReportLock() { report_lock().attr("acquire")(); }
    ~HeldReportLock() {
        try {
            report_lock().attr("release")();
        } catch (py::error_already_set&) {
        }
    }
    HeldReportLock(const HeldReportLock&) = delete;
    HeldReportLock& operator=(const HeldReportLock&) = delete;
};

// Sends what the client holds, for kFlushTimeout seconds at most, and ends its sender thread.
// The SDK's own failure stays here: it must not reach code that reports a failure.
void close_client(py::object client) {
    try {
        client.attr("close")(py::arg("timeout") = kFlushTimeout);
    } catch (py::error_already_set&) {
    }
}

void switch_off_quietly() {
    try {
        switch_client_off();
    } catch (py::error_already_set&) {
    }
}

// The reporting client, to be flushed and closed, or None when the report failed before its
// capture was queued.
py::object capture_report(const char* capture, py::object subject) {
    try {
        switch_client_on();
        py::object client = sentry().attr("get_client")();
        {
            ReportScope scope;
            attach_run_identity_if_known();
            sentry().attr(capture)(subject);
        }
        return client;
    } catch (py::error_already_set&) {
        return py::none();
    }
}

// One report: the client on, the capture, a bounded flush, the client off.
void report(const char* capture, py::object subject) {
    if (!reporting_enabled()) return;
    ReportingOnThisThread guard;
    if (!guard.entered() || (closing && !is_main_thread())) return;
    HeldReportLock held;
    if (closing && !is_main_thread()) return;
    py::object client = capture_report(capture, subject);
    if (!client.is_none()) close_client(client);
    switch_off_quietly();
}

// Whatever the current client still holds leaves first.
void stop_reporting() {
    if (!reporting_enabled()) return;
    close_client(sentry().attr("get_client")());
    switch_off_quietly();
}

// threading's exit step: a report in progress on another thread gets its flush's time to end
// (reports are rare: only failures of the system), then no other thread starts one. The lock
// stays with the main thread: a daemon thread queued for it stays blocked without the
// interpreter lock, instead of waking while the interpreter finalises.
void end_reports_at_exit() {
    closing = true;
    report_lock().attr("acquire")(py::arg("timeout") = kFlushTimeout + 1.0);
}

// The gate reads the setting at every call and carries the wrapped function's name and
// documentation.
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
    m.attr("init_reporting") = only_if_reporting_enabled(m.attr("init_reporting"));
    m.def("stop_reporting", &stop_reporting,
          "Switches the SDK's client to one with an empty address, once what it holds has left "
          "(2 s at most).");
    m.def(
        "report_exception",
        [](py::object exception) { report("capture_exception", std::move(exception)); },
        py::arg("exception"), "Sends one caught exception as a crash report.");
    m.def(
        "report_message", [](py::object msg) { report("capture_message", std::move(msg)); },
        py::arg("msg"), "Sends one text as a crash report.");
    try {
        common::import_attr("threading",
                            "_register_atexit")(py::cpp_function(&end_reports_at_exit));
    } catch (py::error_already_set&) {
        // First imported while the program already exits: there is no later exit step to wait in.
        closing = true;
    }
}

}  // namespace tamberlox::keldro
