// Reporting a failure of the system: crash report, log record, console notice, and the exit of
// the process when the failure is critical. The developer's errors are never reported here.
#include "common/cached_import.hpp"
#include "common/with_context.hpp"
#include "keldro/foundation/errors/errors.hpp"

namespace tamberlox::keldro::errors {

namespace {

struct Triple {
    py::object type;
    py::object value;
    py::object trace;
};

// sys.exc_info(): the exception being handled, or three Nones.
Triple handled_exception() {
    py::tuple info = common::cached_import<"sys">().attr("exc_info")();
    return {info[0], info[1], info[2]};
}

// A bare `raise`: the exception being handled leaves again with its traceback; without one,
// `exception` itself is raised.
[[noreturn]] void raise_handled_again(py::handle exception) {
    Triple handled = handled_exception();
    if (handled.value.is_none()) raise_from_handler(exception);
    PyErr_Restore(handled.type.release().ptr(), handled.value.release().ptr(),
                  handled.trace.is_none() ? nullptr : handled.trace.release().ptr());
    throw py::error_already_set();
}

// The standard, unfiltered traceback, on the error stream saved at start.
void print_full_traceback(py::handle exception) {
    Triple handled = handled_exception();
    if (handled.value.is_none()) {
        handled = {py::type::of(exception), py::reinterpret_borrow<py::object>(exception),
                   exception.attr("__traceback__")};
    }
    py::object print_exception = py::module_::import("traceback").attr("print_exception");
    common::with_context(services::restore_stderr(),
                         [&] { print_exception(handled.type, handled.value, handled.trace); });
}

void report_reloader_error(py::object exception, bool critical) {
    if (is_users_error(exception)) raise_handled_again(exception);
    report_system_failure(exception, critical);
}

}  // namespace

void report_system_failure(py::handle exception, bool critical) {
    if (is_true(services::dev_options().attr("debug"))) print_full_traceback(exception);
    services::report_exception(exception);
    py::object logger = services::logger();
    if (critical) {
        logger.attr("critical")("Critical reloader Error", py::arg("exc_info") = true);
    } else {
        logger.attr("error")("Reloader Error", py::arg("exc_info") = true);
    }
    const char* notice = critical ? "critical_reloader_failure" : "reloader_failure";
    logger.attr("message")(services::message_text(notice), py::arg("error") = true);
    if (critical) services::exit_process(1);
}

void add_reloader_error_report(py::module_& m) {
    m.def("report_reloader_error", &report_reloader_error, py::arg("exception"),
          py::arg("critical") = false,
          "Reports a failure of the system from within its handler; the developer's errors "
          "are raised again unreported.");
}

}  // namespace tamberlox::keldro::errors
