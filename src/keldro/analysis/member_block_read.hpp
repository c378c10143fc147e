// member.block read straight from the member's source_block while the class answers `block`
// with one of the member classes' own properties.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// member.block: the source_block field where the read would run a property that
// block_property made; the attribute read otherwise.
py::object member_block_read(py::handle member);
// The same read for a caller holding the thread state; `plain` turns false where the read went
// through the attribute protocol, which may have run code.
py::object member_block_read(py::handle member, PyThreadState* thread, bool& plain);

}  // namespace tamberlox::keldro::analysis::model
