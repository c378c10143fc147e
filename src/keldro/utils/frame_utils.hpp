// Questions about the frames of a running program: which belong to the developer, which run a
// module body, what a frame sees, which thread runs it.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

bool is_own_frame(py::handle frame);
bool is_debugger_frame(py::handle frame);
bool is_debugger_wait_frame(py::handle frame);
bool is_importlib_frame(py::handle frame);

// Walks from a frame outward through the callers, skipping the debugger's frames and the
// system's own frames as asked; each frame is tested only when the walk reaches it.
class FrameWalk {
  public:
    FrameWalk(py::object frame, bool skip_debugger, bool skip_own);
    // The next frame of the walk, or none at its end.
    py::object next();
    // Whether a walk with these switches passes over `frame`.
    static bool skips(py::handle frame, bool skip_debugger, bool skip_own);

  private:
    bool skipped(py::handle frame) const;

    py::object pending_;
    bool skip_debugger_;
    bool skip_own_;
};

py::object main_thread_frame();
// The globals of `frame` with the locals of the walked frames up to the one running
// `function_name` laid over them; the frame's own globals and locals when none runs it.
py::dict frame_scope(py::handle frame, std::string_view function_name);
// Copies the frame's locals mapping into its fast variables; missing names are cleared.
void locals_to_fast(py::handle frame);

}  // namespace tamberlox::keldro::utils
