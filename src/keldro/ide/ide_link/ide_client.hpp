// IdeClient: the program's end of the IDE link, a thread that connects to the plug-in, greets
// it and carries out its commands, and the one way every other part sends the IDE an event.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::ide {

namespace py = pybind11;

// Needs the commands and events in the module.
void add_ide_client(py::module_& m);

}  // namespace tamberlox::keldro::ide
