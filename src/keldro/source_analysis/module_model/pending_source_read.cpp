// One read of a module's file serves both the source processor and the model it builds: the
// processor parses the bytes it read, and the model's cache entry takes that same read in its
// initialisation, so its record describes the parsed bytes rather than whatever the file holds
// by the time the model is made. The file cache holds the read, for the path object read and
// the reading thread; a model that finds none reads the file itself.
#include "keldro/source_analysis/module_model/module_model.hpp"

#include "keldro/utils/file_cache/file_cache_internal.hpp"

namespace tamberlox::keldro::analysis::model {

void bind_pending_source_read(py::module_& m) {
    m.def(
        "_read_source_file", [](py::object path) { return file_cache::hold_read(std::move(path)); },
        py::arg("path"));
    // A load that ends before its model took the read leaves nothing behind; another thread's
    // read stays.
    m.def(
        "_drop_source_read", [](py::handle path) { file_cache::drop_held_read(path); },
        py::arg("path"));
}

}  // namespace tamberlox::keldro::analysis::model
