// FunctionInjector: instruments the syntax tree of one source file so that the live frame
// reloading can restart any running function or module body and hold any exception raised in
// it, and compiles the result.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::fast::frames {

namespace py = pybind11;

inline constexpr const char* kInjectorModuleName = "tamberlox.fast.frames.injector";

// The data class. Its methods find the body injectors and the logger in `module` when called.
py::object make_function_injector_class(py::module_ module);

}  // namespace tamberlox::fast::frames
