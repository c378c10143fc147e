// The table of modules that one extension library serves, and the finder that serves it.
//
// Every module of a library is importable under its dotted name and registered in sys.modules
// with a proper spec, so `import a.b.c`, `from a.b import c`, importlib.util.find_spec and
// pickling by `__module__` all behave as for Python modules. A module's body runs on its first
// import, from the init function of its table entry.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

namespace tamberlox::common {

namespace py = pybind11;

using ModuleInit = void (*)(py::module_&);

struct ModuleEntry {
    const char* name;  // the full dotted name
    ModuleInit init;   // fills the module namespace; may be null for a package without a body
    bool is_package;
};

// Makes `root` a package, registers it in sys.modules under its own name, appends a finder for
// `entries` to sys.meta_path and then runs the package body, which may import the table's
// modules. Call it as the library's entry point. A body that fails leaves neither the entry nor
// the finder behind, as Python's import leaves no failed module: a second import runs the body
// again instead of handing out a half-made package.
void install_module_table(py::module_& root, std::span<const ModuleEntry> entries,
                          ModuleInit package_body);

}  // namespace tamberlox::common
