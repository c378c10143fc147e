#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_telemetry_telemetry(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
