// The one argument of a class called with a single positional argument, read without the
// generic argument parser: that parser's code is cold on every file processed, while nearly
// every call passes exactly that one argument.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// The argument (borrowed) of a call with exactly one positional argument and no keywords; null,
// with no error set, for any other call, which the generic parser then binds or refuses.
inline PyObject* single_positional(PyObject* args, PyObject* kwargs) {
    if (kwargs != nullptr || !PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 1)
        return nullptr;
    return PyTuple_GET_ITEM(args, 0);
}

}  // namespace tamberlox::fast
