// Stand-ins for the parts of the Core built next to this module's init: the class gets none of
// their methods yet, and the import watcher is a thread that does nothing.
#include "keldro/core/core/core_internal.hpp"

namespace tamberlox::keldro::core {

void add_core_handlers(common::ClassBuilder&) {}

void add_core_console(common::ClassBuilder&) {}

py::object make_import_watcher_thread(py::module_& m) {
    py::tuple bases = py::make_tuple(py::module_::import("threading").attr("Thread"));
    return common::ClassBuilder(m, "ImportWatcherThread", bases).build();
}

}  // namespace tamberlox::keldro::core
