#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_telemetry_sanitizer(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
