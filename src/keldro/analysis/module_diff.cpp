// The module module_diff: the changes between the loaded and the saved version of a source file.
#include "keldro/analysis/module_diff.hpp"

#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_source_analysis_module_diff(py::module_& m) {
    analysis::diff::bind_change_kinds(m);
    analysis::diff::bind_module_differ(m);
}

}  // namespace tamberlox::keldro
