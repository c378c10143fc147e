#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_utils_platform_info(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
