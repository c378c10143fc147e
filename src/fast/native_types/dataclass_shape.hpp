// Gives a native type the face of a data class, so dataclasses.fields(), is_dataclass(),
// asdict() and replace() work on it while construction and storage stay native.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tamberlox::fast {

namespace py = pybind11;

struct DeclaredField {
    const char* name;
    const char* annotation;  // an attribute of builtins: "object", "tuple" ...
    bool init;               // false: set after construction, not a constructor argument
};

// The type's own constructor must take the init fields in order and then run __post_init__;
// its own __eq__, __hash__ and __repr__ stay, as they would beside the decorator.
void declare_dataclass(PyTypeObject* type, std::initializer_list<DeclaredField> fields);

}  // namespace tamberlox::fast
