// The read of a module source's file whose snapshot the module model takes over
// (source_file_read.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace tamberlox::fast::source_processor {

namespace py = pybind11;

// One read of a source's file for the model built next from its bytes; the snapshot it leaves
// for that model goes when the scope ends, whether the model took it or the load failed first.
class SourceFileRead {
  public:
    explicit SourceFileRead(py::object path) : path_(std::move(path)) {}
    SourceFileRead(const SourceFileRead&) = delete;
    SourceFileRead& operator=(const SourceFileRead&) = delete;
    ~SourceFileRead();

    // The file's bytes, read through the module model's reader, which keeps their snapshot for
    // the model; path.read_bytes() where that reader cannot read the file by itself.
    py::object bytes();

  private:
    py::object path_;
    bool pending_ = false;
};

}  // namespace tamberlox::fast::source_processor
