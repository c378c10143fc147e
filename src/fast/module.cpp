// Entry point of the native source toolkit: the module table of tamberlox_fast_native.
#include "common/module_table.hpp"
#include "fast/modules.hpp"

namespace tamberlox::fast {

namespace {

using common::ModuleEntry;

constexpr ModuleEntry kModules[] = {
    {"tamberlox_fast_native._compiled_types", init_compiled_types, false},

    {"tamberlox_fast_native.frames", nullptr, true},
    {"tamberlox_fast_native.frames.injector", init_injector, false},

    {"tamberlox_fast_native.modules", nullptr, true},
    {"tamberlox_fast_native.modules.member_keys", init_member_keys, false},
    {"tamberlox_fast_native.modules.source_processor", init_source_processor, false},

    {"tamberlox_fast_native.ast_tools", nullptr, true},
    {"tamberlox_fast_native.ast_tools.visitors", init_visitors, false},
};

void init_package(py::module_& m) {
    m.doc() = "Tamberlox native source toolkit";
}

}  // namespace

}  // namespace tamberlox::fast

PYBIND11_MODULE(tamberlox_fast_native, m) {
    tamberlox::common::install_module_table(m, tamberlox::fast::kModules,
                                            tamberlox::fast::init_package);
}
