/*
 * Defines an init function that leaves the module it receives unchanged.
 */
#include "fast/modules.hpp"

namespace tamberlox::fast {

void init_source_processor(py::module_& m) { (void)m; }

}  // namespace tamberlox::fast
