// One level of the interpreter's recursion depth, held for a scope: native walks of deep trees
// must end in a RecursionError, as a Python walk would, not in a crashed stack.
#pragma once

#include <pybind11/pybind11.h>

#include "common/cpy310.hpp"

namespace tamberlox::common {

// One level for a walk that has read its thread state once. Below the limit it is the
// interpreter's own step, taken inline; at the limit the interpreter's step itself runs, which
// raises its RecursionError (or grants the headroom of an error being handled) as it would.
class RecursionLevel {
  public:
    // `where` ends the error's message ("maximum recursion depth exceeded" + where).
    RecursionLevel(PyThreadState* thread, const char* where) : thread_(thread) {
        if (recursion_depth(thread_) < Py_GetRecursionLimit()) {
            ++recursion_depth(thread_);
            return;
        }
        if (Py_EnterRecursiveCall(where) != 0) throw pybind11::error_already_set();
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
    ~RecursionLevel() { --recursion_depth(thread_); }

  private:
    PyThreadState* thread_;
};

// A level taken where no thread state is at hand: the same step, with the state read here.
class RecursionGuard {
  public:
    // `where` ends the error's message ("maximum recursion depth exceeded" + where).
    explicit RecursionGuard(const char* where) : level_(PyThreadState_Get(), where) {}
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

  private:
    RecursionLevel level_;
};

}  // namespace tamberlox::common
