// The program runners: each makes the launch target the interpreter's `__main__` module through
// the import hooks' loader and executes it inside the developer-code guard. A runner keeps
// nothing of the run; the Core holds it as its target and calls `run()` once.
#include "keldro/core/launcher/launcher.hpp"

#include "common/pyclass.hpp"
#include "common/with_context.hpp"

namespace tamberlox::keldro::launcher {

namespace {

constexpr const char* kMainName = "__main__";
constexpr const char* kFormerMainName = "__kv_main__";

py::object text_of(py::handle value) {
    return builtin("str")(value);
}

// argv = [text of path] + args without the typed target.
py::list path_then_arguments(py::handle self) {
    py::list argv;
    argv.append(text_of(self.attr("path")));
    py::object args = self.attr("args");
    auto count = static_cast<py::ssize_t>(py::len(args));
    for (py::ssize_t i = 1; i < count; ++i) argv.append(args[py::int_(i)]);
    return argv;
}

py::dict log_data(py::object self) {
    py::object sanitizer = common::import_attr("tamberlox.keldro.telemetry.sanitizer", "sanitizer");
    py::dict data;
    data["module"] = sanitizer.attr("full_name")(self.attr("module_name"));
    data["path"] = sanitizer.attr("path")(self.attr("path"));
    return data;
}

void install_as_main(py::object, py::object module) {
    py::object modules = py::module_::import("sys").attr("modules");
    if (modules.attr("__contains__")(kMainName).cast<bool>())
        modules[kFormerMainName] = modules[kMainName];
    modules[kMainName] = module;
}

py::object tracking_loader() {
    return common::import_attr("tamberlox.keldro.core.import_hooks", "TrackingLoader");
}

py::object module_for(py::handle self, py::object name, py::object loader, py::object path_text,
                      py::object is_package) {
    py::object util = py::module_::import("importlib.util");
    py::object spec = util.attr("spec_from_loader")(name, loader, py::arg("origin") = path_text,
                                                    py::arg("is_package") = is_package);
    if (spec.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object module = util.attr("module_from_spec")(spec);
    self.attr("install_as_main")(module);
    return module;
}

// The program's top level runs inside user_code for the runner's path, so its failure comes
// out as the developer's error for that file.
void execute_in_guard(py::handle self, py::object loader, py::object module) {
    py::object guard =
        common::import_attr("tamberlox.keldro.foundation.errors", "user_code")(self.attr("path"));
    common::with_context(guard, [&] { loader.attr("exec_module")(module); });
}

// The file's absolute path, as the interpreter gives a main script since 3.9: its `__file__`,
// its code's file name and its tracebacks do not change with a later os.chdir.
void file_run(py::object self) {
    py::object path_text = common::import_attr("os.path", "abspath")(text_of(self.attr("path")));
    py::object loader = tracking_loader()(kMainName, path_text);
    py::object module = module_for(self, py::str(kMainName), loader, path_text, py::none());
    common::import_attr("tamberlox.keldro.utils.platform_info", "align_path_separator")();
    execute_in_guard(self, loader, module);
}

// The module's `__name__` keeps its dotted text but compares equal to "__main__" once the loader
// made with module_main executes it.
void module_run(py::object self) {
    py::object path_text = text_of(self.attr("path"));
    py::object module_name = self.attr("module_name");
    py::object loader = tracking_loader()(module_name, path_text, py::arg("module_main") = true);
    py::object file_name = common::import_attr("pathlib", "Path")(self.attr("path")).attr("name");
    bool is_package =
        file_name.equal(py::str("__init__.py")) || file_name.equal(py::str("__main__.py"));
    py::object module = module_for(self, module_name, loader, path_text, py::bool_(is_package));
    execute_in_guard(self, loader, module);
}

py::object make_program_runner(py::module_& m) {
    py::object list_of_text = common::import_attr("typing", "List")[builtin("str")];
    py::object path_type = common::import_attr("pathlib", "Path");
    return common::ClassBuilder(m, "ProgramRunner")
        .field("args", list_of_text)
        .field("path", path_type)
        .field("module_name", builtin("str"))
        .field("argv", list_of_text, derived_field(py::none()))
        .method("__post_init__", [](py::object) {})
        .method("log_data", &log_data)
        .method("install_as_main", &install_as_main, py::arg("module"))
        .method("run",
                [](py::object) -> void {
                    PyErr_SetNone(PyExc_NotImplementedError);
                    throw py::error_already_set();
                })
        .build_dataclass();
}

py::object make_file_runner(py::module_& m) {
    return common::ClassBuilder(m, "FileRunner", py::make_tuple(m.attr("ProgramRunner")))
        .field("module_name", builtin("str"), py::str(kMainName))
        .method("__post_init__",
                [](py::object self) {
                    super_of("FileRunner", self).attr("__post_init__")();
                    self.attr("argv") = self.attr("args");
                })
        .method("run", &file_run)
        .build_dataclass();
}

py::object make_module_runner(py::module_& m) {
    return common::ClassBuilder(m, "ModuleRunner", py::make_tuple(m.attr("ProgramRunner")))
        .method("__post_init__",
                [](py::object self) {
                    super_of("ModuleRunner", self).attr("__post_init__")();
                    self.attr("argv") = path_then_arguments(self);
                })
        .method("run", &module_run)
        .build_dataclass();
}

py::object make_entry_point_runner(py::module_& m) {
    return common::ClassBuilder(m, "EntryPointRunner", py::make_tuple(m.attr("FileRunner")))
        .method("__post_init__",
                [](py::object self) {
                    super_of("EntryPointRunner", self).attr("__post_init__")();
                    self.attr("argv") = path_then_arguments(self);
                })
        .build_dataclass();
}

}  // namespace

void add_runners(py::module_& m) {
    m.attr("ProgramRunner") = make_program_runner(m);
    m.attr("FileRunner") = make_file_runner(m);
    m.attr("ModuleRunner") = make_module_runner(m);
    m.attr("EntryPointRunner") = make_entry_point_runner(m);
}

}  // namespace tamberlox::keldro::launcher
