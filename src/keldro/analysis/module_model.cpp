// The module module_model: the static model of one source file. Its blocks bind statements to
// the lines they occupy; its members form the tree of the file's definitions.
#include "keldro/analysis/module_model.hpp"

#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_source_analysis_module_model(py::module_& m) {
    analysis::model::bind_source_blocks(m);
    analysis::model::bind_body_blocks(m);
    analysis::model::bind_member_tree(m);
    analysis::model::bind_member_kinds(m);
}

}  // namespace tamberlox::keldro
