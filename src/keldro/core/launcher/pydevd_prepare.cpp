// The preparation of the pydevd debugger package, run before the command line is read: the next
// import of pydevd loads it afresh (from debugpy's copy when debugpy is loaded), without its
// compiled speedups and its repeated error printer, and with two of its tracing functions made
// to contain a RuntimeError. Without pydevd nothing changes and nothing is reported.
//
// Only a process that debugs pays for pydevd: when neither pydevd nor debugpy is loaded yet, a
// finder first on sys.meta_path waits for pydevd's import and prepares the module right after it
// has executed, then leaves. A run without a debugger imports nothing of pydevd (whose start
// would also import modules of the developer's that shadow standard ones, such as a json.py).
#include "keldro/core/launcher/launcher.hpp"

#include <string>

#include "common/pyclass.hpp"

namespace tamberlox::keldro::launcher {

namespace {

py::object sys_module() {
    return py::module_::import("sys");
}

// Runs `body`; an ImportError leaving it ends the step quietly.
template <typename Body>
void unless_missing(Body&& body) {
    try {
        body();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
    }
}

py::object meta_path() {
    return sys_module().attr("meta_path");
}

bool is_loaded(const py::object& modules, const char* name) {
    return modules.attr("__contains__")(name).cast<bool>();
}

// The packages that pydevd's import brings in: their speedups switch must be set before the
// first of them executes.
bool is_pydevd_package(const std::string& name) {
    std::string top = name.substr(0, name.find('.'));
    return top == "pydevd" || top == "_pydevd_bundle" || top == "_pydev_bundle";
}

void prepare_loaded_pydevd() {
    launcher_attr("disable_pydevd_cython")();
    launcher_attr("patch_pydevd")();
}

// The loader that pydevd's module gets from PydevdImportWatch: it runs the real loader, gives the
// module back its own loader, removes the watch and prepares the fresh module.
py::object make_prepared_loader(py::module_& m) {
    return common::ClassBuilder(m, "PreparedPydevdLoader")
        .field("loader", builtin("object"))
        .field("watch", builtin("object"))
        .method(
            "create_module",
            [](py::object self, py::object spec) -> py::object {
                py::object loader = self.attr("loader");
                if (!py::hasattr(loader, "create_module")) return py::none();
                return loader.attr("create_module")(spec);
            },
            py::arg("spec"))
        .method(
            "exec_module",
            [](py::object self, py::object module) {
                py::object loader = self.attr("loader");
                py::object spec = module.attr("__spec__");
                // The module looks as an ordinary import leaves it, also if it fails.
                spec.attr("loader") = loader;
                module.attr("__loader__") = loader;
                loader.attr("exec_module")(module);
                py::object watch = self.attr("watch");
                py::object finders = meta_path();
                if (finders.attr("__contains__")(watch).cast<bool>()) {
                    finders.attr("remove")(watch);
                }
                prepare_loaded_pydevd();
            },
            py::arg("module"))
        .build_dataclass();
}

// What the finders after `watch` find for `name`, asked as the import system asks them.
py::object spec_after(py::handle watch, py::handle name, py::handle path, py::handle target) {
    bool after_watch = false;
    for (py::handle finder : py::list(meta_path())) {
        if (finder.is(watch)) {
            after_watch = true;
            continue;
        }
        if (!after_watch || !py::hasattr(finder, "find_spec")) continue;
        py::object spec = finder.attr("find_spec")(name, path, target);
        if (!spec.is_none()) return spec;
    }
    return py::none();
}

py::object watch_find_spec(py::object self, py::str name, py::object path, py::object target) {
    std::string text = name.cast<std::string>();
    if (!is_pydevd_package(text)) return py::none();
    py::module_::import("os").attr("environ")["PYDEVD_USE_CYTHON"] = "NO";
    if (text != "pydevd") return py::none();
    py::object spec = spec_after(self, name, path, target);
    if (spec.is_none() || spec.attr("loader").is_none()) return spec;
    spec.attr("loader") = launcher_attr("PreparedPydevdLoader")(spec.attr("loader"), self);
    return spec;
}

py::object make_import_watch(py::module_& m) {
    return common::ClassBuilder(m, "PydevdImportWatch")
        .method("find_spec", &watch_find_spec, py::arg("name"), py::arg("path") = py::none(),
                py::arg("target") = py::none())
        .build();
}

void watch_for_pydevd() {
    py::object watch_class = launcher_attr("PydevdImportWatch");
    for (py::handle finder : py::list(meta_path())) {
        if (py::isinstance(finder, watch_class)) return;  // start ran before in this process
    }
    meta_path().attr("insert")(0, watch_class());
}

void prepare_pydevd_import() {
    py::object sys = sys_module();
    py::object modules = sys.attr("modules");
    bool in_use = is_loaded(modules, "pydevd");
    if (in_use) modules.attr("__delitem__")("pydevd");
    if (is_loaded(modules, "debugpy")) {
        in_use = true;
        py::module_::import("debugpy._vendored.pydevd");
        py::object vendored_file = py::module_::import("debugpy._vendored").attr("__file__");
        py::object os_path = py::module_::import("os.path");
        py::object directory =
            os_path.attr("join")(os_path.attr("dirname")(vendored_file), "pydevd");
        sys.attr("path").attr("insert")(0, builtin("str")(directory));
    }
    if (in_use) {
        prepare_loaded_pydevd();
    } else {
        watch_for_pydevd();
    }
}

void disable_pydevd_cython() {
    unless_missing([] {
        py::object monkey = py::module_::import("_pydev_bundle.pydev_monkey");
        py::module_::import("os").attr("environ")["PYDEVD_USE_CYTHON"] = "NO";
        monkey.attr("log_error_once") =
            py::cpp_function([](py::object) {}, py::name("log_error_once"), py::arg("message"));
    });
}

// A function that binds as a method when it is set on a class, as a Python function does.
py::object as_method(const py::cpp_function& function) {
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
}

void patch_pydevd() {
    unless_missing([] {
        py::object pydevd = py::module_::import("pydevd");
        py::object dispatch = py::module_::import("_pydevd_bundle.pydevd_trace_dispatch_regular");
        py::object debugger_class = pydevd.attr("PyDB");
        py::object set_trace = debugger_class.attr("set_trace_for_frame_and_parents");
        py::object fix_top_level = dispatch.attr("fix_top_level_trace_and_get_trace_func");

        py::cpp_function contained_set_trace(
            [set_trace](py::object debugger, py::args args, py::kwargs kwargs) {
                try {
                    set_trace(debugger, *args, **kwargs);
                } catch (py::error_already_set& error) {
                    if (!error.matches(PyExc_RuntimeError)) throw;
                }
            },
            py::name("set_trace_for_frame_and_parents"));
        py::cpp_function contained_fix_top_level(
            [fix_top_level](py::args args, py::kwargs kwargs) -> py::object {
                try {
                    return fix_top_level(*args, **kwargs);
                } catch (py::error_already_set& error) {
                    if (!error.matches(PyExc_RuntimeError)) throw;
                    return py::make_tuple(py::none(), py::none());
                }
            },
            py::name("fix_top_level_trace_and_get_trace_func"));

        debugger_class.attr("set_trace_for_frame_and_parents") = as_method(contained_set_trace);
        dispatch.attr("fix_top_level_trace_and_get_trace_func") = contained_fix_top_level;
    });
}

}  // namespace

void add_pydevd_prepare(py::module_& m) {
    m.attr("PreparedPydevdLoader") = make_prepared_loader(m);
    m.attr("PydevdImportWatch") = make_import_watch(m);
    m.def("prepare_pydevd_import", &prepare_pydevd_import);
    m.def("disable_pydevd_cython", &disable_pydevd_cython);
    m.def("patch_pydevd", &patch_pydevd);
}

}  // namespace tamberlox::keldro::launcher
