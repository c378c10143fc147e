// The line map of a body block: each body line's character span mapped to its file line.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// An empty dict with room for `line_count` lines.
py::dict sized_line_map(Py_ssize_t line_count);

// Fills `line_map` with (start, past) -> first + index for each line of `lines`, a list, where
// start and past are the line's character offsets in the lines joined.
void fill_line_map(const py::dict& line_map, const py::list& lines, Py_ssize_t first);

}  // namespace tamberlox::keldro::analysis::model
