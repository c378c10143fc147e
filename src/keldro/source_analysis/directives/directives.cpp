// The module directives: reload options written in comments, their option groups, and the walk
// that attaches them to the nodes of a file's syntax tree.
#include "keldro/source_analysis/directives/directives.hpp"

#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_source_analysis_directives(py::module_& m) {
    m.attr("__all__") =
        py::make_tuple("Directive", "NoReload", "BeforeReload", "AfterReload", "DirectiveParser",
                       "DirectiveVisitor", "rewrite_directive_comments");
    analysis::add_directive_kinds(m);
    analysis::add_directive_parser(m);
    analysis::add_option_groups(m);
    analysis::add_directive_visitor(m);
}

}  // namespace tamberlox::keldro
