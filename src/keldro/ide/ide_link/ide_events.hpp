// The events sent to the IDE: StackUpdate, LineProfile, LineProfileClear, ClearErrors,
// ModuleUpdateEvent, FileErrorEvent, UserErrorEvent, FrameErrorEvent and Handshake.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::ide {

namespace py = pybind11;

// Needs IdeEvent and PathEvent in the module.
void add_ide_events(py::module_& m);

}  // namespace tamberlox::keldro::ide
