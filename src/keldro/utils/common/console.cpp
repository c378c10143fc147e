// Console output and process exit of the module common: error lines in red on the stream the
// interpreter opened, notices in the brand colour, and the one way the system ends the process.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/pyclass.hpp"
#include "keldro/utils/ansi_color.hpp"
#include "keldro/utils/common/common.hpp"

namespace tamberlox::keldro::utils {

namespace {

constexpr const char* kModuleName = "tamberlox.keldro.utils.common";
constexpr const char* kLogsModule = "tamberlox.keldro.foundation.logs";
constexpr const char* kConstantsModule = "tamberlox.keldro.foundation.constants";

py::module_ sys_module() {
    return py::module_::import("sys");
}

// A module that is already loaded, or none: used where importing it here would be wrong
// (during exit, or where the modules depend on each other).
py::object loaded_module(const char* name) {
    return sys_module().attr("modules").attr("get")(name);
}

// The unit self-tests capture error lines through a replaced sys.stderr; every other run
// writes to the stream that the interpreter opened, whatever the program put in its place.
py::object error_stream() {
    py::object options =
        common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")();
    py::object kind = options.attr("test_kind");
    if (!kind.is_none() && kind.equal(py::str("unit"))) return sys_module().attr("stderr");
    return sys_module().attr("__stderr__");
}

// Read at each call, so the colour is the constants module's own value.
Rgb brand_colour() {
    py::object colour = common::import_attr(kConstantsModule, "BRAND_COLOUR");
    return {colour[py::int_(0)].cast<int>(), colour[py::int_(1)].cast<int>(),
            colour[py::int_(2)].cast<int>()};
}

py::object module_logger() {
    return common::import_attr(kLogsModule, "log_manager").attr("get_logger")(kModuleName);
}

// Logging may not be set up yet (an exit during start-up): then the line is skipped.
void log_exit(int code) {
    py::object logs = loaded_module(kLogsModule);
    if (logs.is_none() || !py::hasattr(logs, "log_manager")) return;
    py::object logger = logs.attr("log_manager").attr("get_logger")(kModuleName);
    logger.attr("info")("Exiting with code " + std::to_string(code));
}

void call_quietly(const py::object& target, const char* method) {
    try {
        if (!target.is_none()) target.attr(method)();
    } catch (py::error_already_set&) {
        // A closed stream or a broken handler must not keep the process alive.
    }
}

// The process ends without the interpreter's shutdown, so nothing else would flush what is
// still buffered: the last log records and the program's own output would be lost.
void flush_before_exit() {
    py::object logs = loaded_module(kLogsModule);
    if (!logs.is_none() && py::hasattr(logs, "log_manager")) {
        call_quietly(logs.attr("log_manager"), "flush");
    }
    py::module_ sys = sys_module();
    for (const char* stream : {"stdout", "stderr", "__stdout__", "__stderr__"}) {
        call_quietly(py::getattr(sys, stream, py::none()), "flush");
    }
    std::fflush(nullptr);
}

}  // namespace

void print_error(std::string_view text) {
    py::object stream = error_stream();
    std::string line = colour_text(text, kErrorRed);
    line.append("\n");
    stream.attr("write")(line);
    stream.attr("flush")();
}

void print_coloured(std::string_view text) {
    py::print(colour_text(text, brand_colour()));
}

void print_coloured_error(std::string_view text) {
    print_error(colour_text(text, brand_colour()));
}

void show_error() {
    py::object logger = module_logger();
    py::object messages = common::import_attr(kConstantsModule, "messages");
    logger.attr("error")(messages.attr("critical_reloader_failure"));
    print_error(py::str(messages.attr("critical_reloader_failure")).cast<std::string>());
    exit_process(1);
}

void exit_process(int code) {
    common::import_attr("tamberlox.keldro.selftest.test_harness", "test_hooks").attr("on_exit")();
    log_exit(code);
    flush_before_exit();
    ::_exit(code);
}

void bind_console(py::module_& m) {
    m.def("print_error", [](const std::string& text) { print_error(text); }, py::arg("text"));
    m.def("print_coloured", [](const std::string& text) { print_coloured(text); }, py::arg("text"));
    m.def(
        "print_coloured_error", [](const std::string& text) { print_coloured_error(text); },
        py::arg("text"));
    m.def("show_error", []() { show_error(); });
    m.def("exit_process", [](int code) { exit_process(code); }, py::arg("code"));
}

}  // namespace tamberlox::keldro::utils
