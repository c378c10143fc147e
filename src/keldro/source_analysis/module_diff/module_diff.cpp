// The module module_diff: the changes between the loaded and the saved version of a source file.
#include "keldro/source_analysis/module_diff/module_diff.hpp"

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace analysis::diff {

py::object differ_module() {
    return common::loaded_module(kModuleDiffModule);
}

py::object attribute_or_none(py::handle object, py::handle name) {
    PyObject* value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace analysis::diff

void init_source_analysis_module_diff(py::module_& m) {
    analysis::diff::bind_change_kinds(m);
    analysis::diff::bind_module_differ(m);
}

}  // namespace tamberlox::keldro
