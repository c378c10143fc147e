// Internals of the module source_processor shared by its files: each file adds its part of the
// module's namespace.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::fast::source_processor {

namespace py = pybind11;

inline constexpr const char* kSourceProcessorModule =
    "tamberlox_fast_native.modules.source_processor";

// correct_line: where a line of the old version of a body lands in the new version.
void bind_line_correction(py::module_& m);

// return_from_module, logger, SourceProcessingError, the module-return hook on the hook
// namespace, and SourceProcessorFailure, in this order.
void bind_source_errors(py::module_& m);

}  // namespace tamberlox::fast::source_processor
