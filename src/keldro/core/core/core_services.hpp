// What the Core's handler and console files share: the services of other modules, looked up at
// the call, so each module loads when first used and a test can replace it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/pyclass.hpp"
#include "keldro/core/core/core_internal.hpp"

namespace tamberlox::keldro::core::services {

inline py::object logger() {
    return common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
        .attr("get_logger")(kCoreModule);
}

inline py::object messages() {
    return common::import_attr("tamberlox.keldro.foundation.constants", "messages");
}

inline py::object env() {
    return common::import_attr("tamberlox.keldro.environ", "env");
}

inline py::object sanitizer() {
    return common::import_attr("tamberlox.keldro.telemetry.sanitizer", "sanitizer");
}

inline py::object errors(const char* name) {
    return common::import_attr("tamberlox.keldro.foundation.errors", name);
}

// The resolved verbosity of the developer's configuration.
inline bool verbose(py::handle core) {
    return py::bool_(core.attr("config_holder").attr("verbose"));
}

// The developer's configuration object, whose hooks the handlers call.
inline py::object user_config(py::handle core) {
    return core.attr("user_config");
}

// The text of a value for the console, as str() gives it.
inline std::string text(py::handle value) {
    return py::str(value).cast<std::string>();
}

}  // namespace tamberlox::keldro::core::services
