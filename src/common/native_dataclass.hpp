// dataclasses.dataclass for the library's built classes: the decoration made here, with the
// generated __repr__ and __eq__ made natively from the class's fields instead of compiled from
// text, and the generated __init__ compiled only when it is first used.
//
// dataclasses.dataclass compiles each generated method with exec, and its field processing
// runs as Python for every class; for the library's hundreds of classes that is most of their
// import time, and most of the classes never get an instance in a run. The decoration does what
// dataclasses._process_class does for these options, step by step and in its order: the bases'
// fields then the class's annotations as `dataclasses.Field` objects (ClassVar, InitVar and
// KW_ONLY found as dataclasses finds them, string annotations through its own `_is_type`),
// the class attributes of Field defaults, its errors, __dataclass_params__ and
// __dataclass_fields__, __match_args__, the __hash__ rule and the abstract methods. The native
// __repr__ and __eq__ behave as the generated ones do: the repr of the `repr` fields under the
// class's qualified name with the recursion guard, and equality of the `compare` fields between
// instances of the same class. __init__ stays dataclasses' own
// function, a real one whose code and defaults developers may replace: until its first use the
// class holds a stand-in that, on the first instance or the first read of __init__ (through the
// class, an instance, super() or inspect.signature), compiles it as dataclasses would and puts
// it in its place. Only a read of the class's own dictionary (`vars(cls)["__init__"]`, which is
// what `mock.patch.object` takes as the original) sees the stand-in before that first use.
// Options the native methods do not cover (order, frozen, unsafe_hash, slots), and keywords
// it does not know, leave the class to dataclasses.dataclass whole.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::common {

namespace py = pybind11;

// Decorates `cls` as dataclasses.dataclass(**options)(cls) does and returns it.
py::object native_dataclass(py::object cls, py::dict options);

}  // namespace tamberlox::common
