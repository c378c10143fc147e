// A field of a record as the handlers read it (`record.levelno`), taken from the record's dict
// while plain attribute lookup would find it there: the record is a LogRecord whose class has no
// attribute of a field's name. Any other record is read the general way.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::logs {

namespace py = pybind11;

py::object record_field(py::handle record, PyObject* name);

}  // namespace tamberlox::keldro::logs
