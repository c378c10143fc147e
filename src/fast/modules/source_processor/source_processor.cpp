// The module source_processor: turns one source file of the developer's program into a
// processed, compiled and executed module.
#include "fast/modules/source_processor/source_processor.hpp"

#include "fast/modules.hpp"

namespace tamberlox::fast {

void init_source_processor(py::module_& m) {
    // Both module functions exist before anything else of the module is set up.
    source_processor::bind_line_correction(m);
    source_processor::bind_module_setup(m);
    source_processor::bind_source_errors(m);
    source_processor::bind_source_rewriters(m);
    source_processor::bind_source_visitors(m);
    source_processor::bind_source_collectors(m);
    source_processor::bind_module_source(m);
    source_processor::bind_source_registry(m);
    source_processor::keep_defined_public_names(m);
}

}  // namespace tamberlox::fast
