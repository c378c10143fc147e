// What the files of the module tamberlox.keldro.telemetry.telemetry share.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::telemetry {

namespace py = pybind11;

// Binds the event records into the module (telemetry_events.cpp); their sends reach the module's
// `server_api` at the call.
void add_telemetry_events(py::module_& m);

// Binds Run, NoInternetRun and TelemetryClient into the module (telemetry_client.cpp).
void add_telemetry_client(py::module_& m);

}  // namespace tamberlox::keldro::telemetry
