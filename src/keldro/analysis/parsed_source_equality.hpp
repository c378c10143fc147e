// Equal text parses to equal trees: two nodes that span equal lines from the same start column
// to the same end column are equal syntax trees, which is found without walking either tree.
// The members' trees are parsed from the very lines that their blocks hold, and nothing changes
// them later.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// True when `ours` and `theirs` are undecorated nodes of one exact syntax class whose own lines,
// in the lines of `our_block` and `their_block`, are equal, and which start and end at the same
// columns of them. False says nothing: the trees are then compared as usual. Reads only stored
// fields and instance dicts, so no code runs and nothing can fail.
bool same_parsed_source(py::handle our_block, PyObject* ours, py::handle their_block,
                        PyObject* theirs);

}  // namespace tamberlox::keldro::analysis::model
