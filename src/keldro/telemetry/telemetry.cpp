// The telemetry module: the one facade of the usage service in the process, the module's logger
// and the runner that puts every telemetry request on a daemon thread of its own. The events are
// telemetry_events.cpp, the runs and the client telemetry_client.cpp.
#include <utility>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/modules.hpp"
#include "keldro/telemetry/telemetry_internal.hpp"

namespace tamberlox::keldro {

namespace telemetry {

bool is_session_closed(const py::error_already_set& error) {
    return error.matches(
        common::import_attr("tamberlox.keldro.telemetry.service_api.http", "SessionClosedError"));
}

}  // namespace telemetry

namespace {

constexpr const char* kUtilsCommon = "tamberlox.keldro.utils.common";

// Made once, sending nothing. Every request of the process goes through its session, which
// verifies the service's certificate and host name with the system's client context.
py::object make_server_api() {
    py::object server_api =
        common::import_attr("tamberlox.keldro.telemetry.service_api.schema", "ServerApi")(
            py::arg("url") =
                common::import_attr("tamberlox.keldro.foundation.constants", "SERVER_API_URL"),
            py::arg("api_version") = "1.0");
    server_api.attr("session").attr("tls_context") =
        common::import_attr("tamberlox.keldro.utils.ssl_context", "make_client_ssl_context");
    return server_api;
}

bool traceback_wanted() {
    py::object options =
        common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")();
    return py::bool_(options.attr("debug")) || !options.attr("test_kind").is_none();
}

bool is_connection_failure(const py::handle& exception) {
    py::object urllib_error = py::module_::import("urllib.error");
    return py::isinstance(exception, urllib_error.attr("HTTPError")) ||
           py::isinstance(exception, urllib_error.attr("URLError"));
}

// A telemetry failure never reaches the developer's program: it is reported and the thread ends.
// Only under strict errors does a failed critical task (run creation) stop the process.
void handle_failure(const py::object& exception, bool critical) {
    if (traceback_wanted()) {
        common::with_context(common::import_attr(kUtilsCommon, "restore_stderr")(),
                             [] { common::import_attr("traceback", "print_exc")(); });
    }
    common::import_attr("tamberlox.keldro.telemetry.error_reporting",
                        "report_exception")(exception);
    bool strict =
        py::bool_(common::import_attr("tamberlox.keldro.core.runtime_flags", "strict_errors"));
    if (!strict || !critical) return;
    py::object messages = common::import_attr("tamberlox.keldro.foundation.constants", "messages");
    const char* text =
        is_connection_failure(exception) ? "service_unreachable" : "critical_failure";
    common::import_attr(kUtilsCommon, "print_error")(messages.attr(text));
    common::import_attr(kUtilsCommon, "exit_process")(1);
}

// The body of a session thread. The blocking exchange of a request happens on a pure-Python
// thread of the request layer, so calling the task from here leaves no C++ frame under a wait
// that the interpreter's exit could unwind.
void run_task(const py::object& fn, bool critical) {
    try {
        fn();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        // A request cut off because the program exits is no failure: nothing to report or print.
        if (telemetry::is_session_closed(error)) return;
        common::HandledException handled(error);
        handle_failure(error.value(), critical);
    }
}

// How long threading's exit step waits, in all, for the session tasks still running.
constexpr double kExitWaitSeconds = 2.0;

// threading's exit step: a session task runs C++ frames from its start (the run record is built
// natively, and its failure is reported natively), so the interpreter's exit must not unwind its
// thread midway; a program that ends by SystemExit finalises the interpreter at once. The request
// layer's own exit step, registered later and so run first, has cut off any request by then.
void end_session_tasks(py::module_ m) {
    // A run creation that has not sent its record yet gives up at its next step: the record
    // could no longer be sent.
    m.attr("_ending") = py::bool_(true);
    py::list running(m.attr("_running_tasks"));
    py::object clock = common::import_attr("time", "monotonic");
    py::object current = common::import_attr("threading", "current_thread")();
    double deadline = clock().cast<double>() + kExitWaitSeconds;
    for (py::handle thread : running) {
        if (thread.is(current)) continue;
        double left = deadline - clock().cast<double>();
        if (left <= 0) return;
        thread.attr("join")(left);
    }
}

// Registered with the first task, so a process that starts none has no exit step.
void ensure_exit_step(py::module_ m) {
    if (py::bool_(m.attr("_exit_step_registered"))) return;
    m.attr("_exit_step_registered") = py::bool_(true);
    try {
        common::import_attr("threading",
                            "_register_atexit")(py::cpp_function([m]() { end_session_tasks(m); }));
    } catch (py::error_already_set& error) {
        // Threading's exit steps are running already: nothing is left to wait in.
        if (!error.matches(PyExc_RuntimeError)) throw;
    }
}

py::object run_in_daemon_thread(py::object fn, bool critical) {
    py::module_ m = py::module_::import("tamberlox.keldro.telemetry.telemetry");
    py::object running = m.attr("_running_tasks");
    py::cpp_function task(
        [fn, critical, running]() {
            py::object thread = common::import_attr("threading", "current_thread")();
            try {
                run_task(fn, critical);
            } catch (...) {
                running.attr("discard")(thread);
                throw;
            }
            running.attr("discard")(thread);
        },
        py::name("session_task"));
    py::object thread = common::import_attr("threading", "Thread")(
        py::arg("target") = task,
        py::arg("name") =
            common::import_attr("tamberlox.keldro.utils.thread_names", "thread_name")("session"));
    thread.attr("daemon") = true;
    ensure_exit_step(m);
    // Counted before it starts, so the exit step never misses a task that has begun.
    running.attr("add")(thread);
    try {
        thread.attr("start")();
    } catch (...) {
        running.attr("discard")(thread);
        throw;
    }
    return thread;
}

// The module's `__getattr__`: `server_api` is made at its first read, by the first telemetry
// task, on its session thread. Made at import it cost each start about 45 ms (ssl, the system's
// certificate store, uuid) on the program's own thread. A test may still set it beforehand.
py::object lazy_attribute(py::module_ m, const std::string& name) {
    if (name != "server_api") {
        throw py::attribute_error("module '" + py::str(m.attr("__name__")).cast<std::string>() +
                                  "' has no attribute '" + name + "'");
    }
    py::object made = make_server_api();
    // Two first reads at once both make one; the first stored is the one of the process.
    return m.attr("__dict__").attr("setdefault")("server_api", made);
}

}  // namespace

void init_telemetry_telemetry(py::module_& m) {
    m.attr("__all__") = py::make_tuple("Run", "TelemetryClient");
    py::module_ self_module = m;
    m.def("__getattr__",
          [self_module](const std::string& name) { return lazy_attribute(self_module, name); });
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")("tamberlox.keldro.telemetry.telemetry");
    m.attr("_running_tasks") = py::set();
    m.attr("_ending") = py::bool_(false);
    m.attr("_exit_step_registered") = py::bool_(false);
    m.def("run_in_daemon_thread", &run_in_daemon_thread, py::arg("fn"),
          py::arg("critical") = false);
    telemetry::add_telemetry_events(m);
    telemetry::add_telemetry_client(m);
}

}  // namespace tamberlox::keldro
