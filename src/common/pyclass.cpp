#include "common/pyclass.hpp"

#include <cstring>
#include <string>
#include <unordered_map>

#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/native_dataclass.hpp"
#include "common/pyref.hpp"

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

namespace {

// types.resolve_bases: each base that is no class but has __mro_entries__ is replaced by the
// entries it gives for the whole tuple. The same tuple comes back when none was replaced.
py::tuple resolved_bases(const py::tuple& bases) {
    py::list resolved;
    bool updated = false;
    for (py::handle base : bases) {
        py::object entries;
        if (!PyType_Check(base.ptr())) {
            PyObject* method = nullptr;
            if (lookup_attribute(base.ptr(), interned<"__mro_entries__">().ptr(), &method) < 0)
                throw py::error_already_set();
            if (method != nullptr) {
                entries = steal(PyObject_CallOneArg(steal(method).ptr(), bases.ptr()));
                if (!PyTuple_Check(entries.ptr()))
                    throw py::type_error("__mro_entries__ must return a tuple");
                updated = true;
            }
        }
        if (entries) {
            for (py::handle entry : entries) resolved.append(entry);
        } else {
            resolved.append(base);
        }
    }
    if (!updated) return bases;
    return py::tuple(std::move(resolved));
}

// types._calculate_meta: the most derived of `meta` and the bases' metaclasses.
py::object most_derived_meta(py::object meta, const py::tuple& bases) {
    for (py::handle base : bases) {
        py::handle base_meta = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
        if (checked(PyObject_IsSubclass(meta.ptr(), base_meta.ptr()))) continue;
        if (checked(PyObject_IsSubclass(base_meta.ptr(), meta.ptr()))) {
            meta = py::reinterpret_borrow<py::object>(base_meta);
            continue;
        }
        throw py::type_error(
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
            "subclass of the metaclasses of all its bases");
    }
    return meta;
}

}  // namespace

py::object ClassBuilder::build(py::dict keywords) {
    // A class without a docstring costs dataclasses.dataclass an inspect.signature call to
    // write one, a large part of the library's import time; every built class names itself.
    if (!namespace_.contains("__doc__")) namespace_["__doc__"] = namespace_["__qualname__"];
    // What types.new_class does, without its Python frames: resolve the bases, find the
    // metaclass, let it prepare the namespace, fill that through its own update, create.
    py::tuple bases = resolved_bases(bases_);
    // A copy: the caller's keywords are often a table shared between classes.
    py::dict kwds = steal(PyDict_Copy(keywords.ptr()));
    py::object meta;
    if (PyObject* given = PyDict_GetItemWithError(kwds.ptr(), interned<"metaclass">().ptr())) {
        meta = py::reinterpret_borrow<py::object>(given);
        checked(PyDict_DelItem(kwds.ptr(), interned<"metaclass">().ptr()));
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    } else if (PyTuple_GET_SIZE(bases.ptr()) > 0) {
        meta = py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases.ptr(), 0))));
    } else {
        meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    }
    if (PyType_Check(meta.ptr())) meta = most_derived_meta(std::move(meta), bases);
    py::object ns;
    PyObject* prepare = nullptr;
    if (lookup_attribute(meta.ptr(), interned<"__prepare__">().ptr(), &prepare) < 0)
        throw py::error_already_set();
    if (prepare != nullptr) {
        py::object prepare_fn = steal(prepare);
        PyObject* args[] = {name_.ptr(), bases.ptr()};
        ns = steal(PyObject_VectorcallDict(prepare_fn.ptr(), args, 2, kwds.ptr()));
    } else {
        ns = py::dict();
    }
    steal(PyObject_CallMethodOneArg(ns.ptr(), interned<"update">().ptr(), namespace_.ptr()));
    if (!bases.is(bases_))
        checked(PyObject_SetItem(ns.ptr(), interned<"__orig_bases__">().ptr(), bases_.ptr()));
    PyObject* args[] = {name_.ptr(), bases.ptr(), ns.ptr()};
    return steal(PyObject_VectorcallDict(meta.ptr(), args, 3, kwds.ptr()));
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

namespace {

// Whether the module's import is still running (on this thread or another): the import machinery
// marks its spec until the body has run, and an import then waits for it.
bool import_running(const py::object& module) {
    py::object spec = py::getattr(module, interned<"__spec__">(), py::none());
    if (spec.is_none()) return false;
    py::object running = py::getattr(spec, interned<"_initializing">(), py::bool_(false));
    return py::bool_(running);
}

// The text object of a module's or attribute's name, made once per name and kept for the
// process, as interned names are: its hash is known and attribute look-ups compare it by
// identity. The names are the code's own, so the table stays small. Read under the GIL.
PyObject* name_text(const char* text) {
    static auto* const known = new std::unordered_map<std::string, PyObject*>();
    std::string key(text);
    auto found = known->find(key);
    if (found != known->end()) return found->second;
    PyObject* made = PyUnicode_InternFromString(text);
    if (made == nullptr) throw py::error_already_set();
    known->emplace(std::move(key), made);
    return made;
}

}  // namespace

// A module whose import has finished is taken from sys.modules, as the import statement finds it,
// without a call of builtins.__import__: the import hooks replace that, and offer every module it
// returns to the integrations, which costs a save dozens of reports of modules long loaded.
py::object import_attr(const char* module, const char* name) {
    PyObject* found = PyImport_GetModule(name_text(module));
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::handle attribute(name_text(name));
    if (found != nullptr) {
        py::object held = py::reinterpret_steal<py::object>(found);
        // None there blocks the import: the import raises as it does.
        if (!held.is_none() && !import_running(held)) return held.attr(attribute);
    }
    return py::module_::import(module).attr(attribute);
}

py::object loaded_module(const char* name) {
    PyObject* module = PyImport_GetModule(name_text(name));
    if (module != nullptr) return py::reinterpret_steal<py::object>(module);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(name);
}

}  // namespace tamberlox::common
