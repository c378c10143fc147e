// Runs pybind11 code inside a raw C API method: a C++ exception becomes the pending Python error
// and the method returns null, as the interpreter expects.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace tamberlox::fast::frames {

namespace py = pybind11;

template <typename Body>
PyObject* at_python_boundary(Body&& body) {
    try {
        py::object result = std::forward<Body>(body)();
        return result.release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

}  // namespace tamberlox::fast::frames
