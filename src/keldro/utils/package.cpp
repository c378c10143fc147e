// The package tamberlox.keldro.utils: loading it loads its modules in a fixed order.
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

// The package's load order; its other modules load when first imported by name.
constexpr const char* kLoadOrder[] = {
    "tamberlox.keldro.utils.ast_utils",         "tamberlox.keldro.utils.code_utils",
    "tamberlox.keldro.utils.platform_info",     "tamberlox.keldro.utils.debugger_state",
    "tamberlox.keldro.utils.frame_utils",       "tamberlox.keldro.utils.common",
    "tamberlox.keldro.utils.line_range",        "tamberlox.keldro.utils.traceback_utils",
    "tamberlox.keldro.utils.thread_names",      "tamberlox.keldro.utils.trace_guard",
    "tamberlox.keldro.utils.profile_decorator",
};

}  // namespace

void init_utils(py::module_& m) {
    for (const char* name : kLoadOrder) py::module_::import(name);
    (void)m;
}

}  // namespace tamberlox::keldro
