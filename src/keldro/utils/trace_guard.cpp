// The module trace_guard: changes the calling thread's trace function quietly, and suspends it
// for the system's own work.
#include "keldro/utils/trace_guard.hpp"

#include <memory>
#include <vector>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

const py::object& string_io_type() {
    return common::cached_import<"io", "StringIO">();
}

// sys.settrace and sys.gettrace are looked up at each call, so a replacement installed by the
// program (or a test) is the one used.
py::object sys_function(const char* name) {
    return common::loaded_module("sys").attr(name);
}

// Points sys.stderr at a throw-away stream for a scope; the stream that was current (or its
// absence) comes back on every way out.
class QuietStderr {
  public:
    QuietStderr() : saved_(py::reinterpret_borrow<py::object>(PySys_GetObject("stderr"))) {
        py::object sink = string_io_type()();
        if (PySys_SetObject("stderr", sink.ptr()) != 0) throw py::error_already_set();
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
    ~QuietStderr() {
        try {
            restore();
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("restoring sys.stderr after setting the trace function");
        }
    }

    void restore() {
        if (restored_) return;
        restored_ = true;
        // A null saved stream removes the attribute again, as it was.
        if (PySys_SetObject("stderr", saved_.ptr()) != 0) throw py::error_already_set();
    }

  private:
    py::object saved_;
    bool restored_ = false;
};

}  // namespace

py::object current_trace() {
    return sys_function("gettrace")();
}

void set_trace_quietly(py::handle trace) {
    QuietStderr quiet;
    sys_function("settrace")(trace);
    quiet.restore();
}

SuspendedTrace::SuspendedTrace() : saved_(current_trace()) {
    try {
        set_trace_quietly(py::none());
    } catch (...) {
        restore();
        throw;
    }
}

SuspendedTrace::~SuspendedTrace() {
    try {
        restore();
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("restoring the trace function");
    }
}

void SuspendedTrace::restore() {
    if (restored_) return;
    restored_ = true;
    set_trace_quietly(saved_);
}

}  // namespace utils

namespace {

// The Python face of SuspendedTrace: the guard lives from __enter__ to __exit__. A stack lets
// one context object be entered again inside its own block.
struct SuspendedTraceContext {
    std::vector<std::unique_ptr<utils::SuspendedTrace>> active;
};

void enter(SuspendedTraceContext& self) {
    self.active.push_back(std::make_unique<utils::SuspendedTrace>());
}

// A failed restore raises here and replaces an exception of the block, as a finally clause
// would; an exception of the block passes on.
bool leave(SuspendedTraceContext& self) {
    if (self.active.empty()) return false;
    std::unique_ptr<utils::SuspendedTrace> guard = std::move(self.active.back());
    self.active.pop_back();
    guard->restore();
    return false;
}

}  // namespace

void init_utils_trace_guard(py::module_& m) {
    m.attr("__all__") = py::make_tuple("set_trace_quietly", "suspended_trace");
    m.def(
        "set_trace_quietly", [](py::object trace) { utils::set_trace_quietly(trace); },
        py::arg("trace"));
    py::class_<SuspendedTraceContext>(m, "SuspendedTraceContext")
        .def("__enter__", [](SuspendedTraceContext& self) { enter(self); })
        .def("__exit__", [](SuspendedTraceContext& self, py::args) { return leave(self); });
    m.def("suspended_trace", []() { return std::make_unique<SuspendedTraceContext>(); });
}

}  // namespace tamberlox::keldro
