#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_utils_profile_decorator(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
