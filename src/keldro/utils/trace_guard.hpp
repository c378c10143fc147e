// The calling thread's trace function, changed without noise on the standard error stream, and
// taken away for a scope of the system's own work so that the debugger neither traces nor stops
// in it. The module tamberlox.keldro.utils.trace_guard gives the same to Python.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// The calling thread's trace function (sys.gettrace()), None when there is none.
py::object current_trace();

// Installs `trace` (a trace function or None) with sys.settrace while whatever the installation
// writes to sys.stderr is dropped. The stream that was current before comes back on every way
// out, so a stream the developer installed is never lost. Errors of sys.settrace pass on.
void set_trace_quietly(py::handle trace);

// Removes the calling thread's trace function for a scope and puts the saved one back.
//
//     utils::SuspendedTrace suspended;
//     run_code();
//     suspended.restore();  // optional: raises where the destructor can only report
class SuspendedTrace {
  public:
    SuspendedTrace();
    SuspendedTrace(const SuspendedTrace&) = delete;
    SuspendedTrace& operator=(const SuspendedTrace&) = delete;
    // A failed restore here is reported as unraisable; call restore() to see it raise.
    ~SuspendedTrace();

    // Puts the saved trace function back now; later calls and the destructor do nothing.
    void restore();

  private:
    py::object saved_;
    bool restored_ = false;
};

}  // namespace tamberlox::keldro::utils
