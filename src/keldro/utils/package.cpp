// The package tamberlox.keldro.utils: loading it loads its modules in a fixed order.
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

// The package's load order; modules of it that other work still has to provide are left out
// until they exist.
constexpr const char* kLoadOrder[] = {
    "tamberlox.keldro.utils.code_utils",   "tamberlox.keldro.utils.frame_utils",
    "tamberlox.keldro.utils.common",       "tamberlox.keldro.utils.traceback_utils",
    "tamberlox.keldro.utils.thread_names",
};

}  // namespace

void init_utils(py::module_& m) {
    for (const char* name : kLoadOrder) py::module_::import(name);
    (void)m;
}

}  // namespace tamberlox::keldro
