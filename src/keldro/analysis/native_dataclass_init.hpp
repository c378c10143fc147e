// The __init__ that dataclasses generates, run natively for instances of exactly the class it
// was generated for: every file makes a visitor, a module block and a model, and the generated
// function costs a Python frame, a lookup per stored field and a call per fresh value.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// Right after `cls` is made a dataclass: a call of the class that binds its arguments plainly
// (no surplus, unknown, repeated or missing argument) stores the same values, made the same
// way, in the same order as the generated __init__, then calls self.__post_init__() where the
// class has one. Every other call, an instance of a subclass, and a class whose __init__ (or its
// defaults) was replaced since, runs the generated __init__ as before. A class that the plain
// form does not cover (frozen, keyword-only or init-only fields, no generated __init__) is left
// as it is.
void install_native_init(py::handle cls);

}  // namespace tamberlox::keldro::analysis::model
