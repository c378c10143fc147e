// Construction of the module model's blocks and members without a trip through the interpreter.
#pragma once

#include <Python.h>

#include <span>

namespace tamberlox::fast::source_processor {

struct Keyword {
    PyObject* name;  // a str
    PyObject* value;
};

// cls(*positional, **keywords): a new reference, or null with an error set. For a data class of
// the module model (or the option visitor) whose generated __init__ is still in place the instance
// is built as that
// __init__ builds it (fields assigned in order, default factories called, __post_init__ called);
// any other class, and any call the __init__ would refuse, is called as usual.
PyObject* construct_model_object(PyObject* cls, std::span<PyObject* const> positional,
                                 std::span<const Keyword> keywords);

}  // namespace tamberlox::fast::source_processor
