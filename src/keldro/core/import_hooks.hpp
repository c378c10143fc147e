// The module core.import_hooks: what puts the modules that the developer's program imports under
// the Core. `TrackingLoader` runs the selected files through their source record, a path hook
// makes it the first loader for ".py" files in the program's own directories, and
// `tracking_import`, the raw replacement of `builtins.__import__`, tells the integrations about
// every module that an import yields.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::import_hooks {

namespace py = pybind11;

inline constexpr const char* kModuleName = "tamberlox.keldro.core.import_hooks";

}  // namespace tamberlox::keldro::import_hooks
