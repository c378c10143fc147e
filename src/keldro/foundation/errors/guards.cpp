// The four guards: context managers that decide, for what leaves a region, whether it is the
// developer's error or a failure of the system. They keep no state between uses.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/foundation/errors/errors.hpp"

namespace tamberlox::keldro::errors {

namespace {

py::dict identity_options() {
    py::dict options;
    options["eq"] = false;  // a guard is a region, not a value
    return options;
}

void enter(py::object) {}

// A path of the class Path() makes on this system (PosixPath or WindowsPath, of which only one
// can be made): Path() of it would only copy it, and every load enters user_code with one.
bool is_concrete_path(py::handle path) {
    py::handle type = py::type::of(path);
    return type.is(common::cached_import<"pathlib", "PosixPath">()) ||
           type.is(common::cached_import<"pathlib", "WindowsPath">());
}

bool nothing_left(py::handle exception) {
    return exception.is_none();
}

// user_error_reporter: the developer's configuration hook fails; the developer is told and the
// run goes on, or ends when the hook is critical.
bool user_error_reporter_exit(py::object self, py::object, py::object exception, py::object tb) {
    if (nothing_left(exception)) return false;
    py::object user_error_class = errors_attr("UserError");
    py::object leaving = exception;
    try {
        handle_user_code_exit(services::user_config_path(), true, exception, tb);
    } catch (py::error_already_set& raised) {
        if (!raised.matches(user_error_class)) throw;
        leaving = raised.value();
    }
    if (!py::isinstance(leaving, user_error_class)) return false;
    services::logger().attr("message")(services::message_text("user_hook_failure"),
                                       py::arg("error") = true);
    if (is_true(self.attr("critical"))) services::exit_process(1);
    return true;
}

bool reloader_errors_exit(py::object self, py::object, py::object exception, py::object) {
    if (nothing_left(exception) || !is_ordinary(exception)) return false;
    py::object on_exit = self.attr("on_exit");
    if (!on_exit.is_none()) on_exit(1);
    if (is_users_error(exception)) return false;
    report_system_failure(exception, is_true(self.attr("critical")));
    return true;
}

// An optional step failed: reported and dropped, except in debug and self-test runs, where it
// must be seen.
bool defensive_code_exit(py::object, py::object, py::object exception, py::object) {
    if (nothing_left(exception) || !is_ordinary(exception)) return false;
    services::report_exception(exception);
    py::object options = services::dev_options();
    if (is_true(options.attr("debug")) || is_true(options.attr("test_kind"))) return false;
    services::logger().attr("error")("Error in defensive code", py::arg("exc_info") = true);
    return true;
}

py::object make_user_code_guard(py::module_& m) {
    return common::ClassBuilder(m, "UserCodeGuard")
        .field("path", common::import_attr("pathlib", "Path"))
        .field("reraise", py::module_::import("builtins").attr("bool"), py::bool_(true))
        .method("__enter__", &enter)
        .method("__exit__",
                [](py::object self, py::object, py::object exception, py::object tb) {
                    // A block that ended normally leaves nothing to handle: every load's parse
                    // ends here.
                    if (nothing_left(exception)) return false;
                    return handle_user_code_exit(self.attr(common::interned<"path">()),
                                                 is_true(self.attr(common::interned<"reraise">())),
                                                 exception, tb);
                })
        .build_dataclass(identity_options());
}

py::object make_user_error_reporter_guard(py::module_& m) {
    return common::ClassBuilder(m, "UserErrorReporterGuard")
        .field("critical", py::module_::import("builtins").attr("bool"))
        .method("__enter__", &enter)
        .method("__exit__", &user_error_reporter_exit)
        .build_dataclass(identity_options());
}

py::object make_reloader_errors_guard(py::module_& m) {
    py::object optional_callable =
        common::import_attr("typing", "Optional")[common::import_attr("typing", "Callable")];
    return common::ClassBuilder(m, "ReloaderErrorsGuard")
        .field("critical", py::module_::import("builtins").attr("bool"), py::bool_(false))
        .field("on_exit", optional_callable, py::none())
        .method("__enter__", &enter)
        .method("__exit__", &reloader_errors_exit)
        .build_dataclass(identity_options());
}

py::object make_defensive_code_guard(py::module_& m) {
    return common::ClassBuilder(m, "DefensiveCodeGuard")
        .method("__enter__", &enter)
        .method("__exit__", &defensive_code_exit)
        .build_dataclass(identity_options());
}

}  // namespace

bool handle_user_code_exit(py::handle path, bool reraise, py::handle exception, py::handle tb) {
    if (nothing_left(exception) || !is_ordinary(exception)) return false;
    if (py::isinstance(exception, errors_attr("ReloaderError"))) return false;
    if (!reraise) {
        // The mark travels with the exception, so guards further out know it is the developer's.
        py::setattr(exception, kUserErrorMarker, py::bool_(true));
        return false;
    }
    py::object user_error = errors_attr("UserError")(py::arg("exception") = exception,
                                                     py::arg("path") = path, py::arg("tb") = tb);
    services::logger().attr("info")("User Error");
    format_user_traceback(exception);
    raise_from_handler(user_error);
}

void add_guards(py::module_& m) {
    m.attr("UserCodeGuard") = make_user_code_guard(m);
    m.attr("UserErrorReporterGuard") = make_user_error_reporter_guard(m);
    m.attr("ReloaderErrorsGuard") = make_reloader_errors_guard(m);
    m.attr("DefensiveCodeGuard") = make_defensive_code_guard(m);
    py::module_ self = m;
    m.def(
        "user_code",
        [self](py::object path, bool reraise) {
            // The guard holds the file as a concrete path.
            if (!is_concrete_path(path)) path = common::cached_import<"pathlib", "Path">()(path);
            return self.attr(common::interned<"UserCodeGuard">())(path, reraise);
        },
        py::arg("path"), py::arg("reraise") = true,
        "Guards a call into the developer's code: its failure becomes a UserError.");
    m.def(
        "user_error_reporter",
        [self](bool critical) { return self.attr("UserErrorReporterGuard")(critical); },
        py::arg("critical"),
        "Guards a hook of the developer's configuration: its failure is shown, then dropped "
        "or, when critical, ends the process.");
    m.def(
        "reloader_errors",
        [self](bool critical, py::object on_exit) {
            return self.attr("ReloaderErrorsGuard")(critical, on_exit);
        },
        py::arg("critical") = false, py::arg("on_exit") = py::none(),
        "Guards work of the system: its failure is reported and dropped or, when critical, "
        "ends the process.");
    m.def(
        "defensive_code", [self]() { return self.attr("DefensiveCodeGuard")(); },
        "Guards an optional step: its failure is reported and dropped, outside debug and "
        "self-test runs.");
}

}  // namespace tamberlox::keldro::errors
