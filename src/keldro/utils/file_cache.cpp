#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_utils_file_cache(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
