#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_environ(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
