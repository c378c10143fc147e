// The module core.import_hooks (see import_hooks.hpp).
//
// The hooks read every collaborator from the module's namespace when they run (`core_handle`,
// the guards, `saved_import`, `TrackingLoader` ...), as the functions of a Python module read
// their globals: a name rebound there is the one used. The import wrapper is a raw fast-call
// function because it runs on every import statement of the process.
#include "keldro/core/import_hooks.hpp"

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace import_hooks {

namespace {

using common::interned;

using common::builtin;
// The module as sys.modules holds it.
py::object hooks_module() {
    return common::loaded_module(kModuleName);
}

template <common::Literal Name>
py::object global() {
    return hooks_module().attr(interned<Name>());
}

// --- ModuleName -------------------------------------------------------------------------------

// The `__name__` of a main module run under its dotted name: code that asks whether it runs as
// the program (`__name__ == "__main__"`) is told so, while the text, its hash and its class stay
// those of the dotted name.
py::object make_module_name(py::module_& m) {
    return common::ClassBuilder(m, "ModuleName", py::make_tuple(builtin<"str">()))
        .property("__class__", [](py::object) { return builtin<"str">(); })
        .method("__hash__",
                [](py::object self) {
                    return common::cached_import<"builtins", "str">().attr("__hash__")(self);
                })
        // Pickled and copied as its text: the pickler checks the class of what it rebuilds
        // against the one `__class__` names, so the default reduction cannot be saved at all.
        .method("__reduce__",
                [](py::object self) {
                    py::object text = common::steal(PyObject_Str(self.ptr()));
                    return py::make_tuple(builtin<"str">(), py::make_tuple(text));
                })
        .method(
            "__eq__",
            [](py::object, py::object other) {
                return common::steal(
                    PyObject_RichCompare(other.ptr(), interned<"__main__">().ptr(), Py_EQ));
            },
            py::arg("other"))
        .build();
}

// --- TrackingLoader ---------------------------------------------------------------------------

py::object super_of(py::handle self) {
    return builtin<"super">()(global<"TrackingLoader">(), self);
}

// `as_main` is keyword-only; the program runners also know it as `module_main`.
void initialise(py::object self, py::args args, py::kwargs kwargs) {
    py::object as_main = py::bool_(false);
    bool given = false;
    for (const char* name : {"as_main", "module_main"}) {
        if (!kwargs.contains(name)) continue;
        if (given) {
            throw py::type_error("TrackingLoader() got both 'as_main' and 'module_main'");
        }
        as_main = kwargs.attr("pop")(name);
        given = true;
    }
    super_of(self).attr("__init__")(*args, **kwargs);
    self.attr(interned<"as_main">()) = as_main;
}

bool is_selected(py::object, py::object path) {
    py::object suffix = common::cached_import<"pathlib", "Path">()(path).attr("suffix");
    if (suffix.equal(py::str(".pyc"))) return false;
    py::object core = global<"core_handle">().attr(interned<"core">());
    return common::is_true(
        core.attr(interned<"file_watcher">()).attr(interned<"is_selected">())(std::move(path)));
}

// The loader's file as an absolute path; links are not resolved.
py::object module_path(const py::object& self) {
    py::object path = self.attr(interned<"path">());
    if (PyBytes_Check(path.ptr())) path = path.attr("decode")("utf-8");
    return common::cached_import<"pathlib", "Path">()(path).attr("absolute")();
}

void rename_main(const py::object& self, const py::object& module) {
    if (!common::is_true(self.attr(interned<"as_main">()))) return;
    module.attr(interned<"__name__">()) =
        global<"ModuleName">()(module.attr(interned<"__name__">()));
}

// The developer's module code runs marked as theirs: an exception of it (an ImportError that
// the importer falls back on, say) reaches the import statement as raised, and the critical
// guard around the loader lets it pass.
template <typename Body>
void as_users_code(const py::object& path, Body&& body) {
    common::with_context(global<"user_code">()(path, py::arg("reraise") = false),
                         std::forward<Body>(body));
}

const py::object& user_error_class() {
    return common::cached_import<"tamberlox.keldro.foundation.errors", "UserError">();
}

// The registry lets go of a source that failed before it had a model: its record, and its
// module's name where the name still leads to this file (an importer's processing asks the
// model by that name).
void forget_source(const py::object& registry, const py::object& self, const py::object& path) {
    registry.attr(interned<"sources">()).attr("pop")(path, py::none());
    py::object paths = registry.attr(interned<"paths">());
    py::object name = py::str(self.attr(interned<"name">()));
    py::object named_path = paths.attr("get")(name);
    if (!named_path.is_none() && named_path.equal(path)) paths.attr("pop")(name, py::none());
}

// A file that cannot be read or compiled (a syntax error, a null byte, undecodable bytes) fails
// its import with the error the interpreter's own loader raises for it, the same type, message
// and place the program would catch under plain Python, marked as the developer's. When that
// loader compiles the file after all, the failure was the system's own and leaves as it came.
template <typename Body>
void compiled_as_python_would(const py::object& self, const py::object& path,
                              const py::object& registry, Body&& body) {
    try {
        body();
    } catch (py::error_already_set& failure) {
        if (!failure.matches(PyExc_Exception) && !failure.matches(user_error_class())) throw;
        if (!common::is_true(registry.attr(interned<"has_model">())(path)))
            forget_source(registry, self, path);
        as_users_code(path, [&] {
            super_of(self).attr(interned<"get_code">())(self.attr(interned<"name">()));
        });
        throw;
    }
}

void run_selected(const py::object& self, const py::object& module, const py::object& core,
                  const py::object& path) {
    core.attr(interned<"on_import">())();
    py::object source = core.attr(interned<"module_info">())
                            .attr(interned<"create_source">())(path, module.attr("__name__"));
    // The import reports its own failure, as plain Python does: nothing is shown here.
    source.attr(interned<"reraise_user_errors">()) = py::bool_(false);
    compiled_as_python_would(self, path, core.attr(interned<"module_info">()), [&] {
        source.attr(interned<"read_source">())();
        rename_main(self, module);
        source.attr(interned<"compile_and_inject">())();
    });
    core.attr(interned<"module_registry">())
        .attr(interned<"add">())(source.attr(interned<"code">()), module);
    as_users_code(path, [&] { source.attr(interned<"execute">())(module); });
    source.attr(interned<"process">())();
}

// Tracing stays on for a file that is not the Core's only when the debugger has breakpoints in
// it.
bool keeps_tracing(const py::object& core, const py::object& path) {
    py::object debugger = core.attr(interned<"debugger">());
    if (!common::is_true(debugger.attr(interned<"is_debugging">()))) return false;
    return debugger.attr(interned<"breakpoint_files">()).contains(path);
}

void run_plainly(const py::object& self, const py::object& module, const py::object& core,
                 const py::object& path) {
    core.attr(interned<"restart_import_timer">())();
    rename_main(self, module);
    py::object tracing = global<"debugger_state_instance">().attr(interned<"scoped_trace">())(
        keeps_tracing(core, path));
    common::with_context(tracing, [&] {
        as_users_code(path, [&] { super_of(self).attr(interned<"exec_module">())(module); });
    });
}

void exec_module(py::object self, py::object module) {
    py::object guard = global<"reloader_errors">()(py::arg("critical") = true);
    common::with_context(guard, [&] {
        py::object core = global<"core_handle">().attr(interned<"core">());
        py::object path = module_path(self);
        if (common::is_true(self.attr(interned<"is_selected">())(path))) {
            run_selected(self, module, core, path);
        } else {
            run_plainly(self, module, core, path);
        }
    });
}

py::object make_tracking_loader(py::module_& m) {
    return common::ClassBuilder(
               m, "TrackingLoader",
               py::make_tuple(common::import_attr("importlib.machinery", "SourceFileLoader")))
        .field("as_main", builtin<"bool">(), py::bool_(false))
        .method("__init__", &initialise)
        .method("is_selected", &is_selected, py::arg("path"))
        .method("exec_module", &exec_module, py::arg("module"))
        .build();
}

// --- The import wrapper -----------------------------------------------------------------------

// A global of the module, as a Python function finds it: a missing name is a NameError.
common::OwnedRef global_entry(PyObject* globals, py::handle name) {
    PyObject* value = PyDict_GetItemWithError(globals, name.ptr());
    if (value == nullptr) {
        if (PyErr_Occurred() == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        }
        throw py::error_already_set();
    }
    return common::OwnedRef::borrow(value);
}

// Whether an import's result goes to the integrations: it has a `__name__`, and that name does
// not begin with the core package's name (also when no dot follows it).
bool is_reported(common::BorrowedRef result) {
    PyObject* found = nullptr;
    if (common::checked(
            common::lookup_attribute(result.get(), interned<"__name__">().ptr(), &found)) == 0) {
        return false;
    }
    common::OwnedRef name(found);
    // A name that is not a text names none of the core's modules.
    if (!PyUnicode_Check(name.get())) return true;
    Py_ssize_t own = PyUnicode_Tailmatch(name.get(), interned<"tamberlox.keldro">().ptr(), 0,
                                         PY_SSIZE_T_MAX, -1);
    if (own < 0) throw py::error_already_set();
    return own == 0;
}

// Whether this thread is inside a report. The imports that the report makes itself (an
// integration that loads its framework's parts, the logging and crash report of a failed
// report) pass straight through: were they reported too, a report that fails on every module
// (no Core yet, a broken integration) would recurse on the imports of its own failure handling.
thread_local bool reporting = false;

class ReportScope {
  public:
    ReportScope() { reporting = true; }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;
    ~ReportScope() { reporting = false; }
};

// An integration that fails on a module must not fail the developer's import: the report runs
// inside `defensive_code`. Entering that guard does nothing, so it is made only when the report
// has failed, and handed the failure as a `with` block hands it; the import of a module that
// is loaded already stays a few attribute reads and one call.
void report_import(PyObject* globals, common::BorrowedRef result) {
    ReportScope scope;
    try {
        common::OwnedRef handle = global_entry(globals, interned<"core_handle">());
        py::object core = common::steal(PyObject_GetAttr(handle.get(), interned<"core">().ptr()));
        py::object registry = core.attr(interned<"integration_registry">());
        common::steal(PyObject_CallMethodOneArg(
            registry.ptr(), interned<"on_module_imported">().ptr(), result.get()));
    } catch (py::error_already_set& failure) {
        common::OwnedRef guard_factory = global_entry(globals, interned<"defensive_code">());
        py::object guard = common::steal(PyObject_CallNoArgs(guard_factory.get()));
        common::with_context(guard, [&failure] { throw failure; });
    }
}

// builtins.__import__ while the hooks are installed: the saved import function, given the
// arguments as they came, then the report of what it returned.
PyObject* tracking_import(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    common::assert_gil_held();
    return common::at_python_boundary([&] {
        PyObject* globals = PyModule_GetDict(module);
        common::OwnedRef saved = global_entry(globals, interned<"saved_import">());
        py::object result = common::steal(PyObject_Vectorcall(saved.get(), args, nargs, kwnames));
        if (!reporting && is_reported(result.ptr())) report_import(globals, result.ptr());
        return result;
    });
}

PyMethodDef tracking_import_def = {
    "tracking_import",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(tracking_import)),
    METH_FASTCALL | METH_KEYWORDS,
    "tracking_import($module, /, name, globals=None, locals=None, fromlist=(), level=0)\n--\n\n"
    "builtins.__import__ while the import hooks are installed: imports as the saved import "
    "function does and offers the result to the integrations."};

py::object make_tracking_import(py::module_& m) {
    return common::steal(
        PyCFunction_NewEx(&tracking_import_def, m.ptr(), m.attr("__name__").ptr()));
}

// --- Installing -------------------------------------------------------------------------------

// The path hook that puts TrackingLoader first for ".py" files in a directory of the program's
// own; the interpreter's and the installed packages' directories keep the finder's loaders.
py::object make_tracking_path_hook(py::object file_finder_hook) {
    return py::cpp_function(
        [file_finder_hook](py::object path) {
            py::object finder = file_finder_hook(path);
            bool own =
                !common::checked(PySequence_Contains(path.ptr(), py::str("site-packages").ptr())) &&
                !common::checked(PySequence_Contains(path.ptr(), py::str("python3").ptr()));
            if (own) {
                finder.attr("_loaders")
                    .attr("insert")(0, py::make_tuple(".py", global<"TrackingLoader">()));
            }
            return finder;
        },
        py::name("tracking_path_hook"), py::arg("path"));
}

void install_import_hooks() {
    py::object module = hooks_module();
    py::setattr(common::cached_import<"builtins">(), "__import__", module.attr("tracking_import"));
    if (common::is_true(module.attr("hooks_installed"))) return;
    py::list path_hooks = common::cached_import<"sys">().attr("path_hooks");
    Py_ssize_t index = 0;
    py::object found;
    for (py::handle hook : path_hooks) {
        py::object name = py::getattr(hook, "__name__", py::str(""));
        if (common::checked(PySequence_Contains(name.ptr(), py::str("FileFinder").ptr()))) {
            found = py::reinterpret_borrow<py::object>(hook);
            break;
        }
        ++index;
    }
    if (!found) {
        PyErr_SetNone(PyExc_StopIteration);
        throw py::error_already_set();
    }
    path_hooks[static_cast<std::size_t>(index)] = make_tracking_path_hook(found);
    common::cached_import<"sys">().attr("path_importer_cache").attr("clear")();
    common::import_attr("importlib", "invalidate_caches")();
    module.attr("hooks_installed") = true;
}

void uninstall_import_hooks() {
    py::setattr(common::cached_import<"builtins">(), "__import__", global<"saved_import">());
}

}  // namespace

}  // namespace import_hooks

void init_core_import_hooks(py::module_& m) {
    using namespace import_hooks;
    m.attr("__all__") = py::make_tuple("ModuleName", "TrackingLoader", "install_import_hooks",
                                       "uninstall_import_hooks", "tracking_import");
    m.attr("saved_import") = builtin<"__import__">();
    m.attr("hooks_installed") = false;
    // The services the hooks use, bound as a module of Python imports them.
    constexpr const char* errors = "tamberlox.keldro.foundation.errors";
    m.attr("core_handle") = common::import_attr("tamberlox.keldro.core.core_handle", "core_handle");
    m.attr("user_code") = common::import_attr(errors, "user_code");
    m.attr("reloader_errors") = common::import_attr(errors, "reloader_errors");
    m.attr("defensive_code") = common::import_attr(errors, "defensive_code");
    m.attr("debugger_state_instance") =
        common::import_attr("tamberlox.keldro.utils.debugger_state", "debugger_state_instance");
    m.attr("ModuleName") = make_module_name(m);
    m.attr("TrackingLoader") = make_tracking_loader(m);
    m.attr("tracking_import") = make_tracking_import(m);
    m.def("install_import_hooks", &install_import_hooks,
          "Makes tracking_import the import function and TrackingLoader the first loader of "
          "the program's own directories.");
    m.def("uninstall_import_hooks", &uninstall_import_hooks,
          "Puts the saved import function back; the path hook stays.");
}

}  // namespace tamberlox::keldro
