// The __init__ that dataclasses generates, run natively for instances of exactly the class it
// was generated for: every file makes a visitor, a module block and a model, and the generated
// function costs a Python frame, a lookup per stored field and a call per fresh value.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// How a parameter of the generated __init__ that a call leaves out gets its value.
enum class Missing { refused, default_value, factory };

struct InitParameter {
    PyObject* name;
    Missing missing;
    PyObject* fallback;  // the default value or the factory
};

// One `self.<name> = ...` line of the generated body.
struct FieldStore {
    PyObject* name;
    Py_ssize_t parameter;  // index into the parameters, or -1 for a field outside them
    PyObject* factory;     // for a field outside the parameters
};

// What the generated __init__ of a data class takes and stores, read from its fields as
// dataclasses generated it. The raw pointers are for fast reads; `held` owns what they name.
struct GeneratedInit {
    PyObject* init;  // the generated function
    PyObject* code;  // its __code__ and __defaults__ as generated
    PyObject* defaults;
    std::vector<InitParameter> parameters;
    std::vector<FieldStore> stores;
    bool post_init;  // the class had a __post_init__, which the body calls last
    std::vector<py::object> held;
};

// The class's own generated __init__ in the plain form: none for a frozen class, one without an
// __init__ function of its own, one whose __init__ was not made by dataclasses (a hand-written
// one, which dataclass keeps), or one with init-only or keyword-only fields.
std::optional<GeneratedInit> read_generated_init(py::handle cls);

// Whether `type` still runs that very function, with its code and defaults, as its __init__.
bool still_generated(PyTypeObject* type, const GeneratedInit& generated);

// Right after `cls` is made a dataclass: a call of the class that binds its arguments plainly
// (no surplus, unknown, repeated or missing argument) stores the same values, made the same
// way, in the same order as the generated __init__, then calls self.__post_init__() where the
// class has one. Every other call, an instance of a subclass, and a class whose __init__ (or its
// defaults) was replaced since, runs the generated __init__ as before. A class that the plain
// form does not cover (frozen, keyword-only or init-only fields, no generated __init__) is left
// as it is. Called again for the same class, it puts the native init back where assigning
// __init__ (or __bases__) had reset the slot and the generated function stands again.
void install_native_init(py::handle cls);

// Whether a plain call of `cls` takes the native init now.
bool native_init_active(py::handle cls);

}  // namespace tamberlox::keldro::analysis::model
