#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_utils_nesting_counter(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
