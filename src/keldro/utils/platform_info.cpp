// The module platform_info: the platform kind, the facts derived from it once at import, and
// the capability flags of the interpreter the library is built for.
#include "keldro/utils/platform_info.hpp"

#include <string>
#include <vector>

#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

// Signals handled on each kind, in the order their handlers are installed.
const std::vector<const char*>& signal_names(std::string_view kind) {
    static const std::vector<const char*> linux_signals = {
        "SIGRTMIN", "SIGHUP",  "SIGQUIT", "SIGILL",  "SIGINT",  "SIGTRAP", "SIGABRT", "SIGBUS",
        "SIGFPE",   "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM"};
    static const std::vector<const char*> darwin_signals(linux_signals.begin() + 1,
                                                         linux_signals.end());
    static const std::vector<const char*> windows_signals = {"SIGILL", "SIGINT",  "SIGABRT",
                                                             "SIGFPE", "SIGSEGV", "SIGTERM"};
    static const std::vector<const char*> none;
    if (kind == utils::kLinux) return linux_signals;
    if (kind == utils::kDarwin) return darwin_signals;
    if (kind == utils::kWindows) return windows_signals;
    return none;
}

py::list handled_signals(std::string_view kind) {
    py::module_ signal = py::module_::import("signal");
    py::list signals;
    for (const char* name : signal_names(kind)) signals.append(signal.attr(name));
    return signals;
}

// The tests read the module's __platform__ at each call, as module code reads a global, so a
// value assigned to it later changes their answers.
py::object current_platform(const py::dict& globals) {
    PyObject* value = PyDict_GetItemString(globals.ptr(), "__platform__");
    if (value == nullptr) {
        PyErr_SetString(PyExc_NameError, "name '__platform__' is not defined");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool platform_is(const py::dict& globals, std::string_view kind) {
    return current_platform(globals).equal(py::str(kind.data(), kind.size()));
}

bool flag_is_set(const py::dict& globals, const char* name) {
    PyObject* value = PyDict_GetItemString(globals.ptr(), name);
    return value != nullptr && common::checked(PyObject_IsTrue(value)) == 1;
}

void bind_platform_tests(py::module_& m, const py::dict& globals) {
    m.def("get_platform", [] { return py::str(utils::kBuildPlatform.data()); });
    m.def("is_linux", [globals] { return platform_is(globals, utils::kLinux); });
    m.def("is_bsd", [globals] { return platform_is(globals, utils::kBsd); });
    m.def("is_darwin", [globals] { return platform_is(globals, utils::kDarwin); });
    m.def("is_windows", [globals] { return platform_is(globals, utils::kWindows); });
}

// The interpreter's path module for the platform may have been given another separator by
// code of the program; this puts the operating system's separator back.
void bind_sync_path_separators(py::module_& m, const py::dict& globals) {
    m.def("sync_path_separators", [globals] {
        if (!flag_is_set(globals, "SYNC_PATH_SEPARATORS")) return;
        const char* path_module = platform_is(globals, utils::kWindows) ? "ntpath" : "posixpath";
        py::module_::import(path_module).attr("sep") = py::module_::import("os").attr("sep");
    });
}

// Names by which other modules know the same facts.
void bind_aliases(py::module_& m) {
    m.attr("path_list_separator") = m.attr("ENV_PATH_SEPARATOR");
    m.attr("cells_writable") = m.attr("CELL_CONTENTS_WRITABLE");
    m.attr("align_path_separator") = m.attr("sync_path_separators");
    m.attr("sync_path_separator") = m.attr("sync_path_separators");
}

}  // namespace

void init_utils_platform_info(py::module_& m) {
    py::dict globals = m.attr("__dict__");
    m.attr("WINDOWS") = utils::kWindows.data();
    m.attr("LINUX") = utils::kLinux.data();
    m.attr("BSD") = utils::kBsd.data();
    m.attr("DARWIN") = utils::kDarwin.data();
    m.attr("UNKNOWN") = utils::kUnknown.data();
    bind_platform_tests(m, globals);
    bind_sync_path_separators(m, globals);

    m.attr("__platform__") = m.attr("get_platform")();
    const std::string kind = py::str(m.attr("__platform__")).cast<std::string>();
    const bool windows = kind == utils::kWindows;
    m.attr("PATH_SEPARATOR") = windows ? "\\" : "/";
    m.attr("SIGNALS") = handled_signals(kind);
    m.attr("EXTENSION_SUFFIX") = windows ? "pyd" : "so";
    m.attr("ENV_PATH_SEPARATOR") = py::module_::import("os").attr("pathsep");
    // All three hold for CPython 3.10, the only interpreter the library is built for.
    m.attr("HAS_END_LINENO") = true;
    m.attr("SYNC_PATH_SEPARATORS") = true;
    m.attr("CELL_CONTENTS_WRITABLE") = true;
    bind_aliases(m);
}

}  // namespace tamberlox::keldro
