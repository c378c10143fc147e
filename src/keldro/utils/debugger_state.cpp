#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_utils_debugger_state(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
