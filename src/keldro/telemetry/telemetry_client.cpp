// The telemetry client and its runs. The client carries the installation's identifier and holds
// the current run, to which every producer hands its events. The run starts as a placeholder
// (false) that only keeps the events it is given; once the usage service has created the run,
// the client makes a `Run` current (true), which sends each event on a "session" thread of its
// own, and hands it what the placeholder kept, in order.
#include <string>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/telemetry/machine_info.hpp"
#include "keldro/telemetry/telemetry_internal.hpp"

namespace tamberlox::keldro::telemetry {

namespace {

// A placeholder keeps the newest events up to this many and counts those it let go, so a long
// session whose run is never created does not grow without end.
constexpr Py_ssize_t kKeptEvents = 500;

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object dataclass_field(py::dict options) {
    return common::import_attr("dataclasses", "field")(**options);
}

py::object new_uuid_text() {
    return py::str(common::import_attr("uuid", "uuid4")());
}

py::object test_switch(const char* name) {
    return common::import_attr("tamberlox.keldro.foundation.dev_options", "get_dev_options")()
        .attr("test_switches")
        .attr(name);
}

bool strict_errors() {
    return py::bool_(common::import_attr("tamberlox.keldro.core.runtime_flags", "strict_errors"));
}

// Appends under the GIL, then drops the oldest beyond the bound: one step for other threads.
void keep_event(py::object run, py::object event) {
    py::list events = run.attr("events");
    events.append(std::move(event));
    Py_ssize_t excess = PyList_GET_SIZE(events.ptr()) - kKeptEvents;
    if (excess <= 0) return;
    common::checked(PyList_SetSlice(events.ptr(), 0, excess, nullptr));
    run.attr("dropped") = py::object(run.attr("dropped")) + py::int_(excess);
}

// Starts `task` through the module's background runner, after `delay` seconds when it is not
// zero. The wait is a threading.Timer's, so the waiting thread blocks in Python frames only
// and no C++ frame is below it when the interpreter ends it at exit.
void start_task(py::module_& m, py::object task, py::object delay, bool critical) {
    py::cpp_function start([m, task, critical]() {
        // Read at the call, so a test's replacement of the runner is heard.
        py::object runner = m.attr("run_in_daemon_thread");
        if (critical) {
            runner(task, py::arg("critical") = true);
        } else {
            runner(task);
        }
    });
    if (delay.is_none() || !py::bool_(delay)) {
        start();
        return;
    }
    py::object timer = common::import_attr("threading", "Timer")(delay, start);
    timer.attr("name") =
        common::import_attr("tamberlox.keldro.utils.thread_names", "thread_name")("session");
    timer.attr("daemon") = true;
    timer.attr("start")();
}

py::object make_run(py::module_& m) {
    py::module_ self_module = m;
    py::dict events;
    events["init"] = false;
    events["default_factory"] = builtin("list");
    py::dict dropped;
    dropped["init"] = false;
    dropped["default"] = 0;
    // The client holds its run, so comparing or showing the back-reference would go round.
    py::dict client;
    client["compare"] = false;
    client["repr"] = false;
    return common::ClassBuilder(m, "Run")
        .field("uuid", builtin("str"))
        .field("client", builtin("object"), dataclass_field(client))
        .field("events", common::import_attr("typing", "List")[builtin("object")],
               dataclass_field(events))
        .field("dropped", builtin("int"), dataclass_field(dropped))
        .method(
            "__post_init__",
            [self_module](py::object) { self_module.attr("logger").attr("info")("Creating Run"); })
        .method(
            "send_event",
            [self_module](py::object self, py::object event, py::object delay) {
                py::module_ m = self_module;
                py::object task =
                    common::import_attr("functools", "partial")(event.attr("send"), self);
                start_task(m, task, delay, false);
            },
            py::arg("event"), py::arg("delay") = 0.0)
        .class_method("installed_packages", [](py::object) { return installed_packages(); })
        .build_dataclass();
}

py::object make_no_internet_run(py::module_& m) {
    py::module_ self_module = m;
    py::dict uuid;
    uuid["init"] = false;
    uuid["default"] = "<no_uuid>";
    return common::ClassBuilder(m, "NoInternetRun", py::make_tuple(m.attr("Run")))
        .field("uuid", builtin("str"), dataclass_field(uuid))
        .method("__post_init__",
                [self_module](py::object) {
                    self_module.attr("logger").attr("info")("Creating NoInternetRun");
                })
        .method("__bool__", [](py::object) { return false; })
        .method(
            "send_event",
            [](py::object self, py::object event, py::object) { keep_event(self, event); },
            py::arg("event"), py::arg("delay") = 0.0)
        .build_dataclass();
}

py::object sanitizer() {
    return common::import_attr("tamberlox.keldro.telemetry.sanitizer", "sanitizer");
}

py::list sanitized_paths(const py::object& paths) {
    py::object path = sanitizer().attr("path");
    py::list result;
    for (py::handle item : py::iter(paths)) result.append(path(item));
    return result;
}

// The run record, in the order its keys travel. The settings are read as they are now.
// Set by the module's exit step: the process is ending, a record built now is never sent.
bool process_ending(const py::module_& m) {
    return py::bool_(m.attr("_ending"));
}

py::dict run_record(py::module_& m, py::object self, py::object core) {
    py::object env = common::import_attr("tamberlox.keldro.environ", "env");
    py::object packages = m.attr("Run").attr("installed_packages")();
    if (process_ending(m)) return py::dict();
    py::object user_config = core.attr("config");
    py::dict config;
    config["ignored_paths"] = sanitized_paths(user_config.attr("ignored_paths"));
    config["watched_paths"] = sanitized_paths(user_config.attr("watched_paths"));
    py::object full_name = sanitizer().attr("full_name");
    py::list argv;
    for (py::handle argument : py::iter(py::module_::import("sys").attr("argv")))
        argv.append(full_name(argument));
    py::object cmd = py::str(argv);
    py::object working_dir =
        sanitizer().attr("path")(common::import_attr("pathlib", "Path")(".").attr("absolute")());
    py::object separator =
        common::import_attr("tamberlox.keldro.utils.platform_info", "path_list_separator");
    py::object tamberloxpath =
        sanitized_paths(py::str(env.attr("tamberloxpath")).attr("split")(separator));

    py::dict record;
    record["user"] = py::str(self.attr("uuid"));
    record["start"] = common::import_attr("datetime", "datetime")
                          .attr("now")(common::import_attr("datetime", "timezone").attr("utc"));
    record["cmd"] = cmd;
    record["debug"] = py::bool_(core.attr("debugger_bridge").attr("is_debugging"));
    record["packages"] = packages;
    record["release"] = common::import_attr("tamberlox.keldro.__version__", "version");
    record["working_dir"] = working_dir;
    record["config"] = config;
    add_interpreter_facts(record);
    py::object ide = env.attr("ide");
    record["ide_type"] = ide.attr("type");
    record["ide_name"] = ide.attr("name");
    record["ide_version"] = ide.attr("version");
    record["ide_plugin_version"] = ide.attr("plugin_version");
    record["machine"] = self.attr("machine_info")();
    record["debugger_speedups"] = env.attr("debugger_speedups");
    record["verbose"] = env.attr("verbose");
    record["tamberloxpath"] = tamberloxpath;
    for (const char* setting : {"cache", "print_logo", "sentry_enabled", "time_profile"})
        record[setting] = env.attr(setting);
    return record;
}

// Sends the record; gives the answer of a created run, or None when the service did not
// create one. Outside strict mode nothing of the exchange reaches the caller.
py::object send_run_record(py::module_& m, py::object payload) {
    py::object endpoint = m.attr("server_api").attr("run_endpoint");
    if (strict_errors()) {
        py::object response = endpoint(payload);
        if (!py::object(response.attr("status_code")).equal(py::int_(201))) {
            py::dict data;
            data["status_code"] = response.attr("status_code");
            data["payload"] = response.attr("data");
            m.attr("logger").attr("critical")("Error creating new Run", data);
        }
        return response;
    }
    try {
        py::object response = endpoint(payload);
        if (!py::object(response.attr("status_code")).equal(py::int_(201))) return py::none();
        return response;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        if (is_session_closed(error)) return py::none();
        py::object exception = error.value();
        common::import_attr("tamberlox.keldro.telemetry.error_reporting",
                            "report_exception")(exception);
        return py::none();
    }
}

void create_run(py::module_ m, py::object self, py::object core) {
    if (py::bool_(self.attr("run"))) return;  // created once per process
    m.attr("logger").attr("debug")("Creating new run");
    py::dict record = run_record(m, self, core);
    if (process_ending(m)) return;
    py::object payload = m.attr("server_api").attr("run_endpoint").attr("Request")(**record);
    if (py::bool_(test_switch("telemetry_run_switch"))) payload = py::dict();
    py::object response = send_run_record(m, payload);
    if (response.is_none()) return;
    py::object placeholder = self.attr("run");
    py::object collected = placeholder.attr("events");
    py::object run =
        m.attr("Run")(py::arg("uuid") = response.attr("data")["uuid"], py::arg("client") = self);
    self.attr("run") = run;
    run.attr("dropped") = placeholder.attr("dropped");
    // The same list the placeholder appends to, read by its iterator: an event a producer
    // hands the placeholder while this loop runs is sent too.
    for (py::handle event : py::iter(collected)) run.attr("send_event")(event);
}

py::object make_client(py::module_& m) {
    py::module_ self_module = m;
    py::dict run;
    run["init"] = false;
    run["default"] = py::none();
    return common::ClassBuilder(m, "TelemetryClient")
        .field("uuid", builtin("str"))
        .field("run", builtin("object"), dataclass_field(run))
        // The state file keeps the client's record under this key.
        .field("state_key", common::import_attr("typing", "ClassVar")[builtin("str")],
               py::str("telemetry_client"))
        .method("__post_init__",
                [self_module](py::object self) {
                    self.attr("run") = self_module.attr("NoInternetRun")(self);
                })
        .class_method("create", [](py::object cls) { return cls(new_uuid_text()); })
        .method("machine_info", [](py::object self) { return machine_info(self.attr("uuid")); })
        .method(
            "create_run",
            [self_module](py::object self, py::object core) {
                create_run(self_module, self, core);
            },
            py::arg("core"))
        .method(
            "start_run_creation",
            [self_module](py::object self, py::object core) {
                py::module_ m = self_module;
                py::object task =
                    common::import_attr("functools", "partial")(self.attr("create_run"), core);
                start_task(m, task, test_switch("telemetry_delay"), true);
            },
            py::arg("core"))
        .build_dataclass();
}

}  // namespace

void add_telemetry_client(py::module_& m) {
    m.attr("Run") = make_run(m);
    m.attr("NoInternetRun") = make_no_internet_run(m);
    m.attr("TelemetryClient") = make_client(m);
}

}  // namespace tamberlox::keldro::telemetry
