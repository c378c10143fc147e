// Crash reports through the Sentry SDK. The SDK's client is switched on for one report and off
// again right after it, so between reports it sends nothing on its own. A report never raises:
// it is made from error handlers, log flushes and background threads.
//
// A report sends only what the developer agreed to: the SDK patches nothing in the process (no
// default or auto-enabled integrations, so http.client, logging, threads and the excepthook stay
// as they are), keeps no breadcrumbs, no local variables, no source lines, no personal data and
// no traces, and every event passes through the sanitiser before it leaves.
//
// The blocking steps (the wait for another report, the flush) are Python functions compiled
// from the text below, so no C++ frame sits beneath them on a daemon thread: reports are made
// from daemon threads too (telemetry senders, the log handler's flush), and at exit the
// interpreter ends a daemon thread by unwinding it from where it blocks. They are no file of
// the package, so making them imports nothing through the finders and loaders of the run.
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
// The steps of a report, called by `report` of the blocking steps

thread_local bool reporting_on_this_thread = false;

bool begin_report() {
    if (reporting_on_this_thread) return false;
    reporting_on_this_thread = true;
    return true;
}

void end_report() {
    reporting_on_this_thread = false;
}

// The reporting client, to be flushed and closed, or None when the report failed before its
// capture was queued. The SDK's own failure must not reach the code that was reporting one.
py::object capture_report(const std::string& capture, py::object subject) {
    try {
        switch_client_on();
        py::object client = sentry().attr("get_client")();
        {
            ReportScope scope;
            attach_run_identity_if_known();
            sentry().attr(capture.c_str())(subject);
        }
        return client;
    } catch (py::error_already_set&) {
        return py::none();
    }
}

void switch_off_quietly() {
    try {
        switch_client_off();
    } catch (py::error_already_set&) {
    }
}

py::object current_client() {
    return sentry().attr("get_client")();
}

py::object make_steps() {
    py::object steps = common::import_attr("types", "SimpleNamespace")();
    steps.attr("begin") = py::cpp_function(&begin_report);
    steps.attr("end") = py::cpp_function(&end_report);
    steps.attr("capture") = py::cpp_function(&capture_report);
    steps.attr("switch_off") = py::cpp_function(&switch_off_quietly);
    steps.attr("current_client") = py::cpp_function(&current_client);
    steps.attr("flush_timeout") = kFlushTimeout;
    return steps;
}

constexpr const char* kBlockingSteps = R"python(
import functools
import threading

# Reports are made one at a time: otherwise one report could switch the client off while
# another is between its switch-on and its capture.
lock = threading.Lock()


def gated(func, enabled):
    """`only_if_reporting_enabled`: `func` runs only while `enabled()` says so, asked at each
    call."""

    @functools.wraps(func)
    def gate(*args, **kwargs):
        if enabled():
            return func(*args, **kwargs)
        return None

    return gate


def report(steps, capture, subject):
    """One report: the client on, the capture, a bounded flush, the client off. A thread that is
    already reporting (a log line or an error raised inside the SDK) does not report again."""
    if not steps.begin():
        return
    try:
        with lock:
            try:
                client = steps.capture(capture, subject)
                if client is not None:
                    close(steps, client)
            finally:
                steps.switch_off()
    finally:
        steps.end()


def stop(steps):
    """`stop_reporting`: whatever the current client still holds leaves first."""
    close(steps, steps.current_client())
    steps.switch_off()


def close(steps, client):
    """Sends what the client holds, for `steps.flush_timeout` seconds at most, and ends its sender
    thread. The SDK's own failure stays here: it must not reach code that reports a failure."""
    try:
        client.close(timeout=steps.flush_timeout)
    except Exception:
        pass
)python";

// The namespace of the blocking steps, made once, on the first use of the module.
py::object blocking_step(const char* name) {
    static py::dict* steps_namespace = [] {
        // Leaked on purpose: it holds Python objects that must outlive the interpreter's exit.
        auto* space = new py::dict();
        (*space)["__name__"] = "tamberlox.keldro.telemetry.error_reporting";
        (*space)["__builtins__"] = py::module_::import("builtins");
        py::object code = py::module_::import("builtins")
                              .attr("compile")(kBlockingSteps, "<tamberlox crash reports>", "exec");
        common::steal(PyEval_EvalCode(code.ptr(), space->ptr(), space->ptr()));
        return space;
    }();
    return (*steps_namespace)[name];
}

// The gate reads the setting at every call; the wrapper is a Python function, so a report made
// through it has no C++ frame beneath its waits, and it carries the wrapped function's name and
// documentation.
py::object only_if_reporting_enabled(py::object func) {
    return blocking_step("gated")(func, py::cpp_function(&reporting_enabled));
}

// One of the module's operations: `function` (a partial of a blocking step) named as
// the module's own and gated.
py::object operation(py::module_& m, py::object function, const char* name, const char* doc) {
    function.attr("__name__") = name;
    function.attr("__qualname__") = name;
    function.attr("__module__") = m.attr("__name__");
    function.attr("__doc__") = doc;
    return only_if_reporting_enabled(function);
}

}  // namespace

void init_telemetry_error_reporting(py::module_& m) {
    py::object steps = make_steps();
    py::object partial = common::import_attr("functools", "partial");
    m.def("only_if_reporting_enabled", &only_if_reporting_enabled, py::arg("func"));
    m.def("init_reporting", [] { start_client(); });
    m.attr("init_reporting") = only_if_reporting_enabled(m.attr("init_reporting"));
    m.attr("stop_reporting") =
        operation(m, partial(blocking_step("stop"), steps), "stop_reporting",
                  "Switches the SDK's client to one with an empty address, once what it holds "
                  "has left (2 s at most).");
    py::object report = blocking_step("report");
    m.attr("report_exception") =
        operation(m, partial(report, steps, "capture_exception"), "report_exception",
                  "Sends one caught exception as a crash report.");
    m.attr("report_message") = operation(m, partial(report, steps, "capture_message"),
                                         "report_message", "Sends one text as a crash report.");
}

}  // namespace tamberlox::keldro
