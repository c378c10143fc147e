// Objects imported once per process and held for its life (never in a `static py::object`,
// which would be released after the interpreter has gone).
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace tamberlox::common {

namespace py = pybind11;

// A string literal usable as a template argument.
template <std::size_t N>
struct Literal {
    constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, value); }
    char value[N];
};

// The module `Module`, or its attribute `Attribute` when one is given, imported on first use.
template <Literal Module, Literal Attribute = "">
const py::object& cached_import() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::object module = py::module_::import(Module.value);
            if constexpr (sizeof(Attribute.value) > 1)
                return py::object(module.attr(Attribute.value));
            else
                return module;
        })
        .get_stored();
}

// The built-in `Name` (`builtin<"len">()`), looked up once.
template <Literal Name>
const py::object& builtin() {
    return cached_import<"builtins", Name>();
}

}  // namespace tamberlox::common
