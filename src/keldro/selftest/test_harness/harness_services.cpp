// The services a self-test run starts from the harness: the test-injection server, a remote
// debugger attached to the system's own process, the mock usage-service client, and the
// service address that leads nowhere. Each library is imported only when its switch asks for it,
// so an ordinary run never loads unittest, pydevd or the injection server.
#include "common/pyclass.hpp"
#include "keldro/selftest/test_harness/test_harness.hpp"

namespace tamberlox::keldro::selftest {

namespace {

constexpr const char* kSchemaModule = "tamberlox.keldro.telemetry.service_api.schema";
// ".invalid" is reserved never to resolve, so no request can reach a service there.
constexpr const char* kUnreachableServerUrl = "https://usage.tamberlox.invalid/api/";

[[noreturn]] void fail_assertion(const char* message) {
    PyErr_SetString(PyExc_AssertionError, message);
    throw py::error_already_set();
}

void start_injection_server(py::object switches) {
    py::object server_class = common::import_attr("tamberlox.injection_server", "InjectionServer");
    common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
        .attr("get_logger")(kTestHarnessModule)
        .attr("debug")("Starting injection server");
    py::object server =
        server_class(py::arg("project_root") = py::none(),
                     py::arg("port") = switches.attr("injection_server_port"),
                     py::arg("timeout") = switches.attr("injection_server_timeout"));
    py::module_::import(kTestHarnessModule).attr("injection_server") = server;
    server.attr("start")();
}

void attach_debugger(py::object switches) {
    py::module_ pydevd = py::module_::import("pydevd");
    py::object port = switches.attr("debugger_port");
    if (port.is_none()) fail_assertion("attach_debugger needs debugger_port");
    pydevd.attr("settrace")(py::arg("host") = "127.0.0.1", py::arg("port") = port,
                            py::arg("suspend") = false);
    py::object debugger = pydevd.attr("get_global_debugger")();
    debugger.attr("prepare_to_run")();
    debugger.attr("_set_breakpoints_with_id") = false;
}

// Every ServerApi made from now on is one shared mock, whose run creation answers as the
// usage service does on success; nothing is sent. Facades made before stay real.
void install_mock_client(py::object self) {
    py::module_ mock = py::module_::import("unittest.mock");
    py::module_ schema = py::module_::import(kSchemaModule);
    py::str target = py::str("{}.ServerApi.__new__").format(schema.attr("__name__"));
    py::object constructor = mock.attr("patch")(target).attr("start")();
    self.attr("fake_run_uuid") = common::import_attr("uuid", "uuid4")();
    self.attr("fake_server_api") = constructor.attr("return_value");
    py::object answer = mock.attr("MagicMock")();
    answer.attr("status_code") = 201;
    answer.attr("data") =
        schema.attr("RunEndpoint")
            .attr("Response")(py::arg("uuid") = py::str(self.attr("fake_run_uuid")));
    py::object fake = self.attr("fake_server_api");
    fake.attr("run_endpoint").attr("return_value") = answer;
}

}  // namespace

void start_services(py::object self) {
    py::object switches = test_switches();
    if (py::bool_(switches.attr("start_injection_server"))) start_injection_server(switches);
    switches = test_switches();
    if (py::bool_(switches.attr("attach_debugger"))) attach_debugger(switches);
    py::object kind = current_test_kind();
    if (py::bool_(kind) &&
        !kind.equal(common::import_attr(kTestHarnessModule, "TestKind").attr("CLUSTER"))) {
        install_mock_client(self);
    }
}

void point_at_unreachable_server() {
    py::module_::import("tamberlox.keldro.foundation.constants").attr("SERVER_API_URL") =
        kUnreachableServerUrl;
}

void send_test_error_report() {
    common::import_attr("sentry_sdk", "capture_message")("Sentry test message");
}

}  // namespace tamberlox::keldro::selftest
