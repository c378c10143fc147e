// The developer's configuration: tamberlox_config.py of the working directory, loaded once when
// the module core.core is imported.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::core {

namespace py = pybind11;

// The developer's Config() from tamberlox_config.py, or a plain BaseConfig() when there is no
// such file. A failing file ends the process with exit code 1 (a critical user error).
py::object load_user_config();

}  // namespace tamberlox::keldro::core
