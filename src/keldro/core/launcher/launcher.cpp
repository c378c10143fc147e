// The module tamberlox.keldro.core.launcher: the command line of the system. `start(argv)` takes
// the process's whole command line (program name, command word, the command's items), and the
// `Cli` picks one of the commands `help`, `run` and the hidden `pydev_proxy`.
//
// The items of the command line are handled as the Python strings they are, never converted to
// C++ text: a file name that is not valid UTF-8 reaches the interpreter as a string with
// surrogate escapes, which a conversion would refuse.
#include "keldro/core/launcher/launcher.hpp"

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace launcher {

namespace {

constexpr int kInfoColour[] = {0, 225, 225};

py::object typing_attr(const char* name) {
    return common::import_attr("typing", name);
}

py::object list_of_text() {
    return typing_attr("List")[builtin("str")];
}

py::list text_list(std::initializer_list<const char*> items) {
    py::list result;
    for (const char* item : items) result.append(py::str(item));
    return result;
}

py::tuple colour(const int (&rgb)[3]) {
    return py::make_tuple(rgb[0], rgb[1], rgb[2]);
}

py::object colour_text(py::handle text, py::handle rgb) {
    return common::import_attr("tamberlox.keldro.utils.ansi_color", "colour_text")(text, rgb);
}

py::object brand_colour() {
    return common::import_attr("tamberlox.keldro.foundation.constants", "BRAND_COLOUR");
}

using common::is_true;

bool contains(py::handle container, const char* item) {
    return container.attr("__contains__")(py::str(item)).cast<bool>();
}

bool starts_with_dash(py::handle item) {
    return item.attr("startswith")("-").cast<bool>();
}

py::object first_arg(py::handle self) {
    return self.attr("args")[py::int_(0)];
}

// --- Command ---

std::string expected_arguments_message(py::object, py::object count) {
    return "Expected exactly " + std::string(py::str(count)) + " arguments";
}

py::object quoted(py::handle text) {
    return py::str("\"") + py::reinterpret_borrow<py::object>(text) + py::str("\"");
}

py::object unexpected_flag_message(py::object, py::object flag) {
    return py::str("Unexpected flag ") + quoted(flag);
}

// The leading items that begin with "-" are flags; from the first other item on, everything is
// an argument of the command, dashes or not.
void split_items(py::object self) {
    py::object flags = self.attr("flags");
    py::object args = self.attr("args");
    bool arguments_started = false;
    for (py::handle item : self.attr("argv")) {
        if (!starts_with_dash(item)) arguments_started = true;
        (arguments_started ? args : flags).attr("append")(item);
    }
}

bool validate_argument_count(py::object self) {
    py::object count = self.attr("arg_count");
    if (count.is_none()) return true;
    if (static_cast<py::ssize_t>(py::len(self.attr("args"))) == count.cast<py::ssize_t>())
        return true;
    print_error(self.attr("expected_arguments_message")(count));
    return false;
}

bool validate_flags(py::object self) {
    bool valid = true;
    py::object allowed = self.attr("allowed_flags");
    for (py::handle flag : self.attr("flags")) {
        if (allowed.attr("__contains__")(flag).cast<bool>()) continue;
        print_error(self.attr("unexpected_flag_message")(flag));
        valid = false;
    }
    return valid;
}

void validate(py::object self) {
    bool count_valid = is_true(self.attr("validate_argument_count")());
    bool flags_valid = is_true(self.attr("validate_flags")());
    if (!count_valid || !flags_valid) exit_process(1);
}

bool handle_help(py::object self) {
    py::object argv = self.attr("argv");
    if (py::len(argv) == 0 || !py::object(argv[py::int_(0)]).equal(py::str("-h"))) return false;
    py::print(self.attr("help_text"));
    return true;
}

py::object make_command(py::module_& m) {
    return common::ClassBuilder(m, "Command")
        .field("cli", py::str("Cli"))
        .field("argv", list_of_text())
        .field("flags", list_of_text(), derived_list_field())
        .field("args", list_of_text(), derived_list_field())
        .attr("name", py::none())
        .attr("short_flag", py::none())
        .attr("long_flag", py::none())
        .attr("help_text", py::none())
        .attr("arg_count", py::int_(0))
        .attr("allowed_flags", py::list())
        .attr("hidden", py::bool_(false))
        .class_method("expected_arguments_message", &expected_arguments_message, py::arg("count"))
        .class_method("unexpected_flag_message", &unexpected_flag_message, py::arg("flag"))
        .method("__post_init__", &split_items)
        .method("validate_argument_count", &validate_argument_count)
        .method("validate_flags", &validate_flags)
        .method("validate", &validate)
        .method("handle_help", &handle_help)
        .method("execute", [](py::object) { return true; })
        .build_dataclass();
}

// --- help ---

bool help_execute(py::object self) {
    if (!is_true(super_of("HelpCommand", self).attr("execute")())) return false;
    py::object info_colour = colour(kInfoColour);
    py::object version = common::import_attr("tamberlox.keldro.__version__", "version");
    py::print(colour_text(self.attr("info_title"), info_colour));
    py::print(colour_text(py::str("  version").attr("ljust")(14), brand_colour()) + py::str(" ") +
              py::str(version) + py::str("\n"));
    py::print(colour_text(self.attr("commands_title"), info_colour));
    for (py::handle command : self.attr("cli").attr("commands")) {
        if (is_true(command.attr("hidden"))) continue;
        py::object label = py::str("  ") + command.attr("name");
        py::object short_flag = command.attr("short_flag");
        if (!short_flag.is_none()) label = label + py::str("/") + short_flag;
        py::object coloured = colour_text(label, brand_colour());
        py::print(coloured.attr("ljust")(35) + py::str(" ") + command.attr("help_text"));
    }
    return true;
}

py::object make_help_command(py::module_& m) {
    return common::ClassBuilder(m, "HelpCommand", py::make_tuple(m.attr("Command")))
        .attr("name", py::str("help"))
        .attr("short_flag", py::str("-h"))
        .attr("long_flag", py::str("--help"))
        .attr("help_text", py::str("Shows this help"))
        .attr("info_title", py::str("INFO"))
        .attr("commands_title", py::str("COMMANDS"))
        .method("execute", &help_execute)
        .build();
}

// --- run ---

py::object file_not_found_message(py::object, py::object path) {
    return py::str("File ") + quoted(py::str(path)) + py::str(" does not exist");
}

py::object module_not_found_message(py::object, py::object module) {
    return py::str("Module ") + quoted(module) + py::str(" not found");
}

py::object missing_target_message(py::object) {
    return py::str("Expected a file or module to run");
}

bool validate_file(py::object self) {
    py::object path = common::import_attr("pathlib", "Path")(first_arg(self));
    if (is_true(path.attr("exists")())) return true;
    print_error(self.attr("file_not_found_message")(path));
    return false;
}

bool validate_module(py::object self) {
    py::object name = first_arg(self);
    py::object spec;
    try {
        spec = common::import_attr("importlib.util", "find_spec")(name);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ModuleNotFoundError)) throw;
        spec = py::none();
    }
    if (!spec.is_none()) return true;
    print_error(self.attr("module_not_found_message")(name));
    return false;
}

// Without a target both checks would read an item that is not there.
void run_validate(py::object self) {
    super_of("RunCommand", self).attr("validate")();
    if (py::len(self.attr("args")) == 0) {
        print_error(self.attr("missing_target_message")());
        exit_process(1);
        return;
    }
    bool as_module = contains(self.attr("flags"), "-m");
    py::object valid = as_module ? self.attr("validate_module")() : self.attr("validate_file")();
    if (!is_true(valid)) exit_process(1);
}

bool run_execute(py::object self) {
    if (!is_true(super_of("RunCommand", self).attr("execute")())) return false;
    py::object executor = launcher_attr("RunCommandExecutor")(self);
    executor.attr("prepare")();
    executor.attr("start")();
    return true;
}

py::object make_run_command(py::module_& m) {
    return common::ClassBuilder(m, "RunCommand", py::make_tuple(m.attr("Command")))
        .attr("name", py::str("run"))
        .attr("help_text", py::str("Runs a python file. Add -m to run a module."))
        .attr("arg_count", py::none())
        .attr("allowed_flags", text_list({"-m", "-u"}))
        .class_method("file_not_found_message", &file_not_found_message, py::arg("path"))
        .class_method("module_not_found_message", &module_not_found_message, py::arg("module"))
        .class_method("missing_target_message", &missing_target_message)
        .method("validate", &run_validate)
        .method("validate_file", &validate_file)
        .method("validate_module", &validate_module)
        .method("execute", &run_execute)
        .build();
}

// --- pydev_proxy ---

py::object missing_file_message(py::object) {
    return py::str("Expected a debugger command line with --file");
}

// The items are pydevd's command line; pydevd is told to run this package as a module with
// `run`, followed by the target and its arguments as the items gave them.
bool pydev_proxy_execute(py::object self) {
    py::list args = self.attr("args");
    if (!contains(args, "--file")) {
        print_error(self.attr("missing_file_message")());
        exit_process(1);
        return false;
    }
    bool as_module = contains(args, "--module");
    py::ssize_t file_at = args.attr("index")("--file").cast<py::ssize_t>();
    py::list argv;
    argv.append(quoted(args[0]));
    argv.append("--module");
    for (py::ssize_t i = 1; i <= file_at; ++i) argv.append(args[static_cast<size_t>(i)]);
    argv.append("tamberlox");
    argv.append("run");
    if (as_module) argv.append("-m");
    for (py::ssize_t i = file_at + 1; i < static_cast<py::ssize_t>(args.size()); ++i)
        argv.append(args[static_cast<size_t>(i)]);
    py::module_::import("sys").attr("argv") = argv;
    py::module_::import("pydevd").attr("main")();
    return true;
}

py::object make_pydev_proxy_command(py::module_& m) {
    return common::ClassBuilder(m, "PydevProxyCommand", py::make_tuple(m.attr("Command")))
        .attr("name", py::str("pydev_proxy"))
        .attr("help_text", py::str("Pydev proxy"))
        .attr("arg_count", py::none())
        .attr("allowed_flags", text_list({"-u"}))
        .attr("hidden", py::bool_(true))
        .class_method("missing_file_message", &missing_file_message)
        .method("execute", &pydev_proxy_execute)
        .build();
}

// --- Cli ---

bool names_command(py::handle command, py::handle word) {
    for (const char* spelling : {"name", "short_flag", "long_flag"}) {
        py::object value = command.attr(spelling);
        if (!value.is_none() && value.equal(word)) return true;
    }
    return false;
}

py::object get_command(py::object self, py::object argv) {
    if (py::len(argv) < 2) {
        print_error(self.attr("no_command_message")());
        exit_process(1);
        return py::none();
    }
    py::object word = argv[py::int_(1)];
    for (py::handle command : self.attr("commands")) {
        if (!names_command(command, word)) continue;
        py::object items = builtin("list")(argv[py::slice(2, std::nullopt, std::nullopt)]);
        return command(self, items);
    }
    print_error(self.attr("invalid_command_message")(word));
    exit_process(1);
    return py::none();
}

void cli_run(py::object self, py::object argv) {
    py::object command = self.attr("get_command")(argv);
    if (command.is_none()) return;
    if (is_true(command.attr("handle_help")())) return;
    command.attr("validate")();
    command.attr("execute")();
}

py::object make_cli(py::module_& m) {
    py::list commands;
    for (const char* name : {"HelpCommand", "RunCommand", "PydevProxyCommand"})
        commands.append(m.attr(name));
    return common::ClassBuilder(m, "Cli")
        .attr("commands", commands)
        .class_method(
            "invalid_command_message",
            [](py::object, py::object command) { return py::str("Invalid command ") + command; },
            py::arg("command"))
        .class_method("no_command_message", [](py::object) { return "No command provided"; })
        .method("get_command", &get_command, py::arg("argv"))
        .method("run", &cli_run, py::arg("argv"))
        .build();
}

void start(py::object argv) {
    py::object cwd = py::module_::import("os").attr("getcwd")();
    py::module_::import("sys").attr("path").attr("insert")(0, cwd);
    launcher_attr("prepare_pydevd_import")();
    launcher_attr("Cli")().attr("run")(argv);
}

}  // namespace

py::object launcher_attr(const char* name) {
    return py::module_::import(kModuleName).attr(name);
}

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object super_of(const char* cls, py::handle self) {
    return builtin("super")(launcher_attr(cls), self);
}

py::object derived_field(py::object default_value) {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false,
                                                       py::arg("default") = default_value);
}

py::object derived_list_field() {
    return common::import_attr("dataclasses", "field")(
        py::arg("init") = false, py::arg("default_factory") = builtin("list"));
}

void print_error(py::handle text) {
    common::import_attr("tamberlox.keldro.utils.common", "print_error")(text);
}

void exit_process(int code) {
    common::import_attr("tamberlox.keldro.utils.common", "exit_process")(code);
}

}  // namespace launcher

void init_core_launcher(py::module_& m) {
    using namespace launcher;
    // The logger is taken when it is first read: the package imports this module, and taking it
    // here would set the logs up at the package's import, before a test or the self-test hooks
    // could choose the options they are set up with. Nothing of the launcher logs itself.
    m.def("__getattr__", [](py::str name) -> py::object {
        if (!name.equal(py::str("logger"))) {
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModuleName,
                         name.ptr());
            throw py::error_already_set();
        }
        py::object logger = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                                .attr("get_logger")(kModuleName);
        py::module_::import(kModuleName).attr("logger") = logger;
        return logger;
    });
    add_pydevd_prepare(m);
    add_runners(m);
    add_session(m);
    add_run_executor(m);
    m.attr("Command") = make_command(m);
    m.attr("HelpCommand") = make_help_command(m);
    m.attr("RunCommand") = make_run_command(m);
    m.attr("PydevProxyCommand") = make_pydev_proxy_command(m);
    m.attr("Cli") = make_cli(m);
    m.def("start", &start, py::arg("argv"));
    m.attr("__all__") =
        text_list({"start", "Cli", "Command", "RunCommand", "HelpCommand", "PydevProxyCommand"});
}

}  // namespace tamberlox::keldro
