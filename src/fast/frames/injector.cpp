#include "fast/modules.hpp"

namespace tamberlox::fast {

void init_injector(py::module_& m) { (void)m; }

}  // namespace tamberlox::fast
