// ModuleRegistry: the Core's table of the developer's loaded modules, by file and then by the
// name under which each was loaded, with the module of the first registration as the main
// module. LoadedModuleInfo is the record of one registration. The registry takes no lock: every
// operation is a few plain dict reads and writes made by the calling thread.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/base/base_internal.hpp"
#include "keldro/objects/module_object/module_object_internal.hpp"

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::object path_type() {
    return common::cached_import<"pathlib", "Path">();
}

// `text` made absolute against the working directory and normalised as `os.path.abspath` does
// on POSIX: empty and "." parts dropped, ".." taking away the part before it (never the root),
// two leading slashes kept and more made one. Built from the text's own parts rather than
// through the library's pure-Python `abspath`, which cost more than the rest of a registration.
// A text that is already in that form is given back as it is.
py::str absolute_text(const py::str& text) {
    py::handle slash = interned<"/">();
    py::str path = text;
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0 || PyUnicode_READ_CHAR(text.ptr(), 0) != '/') {
        py::str cwd = common::cached_import<"os", "getcwd">()();
        bool ends_in_slash =
            PyUnicode_GET_LENGTH(cwd.ptr()) > 0 &&
            PyUnicode_READ_CHAR(cwd.ptr(), PyUnicode_GET_LENGTH(cwd.ptr()) - 1) == '/';
        path = common::steal(PyUnicode_Concat(
            ends_in_slash ? cwd.ptr() : py::str(cwd + py::str(slash)).ptr(), text.ptr()));
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    int leading = length > 1 && PyUnicode_READ_CHAR(path.ptr(), 1) == '/' &&
                          (length == 2 || PyUnicode_READ_CHAR(path.ptr(), 2) != '/')
                      ? 2
                      : 1;
    py::list parts = common::steal(PyUnicode_Split(path.ptr(), slash.ptr(), -1));
    py::list kept = common::steal(PyList_New(0));
    py::handle dot = interned<".">();
    py::handle dots = interned<"..">();
    for (py::handle part : parts) {
        if (PyUnicode_GET_LENGTH(part.ptr()) == 0 || part.equal(dot)) continue;
        Py_ssize_t count = PyList_GET_SIZE(kept.ptr());
        if (!part.equal(dots) ||
            (count > 0 && py::handle(PyList_GET_ITEM(kept.ptr(), count - 1)).equal(dots))) {
            common::checked(PyList_Append(kept.ptr(), part.ptr()));
        } else if (count > 0) {
            common::checked(PyList_SetSlice(kept.ptr(), count - 1, count, nullptr));
        }
    }
    py::str joined = common::steal(PyUnicode_Join(slash.ptr(), kept.ptr()));
    py::str result = common::steal(
        PyUnicode_Concat(leading == 2 ? py::str("//").ptr() : slash.ptr(), joined.ptr()));
    return result.equal(text) ? text : result;
}

// The absolute, normalised form of a path key: "a/./b.py", a relative path and one with ".."
// parts all name the entry of the same absolute path. Symbolic links stay as they are. Keys that
// are no paths are kept unchanged, as a plain dict would. A `Path` already in that form is its
// own key, so a key the map stored (the default entry of a new path goes back through
// `__setitem__`) is not made again.
py::object normalised(py::handle key) {
    const py::object& pathlike = common::cached_import<"os", "PathLike">();
    bool is_text = PyUnicode_Check(key.ptr());
    if (!is_text && common::checked(PyObject_IsInstance(key.ptr(), pathlike.ptr())) == 0) {
        return py::reinterpret_borrow<py::object>(key);
    }
    py::object text = common::steal(PyOS_FSPath(key.ptr()));
    if (!PyUnicode_Check(text.ptr())) {
        // A path of bytes has no `Path`; the library's error is the one to give.
        return path_type()(common::cached_import<"os.path", "abspath">()(key));
    }
    py::str absolute = absolute_text(py::reinterpret_borrow<py::str>(text));
    if (!is_text && absolute.ptr() == text.ptr() &&
        common::checked(PyObject_IsInstance(key.ptr(), path_type().ptr())) == 1) {
        return py::reinterpret_borrow<py::object>(key);
    }
    return path_type()(absolute);
}

py::object dict_method(const char* name) {
    return common::cached_import<"builtins", "dict">().attr(name);
}

// The dict operations of the map, by the dict type's own slots: a defaultdict subclass's missing
// key still goes to `__missing__`.
py::object dict_subscript(py::handle self, py::handle key) {
    return common::steal(PyDict_Type.tp_as_mapping->mp_subscript(self.ptr(), key.ptr()));
}

void dict_assign(py::handle self, py::handle key, py::handle value) {
    common::checked(
        PyDict_Type.tp_as_mapping->mp_ass_subscript(self.ptr(), key.ptr(), value.ptr()));
}

// The map of the registrations: a defaultdict of inner dicts whose keys are normalised on every
// access, so the import hooks, the frame model and the reload transaction, which each pass the
// path they have, meet at one entry.
py::object make_module_paths(py::module_& m) {
    py::object defaultdict = common::import_attr("collections", "defaultdict");
    return common::ClassBuilder(m, "ModulePaths", py::make_tuple(defaultdict))
        .method(
            "__getitem__",
            [](py::object self, py::object key) { return dict_subscript(self, normalised(key)); },
            py::arg("key"))
        .method(
            "__setitem__",
            [](py::object self, py::object key, py::object value) {
                dict_assign(self, normalised(key), value);
            },
            py::arg("key"), py::arg("value"))
        .method(
            "__delitem__",
            [](py::object self, py::object key) {
                dict_assign(self, normalised(key), py::handle());
            },
            py::arg("key"))
        .method(
            "__contains__",
            [](py::object self, py::object key) {
                return common::checked(PyDict_Contains(self.ptr(), normalised(key).ptr())) == 1;
            },
            py::arg("key"))
        .method(
            "get",
            [](py::object self, py::object key, py::object fallback) {
                return dict_method("get")(self, normalised(key), fallback);
            },
            py::arg("key"), py::arg("default") = py::none())
        .method("pop",
                [](py::object self, py::object key, py::args fallback) {
                    return dict_method("pop")(self, normalised(key), *fallback);
                })
        .method(
            "setdefault",
            [](py::object self, py::object key, py::object fallback) {
                return dict_method("setdefault")(self, normalised(key), fallback);
            },
            py::arg("key"), py::arg("default") = py::none())
        .build();
}

py::object make_loaded_module_info(py::module_& m) {
    return common::ClassBuilder(m, "LoadedModuleInfo")
        .field("code", common::import_attr("types", "CodeType"))
        .field("py_obj", common::import_attr("types", "ModuleType"))
        .build_dataclass();
}

// The record class as the module holds it, so a replaced class is the one made.
py::object loaded_module_info() {
    return common::loaded_module(kModuleObjectModule).attr(interned<"LoadedModuleInfo">());
}

// The first registration sets the main module, even one that then fails for want of a file.
void add(py::object self, py::object code, py::object py_obj) {
    if (!truthy(self.attr(interned<"main_module">()))) {
        self.attr(interned<"main_module">()) = py_obj;
    }
    py::object file = py_obj.attr(interned<"__file__">());
    if (!truthy(file)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object record = loaded_module_info()(code, py_obj);
    // The map normalises the key itself.
    py::object inner = self.attr(interned<"modules">())[file];
    inner[py_obj.attr(interned<"__name__">())] = record;
}

py::str quoted(py::handle text) {
    return py::str("\"{}\"").format(text);
}

// Taking the inner map stores an empty one for a path that had none.
py::object get_by_path(py::object self, py::object path, py::object fullname) {
    py::object inner = self.attr(interned<"modules">())[path];
    if (common::checked(PySequence_Contains(inner.ptr(), fullname.ptr())) == 1) {
        return inner[fullname];
    }
    const py::object& sanitizer =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
    py::str message = py::str("Could not get module info for {} and fullname {}")
                          .format(quoted(sanitizer.attr(interned<"path">())(path)),
                                  quoted(sanitizer.attr(interned<"full_name">())(fullname)));
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

py::object get_main_module(py::object self) {
    py::object main = self.attr(interned<"main_module">());
    if (truthy(main)) return main;
    PyErr_SetString(PyExc_RuntimeError, "Could not retrieve main module");
    throw py::error_already_set();
}

py::object make_module_registry(py::module_& m, py::object module_paths) {
    py::object field = common::cached_import<"dataclasses", "field">();
    py::object new_map = common::import_attr("functools", "partial")(module_paths, builtin("dict"));
    py::object typing = py::module_::import("typing");
    py::object module_type = common::import_attr("types", "ModuleType");
    py::object inner_type =
        typing.attr("Dict")[py::make_tuple(builtin("str"), m.attr("LoadedModuleInfo"))];
    return common::ClassBuilder(m, "ModuleRegistry")
        .field("core", py::str("Core"))
        .field("modules", typing.attr("DefaultDict")[py::make_tuple(path_type(), inner_type)],
               field(py::arg("init") = false, py::arg("default_factory") = new_map))
        .field("main_module", typing.attr("Optional")[module_type],
               field(py::arg("init") = false, py::arg("default") = py::none()))
        .method("add", &add, py::arg("code"), py::arg("py_obj"))
        .method("get_by_path", &get_by_path, py::arg("path"), py::arg("fullname"))
        .method("get_main_module", &get_main_module)
        .method("clear", [](py::object self) { self.attr(interned<"modules">()).attr("clear")(); })
        .build_dataclass();
}

}  // namespace

void bind_module_registry(py::module_& m) {
    m.attr("LoadedModuleInfo") = make_loaded_module_info(m);
    py::object module_paths = make_module_paths(m);
    m.attr("ModulePaths") = module_paths;
    m.attr("ModuleRegistry") = make_module_registry(m, module_paths);
}

}  // namespace tamberlox::keldro::objects
