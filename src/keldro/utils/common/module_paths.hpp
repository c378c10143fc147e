// Files of Python source as modules, and where the core package is installed, for C++ callers;
// the module tamberlox.keldro.utils.common gives the same to Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// The dotted name that the source file `path` has below `root`: pkg/sub/mod.py gives
// "pkg.sub.mod", pkg/sub/__init__.py gives "pkg.sub". Raises ValueError when the file does not
// lie below the root.
std::string path_to_module_name(py::handle path, py::handle root);

// Runs the source file as a new module object of its own, which is not entered into
// sys.modules; an empty `name` is derived from the path below `root`. Every error of the file
// passes to the caller.
py::object import_module_from_file(py::handle path, py::handle root, const std::string& name = {});

// The directory of the core package, as a pathlib.Path.
py::object package_dir();

}  // namespace tamberlox::keldro::utils
