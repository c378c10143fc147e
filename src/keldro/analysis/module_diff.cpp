#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_source_analysis_module_diff(py::module_& m) { (void)m; }

}  // namespace tamberlox::keldro
