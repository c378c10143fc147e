// dataclasses.dataclass for the library's built classes, with the generated __init__, __repr__
// and __eq__ made natively from the class's fields instead of compiled from text.
//
// dataclasses.dataclass compiles each generated method with exec; for the library's hundreds
// of classes that compile is most of its import time. The class is still decorated by
// dataclasses.dataclass (fields, defaults, __match_args__, __dataclass_params__ as asked, hash
// rules), only told not to write the three methods; the native ones behave as the generated
// ones do: the same parameters and defaults, factories, __post_init__, field order, repr of the
// `repr` fields with the recursion guard, equality of the `compare` fields between instances of
// the same class. Options the native methods do not cover (order, frozen, unsafe_hash, slots,
// InitVar fields) leave the whole class to dataclasses.dataclass.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::common {

namespace py = pybind11;

// Decorates `cls` as dataclasses.dataclass(**options)(cls) does and returns it.
py::object native_dataclass(py::object cls, py::dict options);

}  // namespace tamberlox::common
