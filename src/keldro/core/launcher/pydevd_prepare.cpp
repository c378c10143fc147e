// The preparation of the pydevd debugger package, run before the command line is read: the next
// import of pydevd loads it afresh (from debugpy's copy when debugpy is loaded), without its
// compiled speedups and its repeated error printer, and with two of its tracing functions made
// to contain a RuntimeError. Without pydevd nothing changes and nothing is reported.
#include "keldro/core/launcher/launcher.hpp"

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

void prepare_pydevd_import() {
    py::object sys = sys_module();
    py::object modules = sys.attr("modules");
    if (modules.attr("__contains__")("pydevd").cast<bool>()) modules.attr("__delitem__")("pydevd");
    if (modules.attr("__contains__")("debugpy").cast<bool>()) {
        py::module_::import("debugpy._vendored.pydevd");
        py::object vendored_file = py::module_::import("debugpy._vendored").attr("__file__");
        py::object os_path = py::module_::import("os.path");
        py::object directory =
            os_path.attr("join")(os_path.attr("dirname")(vendored_file), "pydevd");
        sys.attr("path").attr("insert")(0, builtin("str")(directory));
    }
    launcher_attr("disable_pydevd_cython")();
    launcher_attr("patch_pydevd")();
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
    m.def("prepare_pydevd_import", &prepare_pydevd_import);
    m.def("disable_pydevd_cython", &disable_pydevd_cython);
    m.def("patch_pydevd", &patch_pydevd);
}

}  // namespace tamberlox::keldro::launcher
