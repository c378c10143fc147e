#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_utils_ansi_color(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
