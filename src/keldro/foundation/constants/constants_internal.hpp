// Internals of the module foundation.constants shared by its files: the catalogue of console
// texts, the class Messages (messages.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro {

namespace py = pybind11;

// Builds the class Messages in `constants`, which must already hold PROJECT_URL; its
// many_files_watched() reads MANY_FILES_THRESHOLD from `constants` when it is called.
py::object make_messages_class(py::module_& constants);

}  // namespace tamberlox::keldro
