// What the files of the module tamberlox.keldro.telemetry.telemetry share.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::telemetry {

namespace py = pybind11;

// Binds the event records into the module (telemetry_events.cpp); their sends reach the module's
// `server_api` at the call.
void add_telemetry_events(py::module_& m);

// Whether `error` is the request layer's SessionClosedError: a request cut off because the
// program exits, which is neither reported nor printed.
bool is_session_closed(const py::error_already_set& error);

// Binds Run, NoInternetRun and TelemetryClient into the module (telemetry_client.cpp).
void add_telemetry_client(py::module_& m);

}  // namespace tamberlox::keldro::telemetry
