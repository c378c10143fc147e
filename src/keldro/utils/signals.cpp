#include "keldro/utils/common.hpp"

namespace tamberlox::keldro::utils {

void bind_signals(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro::utils
