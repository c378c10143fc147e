// The module debugger_state: the one record of the debugger's trace function, switching the
// calling thread's tracing off and on when the debugger speed-ups are on, and the test whether
// the debugger holds a thread suspended.
#include <vector>

#include "common/pyclass.hpp"
#include "keldro/modules.hpp"
#include "keldro/utils/trace_guard.hpp"

namespace tamberlox::keldro {

namespace {

// The debugger's state value for a thread it holds suspended.
constexpr int kSuspendedState = 2;

// The setting is read anew at every use, so a change of it takes effect at the next switch.
bool speedups_enabled() {
    py::object env = common::import_attr("tamberlox.keldro.environ", "env");
    return py::bool_(env.attr("debugger_speedups"));
}

void set_trace(py::object, py::object fn) {
    if (speedups_enabled()) utils::set_trace_quietly(fn);
}

void disable_tracing(py::object self) {
    self.attr("set_trace")(py::none());
}

void enable_tracing(py::object self) {
    self.attr("set_trace")(self.attr("debugger_trace"));
}

void capture_trace(py::object self) {
    if (!speedups_enabled()) return;
    self.attr("debugger_trace") = utils::current_trace();
    self.attr("disable_tracing")();
}

// The block of `tracing(enabled)`: each entry saves the thread's trace function, so one context
// object may also be entered again inside its own block.
struct TracingContext {
    py::object state;
    bool enabled = false;
    std::vector<py::object> saved;
};

void enter(TracingContext& self) {
    self.saved.push_back(utils::current_trace());
    py::object trace = py::none();
    if (self.enabled) trace = self.state.attr("debugger_trace");
    try {
        self.state.attr("set_trace")(trace);
    } catch (...) {
        py::object saved = self.saved.back();
        self.saved.pop_back();
        self.state.attr("set_trace")(saved);
        throw;
    }
}

// An exception of the block passes on after the saved function is back.
bool leave(TracingContext& self) {
    if (self.saved.empty()) return false;
    py::object saved = self.saved.back();
    self.saved.pop_back();
    self.state.attr("set_trace")(saved);
    return false;
}

py::object make_debugger_state(py::module_& m) {
    py::class_<TracingContext>(m, "TracingContext")
        .def("__enter__", [](TracingContext& self) { enter(self); })
        .def("__exit__", [](TracingContext& self, py::args) { return leave(self); });
    py::object cls =
        common::ClassBuilder(m, "DebuggerState")
            .attr("debugger_trace", py::none())
            .property("speedups_enabled", [](py::object) { return speedups_enabled(); })
            .method("set_trace", set_trace, py::arg("fn"))
            .method("disable_tracing", disable_tracing)
            .method("enable_tracing", enable_tracing)
            .method(
                "tracing",
                [](py::object self, bool enabled) {
                    auto context = std::make_unique<TracingContext>();
                    context->state = std::move(self);
                    context->enabled = enabled;
                    return context;
                },
                py::arg("enabled"))
            .method("capture_trace", capture_trace)
            // The import hooks name the switch of the block `keep`.
            .method(
                "scoped_trace",
                [](py::object self, py::object keep) { return self.attr("tracing")(keep); },
                py::arg("keep"))
            .build();
    // Names by which other modules know the same operations.
    py::object own = cls.attr("__dict__");
    cls.attr("capture") = own["capture_trace"];
    cls.attr("resume_tracing") = own["enable_tracing"];
    return cls;
}

// A thread the debugger has never seen carries no record of its state.
bool is_thread_suspended(py::object thread) {
    if (!py::hasattr(thread, "additional_info")) return false;
    py::object state = thread.attr("additional_info").attr("pydev_state");
    return state.equal(py::int_(kSuspendedState));
}

}  // namespace

void init_utils_debugger_state(py::module_& m) {
    py::object state_type = make_debugger_state(m);
    m.attr("DebuggerState") = state_type;
    m.attr("debugger_state_instance") = state_type();
    m.def("is_thread_suspended", is_thread_suspended, py::arg("thread"));
}

}  // namespace tamberlox::keldro
