// The bridge to the pydevd debugger that the IDE attaches to the process: the one handle the
// system has on it. It never imports the debugger: a debugger is attached when pydevd is loaded
// and has a global debugger object. What the bridge offers today is what needs no patch of the
// debugger (the attached state, the breakpoint table, the frame-skip cache); the operations that
// drive the debugger's threads or its trace loop need its wrappers, which are not installed
// yet, and raise DebuggerBridgeError saying so.
#include <string>
#include <utility>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char* kModuleName = "tamberlox.keldro.debugger.debugger_bridge";

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object no_argument(py::object default_value) {
    return common::import_attr("dataclasses", "field")(
        py::arg("init") = false, py::arg("default") = std::move(default_value));
}

py::object no_argument_made_by(py::object factory) {
    return common::import_attr("dataclasses", "field")(
        py::arg("init") = false, py::arg("default_factory") = std::move(factory));
}

// The loaded pydevd module, or None: importing it here would start nothing but would make every
// later check believe a debugger package is around.
py::object loaded_pydevd() {
    py::object modules = common::loaded_module("sys").attr("modules");
    return modules.attr("get")("pydevd");
}

// The debugger's global object, read anew on every call. Any failure to read it means no
// debugger, so the attached test never raises.
py::object global_debugger() {
    try {
        py::object pydevd = loaded_pydevd();
        if (pydevd.is_none()) return py::none();
        for (const char* getter : {"get_global_debugger", "GetGlobalDebugger"}) {
            py::object read = py::getattr(pydevd, getter, py::none());
            if (!read.is_none()) return read();
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

[[noreturn]] void raise_bridge_error(py::module_ m, const std::string& message) {
    PyErr_SetObject(m.attr("DebuggerBridgeError").ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

py::object attached_debugger(py::module_ m, const char* operation) {
    py::object py_db = global_debugger();
    if (py_db.is_none())
        raise_bridge_error(m, std::string(operation) + ": no debugger is attached");
    return py_db;
}

py::object make_bridge_error(py::module_& m) {
    return common::ClassBuilder(m, "DebuggerBridgeError", py::make_tuple(builtin("Exception")))
        .build();
}

// The six callback lists. The live frame reloading reads them under the names of the events
// they follow; those names are the same lists.
constexpr std::pair<const char*, const char*> kHookLists[] = {
    {"return_hooks", "on_trace_return"},  {"exception_hooks", "on_trace_exception"},
    {"call_hooks", "on_trace_call"},      {"line_hooks", "on_trace_line"},
    {"resume_hooks", "on_thread_resume"}, {"suspend_hooks", "on_debugger_suspend"},
};

py::object make_debugger_hooks(py::module_& m) {
    common::ClassBuilder builder(m, "DebuggerHooks");
    py::object list_of_callables = common::import_attr("typing", "List")[builtin("object")];
    for (auto [name, alias] : kHookLists) {
        builder.field(name, list_of_callables, no_argument_made_by(builtin("list")));
        std::string field = name;
        builder.property(alias,
                         [field](py::object self) { return py::object(self.attr(field.c_str())); });
    }
    return builder.build_dataclass();
}

bool has_breakpoint_in_range(py::module_ m, py::object self, py::object path, py::object start_line,
                             py::object end_line, py::object func_name) {
    (void)self;
    py::object py_db = attached_debugger(m, "has_breakpoint_in_range");
    py::object key = py::str(path);
    if (common::import_attr("tamberlox.keldro.utils.platform_info", "is_windows")().cast<bool>())
        key = key.attr("lower")();
    py::object lines = py_db.attr("breakpoints").attr("get")(key);
    if (lines.is_none()) return false;
    py::str wanted = py::str(func_name);
    for (auto entry : lines.attr("items")()) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(entry);
        py::object line = item[0];
        if (start_line <= line && line <= end_line &&
            py::str(item[1].attr("func_name")).equal(wanted))
            return true;
    }
    return false;
}

// The frame-skip cache is the debugger package's own map, keyed by first line, function name
// and file; only the package is needed, not an attached debugger.
void skip_member_frames(py::module_ m, py::object member) {
    py::object pydevd = loaded_pydevd();
    if (pydevd.is_none()) raise_bridge_error(m, "skip_member_frames: no debugger is attached");
    py::object key = py::make_tuple(member.attr("block").attr("start_line"), member.attr("name"),
                                    py::str(member.attr("module").attr("file")));
    pydevd.attr("global_cache_frame_skips")[key] = 1;
}

// Operations that steer the debugger's threads, breakpoints or trace loop: they go through
// the debugger's wrappers, which the bridge does not install yet.
constexpr const char* kSteeringOperations[] = {
    "run_in_trace_loop", "get_threads",    "get_thread_id",      "find_thread",
    "resume_thread",     "step_return",    "set_next_statement", "step_over",
    "suspend_thread",    "set_breakpoint", "remove_breakpoint",  "run_and_break_in_line",
};

constexpr std::pair<const char*, const char*> kOperationAliases[] = {
    {"has_breakpoint", "has_breakpoint_in_range"}, {"run_to_line", "run_and_break_in_line"},
    {"trace_member", "skip_member_frames"},        {"line_breakpoints", "pydevd_breakpoints"},
    {"add_breakpoint", "set_breakpoint"},
};

py::object make_bridge(py::module_& m) {
    py::module_ self_module = m;
    py::object set_type = builtin("set");
    common::ClassBuilder builder(m, "DebuggerBridge");
    builder.attr("DebuggerHooks", m.attr("DebuggerHooks"))
        .field("hooks", m.attr("DebuggerHooks"), no_argument_made_by(m.attr("DebuggerHooks")))
        .field("breakpoint_files", set_type, no_argument_made_by(set_type))
        .field("waiting_for_hit", builtin("bool"), no_argument(py::bool_(false)))
        .field("abort_wait", builtin("bool"), no_argument(py::bool_(false)))
        .field("known_breakpoints", builtin("dict"), no_argument_made_by(builtin("dict")))
        .field("command_seq", builtin("int"), no_argument(py::int_(0)))
        .field("trace_loop_cmd", builtin("object"), no_argument(py::none()))
        .field("unwrapped_get_non_pydevd_threads", builtin("object"), no_argument(py::none()))
        .method("__post_init__",
                [](py::object self) {
                    if (!self.attr("is_debugging").cast<bool>()) return;
                    self.attr("breakpoint_files") = self.attr("files_with_breakpoints")();
                })
        .property("py_db", [](py::object) { return global_debugger(); })
        .property("is_debugging", [](py::object) { return !global_debugger().is_none(); })
        // The files that held breakpoints when the bridge was made; the source processor and
        // the Core ask for them under their own names.
        .property("tracked_paths",
                  [](py::object self) { return py::object(self.attr("breakpoint_files")); })
        .property("traced_paths",
                  [](py::object self) { return py::object(self.attr("breakpoint_files")); })
        // Holding the GIL for the whole step makes the increment and the read one.
        .method("next_command_seq",
                [](py::object self) {
                    py::object next = py::object(self.attr("command_seq")) + py::int_(2);
                    self.attr("command_seq") = next;
                    return next;
                })
        .method("files_with_breakpoints",
                [](py::object) {
                    py::object result = builtin("set")();
                    py::object py_db = global_debugger();
                    if (!py::bool_(py_db)) return result;
                    py::object path = common::import_attr("pathlib", "Path");
                    for (auto file : py_db.attr("breakpoints")) result.attr("add")(path(file));
                    return result;
                })
        .method("pydevd_breakpoints",
                [self_module](py::object) {
                    return attached_debugger(self_module, "pydevd_breakpoints").attr("breakpoints");
                })
        .method(
            "has_breakpoint_in_range",
            [self_module](py::object self, py::object path, py::object start_line,
                          py::object end_line, py::object func_name) {
                return has_breakpoint_in_range(self_module, self, path, start_line, end_line,
                                               func_name);
            },
            py::arg("path"), py::arg("start_line"), py::arg("end_line"), py::arg("func_name"))
        .method(
            "skip_member_frames",
            [self_module](py::object, py::object member) {
                skip_member_frames(self_module, member);
            },
            py::arg("member"))
        // Nothing keeps the bridge busy yet, so there is never anything to wait for.
        .method("wait_idle", [](py::object) {});
    for (const char* operation : kSteeringOperations) {
        std::string name = operation;
        builder.method(operation, [self_module, name](py::object, py::args, py::kwargs) {
            attached_debugger(self_module, name.c_str());
            raise_bridge_error(self_module,
                               name + ": steering an attached debugger is not supported yet");
        });
    }
    py::object bridge = builder.build_dataclass();
    // Read from the class's own namespace: reading the class attribute unwraps the method.
    py::object own = bridge.attr("__dict__");
    for (auto [alias, owner] : kOperationAliases) bridge.attr(alias) = own[owner];
    return bridge;
}

}  // namespace

void init_debugger_debugger_bridge(py::module_& m) {
    m.attr("__all__") = py::make_tuple("DebuggerBridgeError", "DebuggerHooks", "DebuggerBridge");
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(kModuleName);
    m.attr("DebuggerBridgeError") = make_bridge_error(m);
    m.attr("DebuggerHooks") = make_debugger_hooks(m);
    m.attr("DebuggerBridge") = make_bridge(m);
}

}  // namespace tamberlox::keldro
