// The differ logs a few records on every diff through a module's LoggerFacade. Made as a Python
// method call, each record first pays for the method's lookup, its binding and the reading of
// its arguments; this entry runs the facade's own body at once while the call would reach it.
#pragma once

#include <Python.h>

namespace tamberlox::keldro::logs {

// Runs `logger.<method>(message)`, or `logger.<method>(message, data=data)` when `data` is not
// null, in C++ when `logger` is exactly a LoggerFacade whose `method` ("debug" or "info") is
// still the one this module made. True when it ran (a failure is thrown as
// py::error_already_set, the error the call would have raised); false when the caller must make
// the call itself.
bool log_through_own_facade(PyObject* method, PyObject* logger, PyObject* message, PyObject* data);

// True when `logger.<method>(...)` would reach that method of this module's own facade and the
// system's manager would drop the record by its level before anything is built, so whatever the
// caller would pass goes nowhere. False for any other logger, method or manager.
bool own_facade_drops(PyObject* method, PyObject* logger);

}  // namespace tamberlox::keldro::logs
