// What the files of the module tamberlox.keldro.telemetry.telemetry share.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::telemetry {

namespace py = pybind11;

// Binds Run, NoInternetRun and TelemetryClient into the module (telemetry_client.cpp).
void add_telemetry_client(py::module_& m);

}  // namespace tamberlox::keldro::telemetry
