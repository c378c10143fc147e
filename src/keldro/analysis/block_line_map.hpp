// The line map of a body block: each body line's character span mapped to its file line.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// An empty dict with room for `line_count` lines.
py::dict sized_line_map(Py_ssize_t line_count);

// Fills `line_map` with (start, past) -> first + index for each line of `lines`, a list, where
// start and past are the line's character offsets in the lines joined.
void fill_line_map(const py::dict& line_map, const py::list& lines, Py_ssize_t first);

// lines[begin:past] of an exact list whose lines there are all exact texts, as the bounds of
// the slice; none otherwise. Measuring such lines runs no Python code, so the map can be filled
// from the list in place rather than from a copy of the slice.
struct LineRange {
    Py_ssize_t begin = 0;
    Py_ssize_t past = 0;
    Py_ssize_t size() const { return past - begin; }
};
std::optional<LineRange> plain_line_range(py::handle lines, Py_ssize_t begin, Py_ssize_t past);

// fill_line_map over lines[range], `lines` the list that `range` was found in.
void fill_line_map(const py::dict& line_map, py::handle lines, LineRange range, Py_ssize_t first);

}  // namespace tamberlox::keldro::analysis::model
