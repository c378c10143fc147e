// What the files of the self-test hooks module share.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::selftest {

namespace py = pybind11;

inline constexpr const char* kTestHarnessModule = "tamberlox.keldro.selftest.test_harness";

// The shared switches of the developer options, read afresh at each call.
py::object test_switches();
// The test kind of the developer options as they are now (None or a text).
py::object current_test_kind();

// The harness's operations that reach outside the module: the test-injection server, the
// debugger, the mock usage-service client, the unreachable service address and the test
// crash report.
void start_services(py::object self);
void point_at_unreachable_server();
void send_test_error_report();

}  // namespace tamberlox::keldro::selftest
