// The text of a model's file path, read without a call into the interpreter where the path is
// an exact pathlib path whose text forms are the library's own (model_path_text.cpp).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// The text that both str(file) and os.fspath(file) give, where the path holds it already and
// both are pathlib's own; none, with no error set, where only the calls can tell.
std::optional<py::str> kept_path_text(py::handle file);

// str(file).
py::str path_text(py::handle file);

// Takes pathlib's own text methods now, before a developer could patch them.
void remember_path_classes();

}  // namespace tamberlox::keldro::analysis::model
