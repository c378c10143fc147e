// The module runtime_flags: process-wide switches that callers read at the time of use.
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

// Declared here until the module table lists this module.
void init_core_runtime_flags(py::module_& m);

void init_core_runtime_flags(py::module_& m) {
    // Off, telemetry failures are reported and swallowed; on, a failed run creation ends the
    // process. Nothing in the system switches it on.
    m.attr("strict_errors") = false;
}

}  // namespace tamberlox::keldro
