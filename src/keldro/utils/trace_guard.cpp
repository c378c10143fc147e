#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_utils_trace_guard(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
