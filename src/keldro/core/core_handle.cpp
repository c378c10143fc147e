#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_core_core_handle(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
