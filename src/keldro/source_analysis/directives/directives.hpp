// Internals of the module directives shared by its files: the option kinds and their parser,
// the option-group rewrite and the visitor that attaches options to a syntax tree.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis {

namespace py = pybind11;

inline constexpr const char* kDirectivesModule = "tamberlox.keldro.source_analysis.directives";
inline constexpr const char* kDirectiveErrorsModule =
    "tamberlox.keldro.source_analysis.directive_errors";

inline constexpr const char* kGroupBeginComment = "# tamberlox begin:";
inline constexpr const char* kGroupEndComment = "# tamberlox end";
inline constexpr const char* kOptionGroupStart = "__kv_option_group_start__";
inline constexpr const char* kOptionGroupEnd = "__kv_option_group_end__";

// Directive and its kinds NoReload, BeforeReload, AfterReload.
void add_directive_kinds(py::module_& m);
// DirectiveParser; needs the kinds.
void add_directive_parser(py::module_& m);
// The group constants, rewrite_directive_comments and the two marker functions in builtins.
void add_option_groups(py::module_& m);
// DirectiveVisitor; needs the parser.
void add_directive_visitor(py::module_& m);

// Sets `error` (an exception instance) as the pending Python error and throws it.
[[noreturn]] void raise_error(const py::object& error);

}  // namespace tamberlox::keldro::analysis
