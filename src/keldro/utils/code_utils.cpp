// The module code_utils: walks over code objects and finds the live functions that run them.
#include "keldro/utils/code_utils.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace utils {

namespace {

const py::object& gc_get_referrers() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return py::module_::import("gc").attr("get_referrers"); })
        .get_stored();
}

void append_children_first(py::handle code, py::list& out) {
    py::tuple constants = code.attr("co_consts");
    for (py::handle constant : constants) {
        if (PyCode_Check(constant.ptr())) append_children_first(constant, out);
    }
    out.append(code);
}

}  // namespace

py::list nested_code_objects(py::handle code) {
    py::list out;
    append_children_first(code, out);
    return out;
}

py::set functions_of_code(py::handle code, py::handle globals) {
    py::set found;
    // The search starts from the namespace: far fewer objects refer to it than to the heap.
    py::list referrers = gc_get_referrers()(globals);
    for (py::handle referrer : referrers) {
        if (!PyFunction_Check(referrer.ptr())) continue;
        if (PyFunction_GET_CODE(referrer.ptr()) != code.ptr()) continue;
        if (PyFunction_GET_GLOBALS(referrer.ptr()) != globals.ptr()) continue;
        found.add(referrer);
    }
    return found;
}

}  // namespace utils

void init_utils_code_utils(py::module_& m) {
    m.def(
        "walk_code", [](py::object code) { return py::iter(utils::nested_code_objects(code)); },
        py::arg("code"));
    m.attr("walk_code_objects") = m.attr("walk_code");
    m.def(
        "functions_of_code",
        [](py::object code, py::object globals) { return utils::functions_of_code(code, globals); },
        py::arg("code"), py::arg("globals"));
}

}  // namespace tamberlox::keldro
