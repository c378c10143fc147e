// The module tamberlox.keldro.foundation.errors: the exception types that tell the developer's
// errors from failures of the system, and the guards that produce and handle them.
#include <string_view>

#include "common/with_context.hpp"
#include "keldro/foundation/errors/error_types.hpp"
#include "keldro/foundation/errors/errors.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

// Private entry points through which the tests drive the guards from C++.
[[noreturn]] void throw_cpp_error(std::string_view kind, const std::string& message) {
    if (kind == "ReloaderError") throw errors::ReloaderError();
    if (kind == "ReloaderMessageError") throw errors::ReloaderMessageError(message);
    if (kind == "UserMessageError") throw errors::UserMessageError(message);
    throw std::runtime_error(message);
}

void add_test_entry_points(py::module_& m) {
    m.def(
        "_run_in_guard",
        [](py::object guard, py::object work) {
            return common::with_context(guard, [&] { work(); });
        },
        py::arg("guard"), py::arg("work"));
    m.def(
        "_throw_in_guard",
        [](py::object guard, const std::string& kind, const std::string& message) {
            return common::with_context(guard, [&] { throw_cpp_error(kind, message); });
        },
        py::arg("guard"), py::arg("kind"), py::arg("message") = "");
    m.def(
        "_throw_error",
        [](const std::string& kind, const std::string& message) { throw_cpp_error(kind, message); },
        py::arg("kind"), py::arg("message") = "");
}

}  // namespace

void init_foundation_errors(py::module_& m) {
    py::list all;
    for (const char* name : {"ReloaderMessageError", "UserMessageError", "reloader_errors",
                             "UserError", "user_code", "defensive_code"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
    errors::add_error_types(m);
    m.attr("USER_ERROR_MARKER") = errors::kUserErrorMarker;
    errors::add_user_traceback(m);
    errors::add_reloader_error_report(m);
    errors::add_guards(m);
    errors::register_error_translator();
    add_test_entry_points(m);
}

}  // namespace tamberlox::keldro
