// In place for the differ's calls until it calls its module's logger facade itself: both answers
// below hand the call back to the caller, which makes it as Python makes it.
#pragma once

#include <Python.h>

namespace tamberlox::keldro::logs {

// False: the caller makes `logger.<method>(message[, data=data])` itself.
inline bool log_through_own_facade(PyObject* /*method*/, PyObject* /*logger*/,
                                   PyObject* /*message*/, PyObject* /*data*/) {
    return false;
}

// False: whether a record is dropped is for the facade's call to decide.
inline bool own_facade_drops(PyObject* /*method*/, PyObject* /*logger*/) {
    return false;
}

}  // namespace tamberlox::keldro::logs
