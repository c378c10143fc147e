// The module core.reload_coordinator: `ReloadCoordinator`, the one place through which the Core
// reloads a changed module file. It serialises the reloads of each file, keeps the patch history
// of the current request so that it can be undone, and retries, oldest first, the files whose
// reload failed in the developer's code once a reload succeeds.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::reload_coordinator {

namespace py = pybind11;

inline constexpr const char* kModuleName = "tamberlox.keldro.core.reload_coordinator";

}  // namespace tamberlox::keldro::reload_coordinator
