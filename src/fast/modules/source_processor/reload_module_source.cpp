// ReloadModuleSource: the module source that models a changed file's new text for a reload. It
// always parses the file and never registers the model it builds, nor the module in its
// package's model, so the registry, its models and the model cache keep describing the loaded
// version while the reload compares the two.
#include "common/pyclass.hpp"
#include "fast/modules/source_processor/source_processor.hpp"

namespace tamberlox::fast::source_processor {

void bind_reload_module_source(py::module_& m) {
    m.attr("ReloadModuleSource") =
        common::ClassBuilder(m, "ReloadModuleSource", py::make_tuple(m.attr("ModuleSource")))
            .attr("__module__", py::str(kPublicModule))
            .attr("__doc__", py::str("A module source for the new text of a changed file."))
            // A cached model describes the loaded version, never the text being reloaded.
            .method("load_cached", [](py::object) { return py::none(); })
            .method("register_model", [](py::object) {})
            // The loaded version put the module into its package's model already; doing it
            // again would record the submodule as a redefinition of itself there.
            .method("register_in_parent", [](py::object) {})
            .build();
}

}  // namespace tamberlox::fast::source_processor
