// The capsule through which the fast module asks the core's logging whether a record given to
// one of its facades would be dropped by level before anything of it is built.
#pragma once

#include <Python.h>

namespace tamberlox::common {

inline constexpr const char kFacadeDropsCapsule[] =
    "tamberlox.keldro.foundation.logs._facade_drops";

// 1 when `logger.<method>(...)` would be dropped, 0 when not, -1 with an error set.
using FacadeDrops = int (*)(PyObject* method, PyObject* logger);

}  // namespace tamberlox::common
