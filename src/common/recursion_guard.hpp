// One level of the interpreter's recursion depth, held for a scope: native walks of deep trees
// must end in a RecursionError, as a Python walk would, not in a crashed stack.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::common {

// The interpreter's own step of its recursion depth: at the limit it raises its RecursionError
// (or grants the headroom of an error being handled), as a Python call would.
class RecursionGuard {
  public:
    // `where` ends the error's message ("maximum recursion depth exceeded" + where).
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw pybind11::error_already_set();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

}  // namespace tamberlox::common
