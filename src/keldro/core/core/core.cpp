// The module core.core: the Core, which owns the runtime's services for one run of a program.
#include "keldro/core/core/core_internal.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

void init_core_core(py::module_& m) {
    m.attr("__all__") = py::make_tuple("Core", "ImportWatcherThread");
    common::ClassBuilder core_class(m, "Core");
    core::add_core_handlers(core_class);
    core::add_core_console(core_class);
    m.attr("Core") = core_class.build();
    m.attr("ImportWatcherThread") = core::make_import_watcher_thread(m);
}

}  // namespace tamberlox::keldro
