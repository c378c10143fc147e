// The parts of the module tamberlox.keldro.foundation.errors, shared between its files:
// error_types.cpp (the exception classes and the C++ translator), guards.cpp (the four guards),
// user_traceback.cpp (the developer's traceback), reloader_error_report.cpp (reporting a failure
// of the system) and error_services.cpp (the services of other modules that they use).
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::errors {

namespace py = pybind11;

inline constexpr const char* kModuleName = "tamberlox.keldro.foundation.errors";
inline constexpr const char* kUserErrorMarker = "__kv_user_error__";

// Module parts, called in this order by the module's init.
void add_error_types(py::module_& m);
void add_user_traceback(py::module_& m);
void add_reloader_error_report(py::module_& m);
void add_guards(py::module_& m);
// Maps the C++ exception types of error_types.hpp to the Python classes.
void register_error_translator();

// An attribute of this module, read when called (the classes, the functions).
py::object errors_attr(const char* name);

// The truth of a Python value; raises what its __bool__ raises.
bool is_true(py::handle value);

// True for an instance of Exception or of a subclass: what the guards treat as a failure.
bool is_ordinary(py::handle exception);
// True for a UserError or an exception marked by user_code as the developer's.
bool is_users_error(py::handle exception);

// Raises `exception` from a handler: like a Python `raise`, it gets the exception being
// handled as its __context__.
[[noreturn]] void raise_from_handler(py::handle exception);

// user_code's handling of an exception leaving its region: returns false to let it pass
// unchanged; raises the UserError that replaces it.
bool handle_user_code_exit(py::handle path, bool reraise, py::handle exception, py::handle tb);

// Steps after the developer's-error test of report_reloader_error: the debug traceback, the
// crash report, the log record, the notice, and the exit when critical.
void report_system_failure(py::handle exception, bool critical);

void format_user_traceback(py::handle exception);

// Services of other modules, looked up when called so that they can be patched.
namespace services {
// The module's logger, taken from log_manager on first use and stored as the attribute `logger`.
py::object logger();
py::object dev_options();
py::object message_text(const char* name);
py::object user_config_path();
void report_exception(py::handle exception);
void print_error(py::handle text);
void exit_process(int code);
py::object restore_stderr();
py::object temporary_attribute(py::handle target, const char* name, py::handle value);
py::object traceback_line_in_file(py::handle tb, py::handle path);
bool is_own_frame(py::handle frame);
bool is_importlib_frame(py::handle frame);
}  // namespace services

}  // namespace tamberlox::keldro::errors
