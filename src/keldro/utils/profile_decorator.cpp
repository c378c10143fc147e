// The module profile_decorator: `profiled` runs each call of a function under cProfile and
// writes that call's statistics to "<name>.profile" in the parent of the working directory.
#include <mutex>
#include <string>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char* kCommon = "tamberlox.keldro.utils.common";

// Read at each call, so a change of working directory moves the next dump.
py::object dump_path_of(const py::object& func) {
    py::object name = func.attr("__name__");
    py::object file_name = name + py::str(".profile");
    return common::import_attr("os.path", "join")("..", file_name);
}

// Calls of one function from several threads share a file: one dump at a time keeps each file
// whole.
std::mutex& dump_mutex() {
    static std::mutex mutex;
    return mutex;
}

void dump_stats(const py::object& profiler, const py::object& path) {
    std::unique_lock<std::mutex> lock(dump_mutex(), std::defer_lock);
    if (!lock.try_lock()) {
        // The writer that holds the lock needs the GIL to finish.
        py::gil_scoped_release release;
        lock.lock();
    }
    profiler.attr("dump_stats")(path);
}

void report_dump_failure(const py::object& path, const py::error_already_set& error) {
    try {
        std::string text = "Could not write profile \"" + py::str(path).cast<std::string>() +
                           "\": " + py::str(error.value()).cast<std::string>();
        common::import_attr(kCommon, "print_error")(text);
    } catch (py::error_already_set&) {
        // Nowhere left to report to; the call's result still goes back to the caller.
    }
}

py::object call_profiled(const py::object& func, const py::args& args, const py::kwargs& kwargs) {
    py::object path = dump_path_of(func);
    py::object profiler = common::import_attr("cProfile", "Profile")();
    py::object result = profiler.attr("runcall")(func, *args, **kwargs);
    try {
        dump_stats(profiler, path);
    } catch (py::error_already_set& error) {
        // A profile that cannot be written must not cost the program the call's result.
        if (!error.matches(PyExc_Exception)) throw;
        report_dump_failure(path, error);
    }
    return result;
}

py::object profiled(py::object func) {
    py::cpp_function wrapper(
        [func](py::args args, py::kwargs kwargs) { return call_profiled(func, args, kwargs); },
        py::name("wrapper"));
    // A builtin function is no descriptor; instancemethod lets a decorated method bind `self`.
    return common::steal(PyInstanceMethod_New(wrapper.ptr()));
}

}  // namespace

void init_utils_profile_decorator(py::module_& m) {
    m.def("profiled", &profiled, py::arg("func"));
    py::list all;
    all.append("profiled");
    m.attr("__all__") = all;
}

}  // namespace tamberlox::keldro
