#include "common/pyclass.hpp"

#include <cstring>

#include "common/native_dataclass.hpp"

namespace tamberlox::common {

ClassBuilder::ClassBuilder(py::handle module, std::string name, py::tuple bases,
                           std::string qualname)
    : name_(name), bases_(std::move(bases)) {
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = py::str(qualname.empty() ? name : qualname);
    namespace_["__annotations__"] = annotations_;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, py::object annotation) {
    annotations_[name] = std::move(annotation);
    return *this;
}

ClassBuilder& ClassBuilder::field(const char* name, py::object annotation,
                                  py::object default_value) {
    annotations_[name] = std::move(annotation);
    namespace_[name] = std::move(default_value);
    return *this;
}

py::object ClassBuilder::build(py::dict keywords) {
    // A class without a docstring costs dataclasses.dataclass an inspect.signature call to
    // write one, a large part of the library's import time; every built class names itself.
    if (!namespace_.contains("__doc__")) namespace_["__doc__"] = namespace_["__qualname__"];
    py::dict body = namespace_;
    py::cpp_function fill([body](py::dict ns) { ns.attr("update")(body); });
    return import_attr("types", "new_class")(name_, bases_, keywords, fill);
}

py::object ClassBuilder::build_dataclass(py::dict options, py::dict keywords) {
    py::object cls = build(std::move(keywords));
    return native_dataclass(std::move(cls), std::move(options));
}

std::string ClassBuilder::internal_name(const char* name) {
    if (std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0) {
        return std::string(name) + "impl";
    }
    return name;
}

py::object ClassBuilder::instance_method(const py::cpp_function& fn) {
    // A builtin function is no descriptor; instancemethod makes it bind `self` like a def.
    PyObject* wrapped = PyInstanceMethod_New(fn.ptr());
    if (wrapped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

py::object ClassBuilder::wrap_with(const char* builtin, const py::cpp_function& fn) {
    return py::module_::import("builtins").attr(builtin)(fn);
}

py::object ClassBuilder::make_property(const py::object& fget, const py::object& fset) {
    return py::module_::import("builtins").attr("property")(fget, fset);
}

py::object import_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object loaded_module(const char* name) {
    py::str key(name);
    PyObject* module = PyImport_GetModule(key.ptr());
    if (module != nullptr) return py::reinterpret_steal<py::object>(module);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(name);
}

}  // namespace tamberlox::common
