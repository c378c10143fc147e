#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_utils_ast_utils(py::module_& m) {
    (void)m;
}

}  // namespace tamberlox::keldro
