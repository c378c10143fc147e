// The run command's executor: applies "-u", turns the target into the one program runner (a
// module with "-m", a ".py" file, else a script found on PATH), then creates and starts the
// Session inside the critical error guard, so a failure of the system at start-up is reported
// and ends the process with exit code 1.
#include "keldro/core/launcher/launcher.hpp"

#include "common/pyclass.hpp"
#include "common/with_context.hpp"

namespace tamberlox::keldro::launcher {

namespace {

py::object path_of(py::handle text) {
    return common::import_attr("pathlib", "Path")(text);
}

py::object message(const char* name) {
    return common::import_attr("tamberlox.keldro.foundation.constants", "messages").attr(name);
}

bool has_flag(py::handle command, const char* flag) {
    return command.attr("flags").attr("__contains__")(flag).cast<bool>();
}

void prepare(py::object self) {
    try {
        self.attr("create_runner")();
    } catch (py::error_already_set& error) {
        py::object message_error =
            common::import_attr("tamberlox.keldro.foundation.errors", "UserMessageError");
        if (!error.matches(message_error)) throw;
        print_error(error.value().attr("message"));
        exit_process(1);
    }
}

// A package runs its "__main__.py" when it has one, else its "__init__.py"; a namespace package
// has neither, and its first directory's "__init__.py" stands for it.
py::object create_module_runner(py::object, py::object args, py::object module_name) {
    py::object spec = common::import_attr("importlib.util", "find_spec")(module_name);
    if (spec.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object origin = spec.attr("origin");
    py::object path;
    if (py::bool_(origin) && !origin.equal(py::str("namespace"))) {
        path = path_of(origin);
    } else {
        py::object first = spec.attr("submodule_search_locations").attr("_path")[py::int_(0)];
        path = path_of(first) / py::str("__init__.py");
    }
    if (py::object(path.attr("name")).equal(py::str("__init__.py"))) {
        py::object main = path.attr("with_name")("__main__.py");
        if (py::bool_(main.attr("exists")())) path = main;
    }
    return launcher_attr("ModuleRunner")(py::arg("module_name") = module_name,
                                         py::arg("args") = args, py::arg("path") = path);
}

py::object find_script_on_path(py::object, py::object args, py::object name) {
    if (name.attr("endswith")(".exe").cast<bool>()) {
        py::object error =
            common::import_attr("tamberlox.keldro.foundation.errors",
                                "UserMessageError")(message("exe_target_unsupported"));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    // No PATH at all searches nothing, so the target is reported as found nowhere.
    py::object search_path = py::module_::import("os").attr("environ").attr("get")("PATH");
    if (search_path.is_none()) return py::none();
    py::object separator =
        common::import_attr("tamberlox.keldro.utils.platform_info", "path_list_separator");
    for (py::handle entry : search_path.attr("split")(separator)) {
        py::object candidate = path_of(entry) / name;
        if (py::bool_(candidate.attr("exists")())) {
            return launcher_attr("EntryPointRunner")(py::arg("args") = args,
                                                     py::arg("path") = candidate);
        }
    }
    return py::none();
}

void create_runner(py::object self) {
    py::object command = self.attr("command");
    if (has_flag(command, "-u"))
        py::module_::import("os").attr("environ")["PYTHONUNBUFFERED"] = "1";
    py::object args = command.attr("args");
    py::object target = args[py::int_(0)];
    if (has_flag(command, "-m")) {
        self.attr("runner") =
            self.attr("create_module_runner")(args, py::arg("module_name") = target);
    } else if (target.attr("endswith")(".py").cast<bool>()) {
        self.attr("runner") = launcher_attr("FileRunner")(args, path_of(target));
    } else {
        py::object found = self.attr("find_script_on_path")(args, target);
        if (found.is_none()) {
            print_error(message("program_not_found"));
            exit_process(1);
            return;
        }
        self.attr("runner") = found;
    }
}

void start(py::object self) {
    py::object guard = common::import_attr("tamberlox.keldro.foundation.errors",
                                           "reloader_errors")(py::arg("critical") = true);
    common::with_context(guard, [&] {
        py::object session = launcher_attr("Session")(py::arg("runner") = self.attr("runner"));
        session.attr("start")();
    });
}

py::object make_process_spawner(py::module_& m) {
    return common::ClassBuilder(m, "ProcessSpawner")
        .field("command", py::str("Command"))
        .method("spawn",
                [](py::object) -> py::object {
                    PyErr_SetNone(PyExc_NotImplementedError);
                    throw py::error_already_set();
                })
        .build_dataclass();
}

py::object make_run_command_executor(py::module_& m) {
    return common::ClassBuilder(m, "RunCommandExecutor", py::make_tuple(m.attr("ProcessSpawner")))
        .field("runner", py::str("ProgramRunner"), derived_field(py::none()))
        .method("prepare", &prepare)
        .method("create_module_runner", &create_module_runner, py::arg("args"),
                py::arg("module_name"))
        .method("find_script_on_path", &find_script_on_path, py::arg("args"), py::arg("name"))
        .method("create_runner", &create_runner)
        .method("start", &start)
        .build_dataclass();
}

}  // namespace

void add_run_executor(py::module_& m) {
    m.attr("ProcessSpawner") = make_process_spawner(m);
    m.attr("RunCommandExecutor") = make_run_command_executor(m);
}

}  // namespace tamberlox::keldro::launcher
