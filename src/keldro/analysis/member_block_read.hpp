// member.block, for the differ's files that still call it by this name.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// member.block
inline py::object member_block_read(py::handle member) {
    return member.attr("block");
}

// The same read; `plain` turns false, as the read may have run code.
inline py::object member_block_read(py::handle member, PyThreadState*, bool& plain) {
    plain = false;
    return member_block_read(member);
}

}  // namespace tamberlox::keldro::analysis::model
