// Stand-ins for the parts of the Core built next to this module's init: the class gets none of
// their methods yet, and the import watcher is a daemon thread that ends at once and only keeps
// its callback and its stop flag.
#include "keldro/core/core/core_internal.hpp"

namespace tamberlox::keldro::core {

void add_core_handlers(common::ClassBuilder&) {}

void add_core_console(common::ClassBuilder&) {}

py::object make_import_watcher_thread(py::module_& m) {
    py::object thread_class = py::module_::import("threading").attr("Thread");
    return common::ClassBuilder(m, "ImportWatcherThread", py::make_tuple(thread_class))
        .method(
            "__init__",
            [thread_class](py::object self, py::object callback) {
                thread_class.attr("__init__")(self, py::arg("daemon") = true);
                self.attr("callback") = callback;
                self.attr("stopped") = false;
            },
            py::arg("callback"))
        .method("stop", [](py::object self) { self.attr("stopped") = true; })
        .build();
}

}  // namespace tamberlox::keldro::core
