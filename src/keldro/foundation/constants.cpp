#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_foundation_constants(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
