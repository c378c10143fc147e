// The package of the usage service's request layer and schema. Its body imports the
// OS-detection module, which lives with the shared value types in foundation.api, and binds that
// package as `api`, so `service_api.api.platform` is the one module; it does nothing else.
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_telemetry_service_api(py::module_& m) {
    py::module_::import("tamberlox.keldro.foundation.api.platform");
    m.attr("api") = py::module_::import("tamberlox.keldro.foundation.api");
}

}  // namespace tamberlox::keldro
