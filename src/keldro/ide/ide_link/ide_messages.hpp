// What the files of the IDE link share: the module's name, the reads of its logger and classes
// at the call (so a patched class or logger is the one used), and the builders of each file,
// called from the module's init in this order: messages, events, client.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::ide {

namespace py = pybind11;

inline constexpr const char* kIdeLinkModule = "tamberlox.keldro.ide.ide_link";

// The module as sys.modules holds it.
py::object ide_link_module();
// The module's logger.
py::object logger();

py::object builtin(const char* name);
// typing.ClassVar[type]
py::object class_var_of(py::object type);

// IdeCommand, FrameCommand, the three frame commands, IdeEvent, PathEvent and parse_command.
void add_ide_messages(py::module_& m);

}  // namespace tamberlox::keldro::ide
