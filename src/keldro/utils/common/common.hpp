// Console output, process exit, sleeping, block guards, the standard-error proxy, the own-path
// test of the system, modules from source files and the signal dispatcher, for C++ callers;
// the module tamberlox.keldro.utils.common gives the same to Python.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <string_view>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// Writes `text` in red and a newline to the interpreter's own standard error stream, then
// flushes it. Errors of the stream pass to the caller.
void print_error(std::string_view text);

// Prints `text` in the brand colour to the current sys.stdout, with print's newline.
void print_coloured(std::string_view text);

// Prints `text` in the brand colour through print_error.
void print_coloured_error(std::string_view text);

// Logs and prints the critical-failure notice, then ends the process with exit code 1.
[[noreturn]] void show_error();

// Runs the self-test exit hook, logs the exit, flushes the log buffer and the standard streams,
// then ends the process at once with `code`, skipping the interpreter's shutdown.
[[noreturn]] void exit_process(int code);

// Sleeps the calling thread with the GIL released; the GIL must be held on entry.
void sleep(double seconds);

// True for a file of the system's own package (lexically below it, nothing resolved), or a
// path with both the components "__obfuscated__" and "tamberlox".
bool is_own_path(py::handle path);

// True for a file lexically below the system's own package directory: the first half of
// is_own_path, without the "__obfuscated__" rule.
bool is_in_product_dir(py::handle path);

// True when the frame runs code of a namespace that mark_patched has marked.
bool is_patched_frame(py::handle frame);

// Counts the calling thread as running the system's own code for a scope. The system's code is
// mostly C++ and leaves no Python frame behind, so the standard-error proxy asks this as well
// as the frames: text written on a counted thread is dropped while a proxy is installed.
// The GIL must be held; the scope may end on another thread than the one it counts.
class SystemCodeScope {
  public:
    SystemCodeScope();
    SystemCodeScope(const SystemCodeScope&) = delete;
    SystemCodeScope& operator=(const SystemCodeScope&) = delete;
    ~SystemCodeScope();

    static bool is_active_on_this_thread();

  private:
    unsigned long thread_;  // the counted thread
};

// Sets an existing attribute for a scope and puts the old value back on every way out.
// Raises AttributeError, changing nothing, when the attribute is missing.
class TemporaryAttribute {
  public:
    TemporaryAttribute(py::object target, py::str name, py::object value);
    TemporaryAttribute(const TemporaryAttribute&) = delete;
    TemporaryAttribute& operator=(const TemporaryAttribute&) = delete;
    // A failed restore here is reported as unraisable; call restore() to see it raise.
    ~TemporaryAttribute();

    // Puts the old value back now; later calls and the destructor do nothing.
    void restore();

  private:
    py::object target_;
    py::str name_;
    py::object saved_;
    bool restored_ = false;
};

// Points sys.stderr at sys.__stderr__ for a scope; the previous stream comes back on every
// way out, an exception included.
class StderrRestore {
  public:
    StderrRestore();
    // Puts the previous stream back now; later calls and the destructor do nothing.
    void restore() { swap_.restore(); }

  private:
    TemporaryAttribute swap_;
};

// The Python face of a block guard that swaps one attribute: a context manager whose
// __enter__ reads the attribute, sets it to `make_value()` and yields none, and whose __exit__
// puts the old value back whether or not the block raised. `on_enter` and `on_exit` run inside
// the block's bounds (after the swap, before the restore); either may be empty.
py::object attribute_swap_context(py::object target, py::str name,
                                  std::function<py::object()> make_value,
                                  std::function<void()> on_enter = {},
                                  std::function<void()> on_exit = {});

// --- Modules from source files (module_paths.cpp) ---
// The dotted name that the source file `path` has below `root`: pkg/sub/mod.py gives
// "pkg.sub.mod", pkg/sub/__init__.py gives "pkg.sub". Raises ValueError when the file does not
// lie below the root.
std::string path_to_module_name(py::handle path, py::handle root);

// Runs the source file as a new module object of its own, which is not entered into
// sys.modules; an empty `name` is derived from the path below `root`. Every error of the file
// passes to the caller.
py::object import_module_from_file(py::handle path, py::handle root, const std::string& name = {});

// The directory of the core package, as a pathlib.Path.
py::object package_dir();

// --- Signals (signals.cpp) ---
// The process-wide dispatcher of operating-system signals.

// Registers a `SignalCallback` record: its handler runs, by priority, when one of its signals
// arrives once the dispatcher is installed.
void register_signal_callback(py::handle callback);

// Puts the dispatcher on the platform's signals that a registered callback takes; must run in
// the main thread.
void install_signal_dispatcher();

// Parts of the module `common` bound from files of their own.
void bind_console(py::module_& m);
void bind_block_guards(py::module_& m);
void bind_stderr_proxy(py::module_& m);
void bind_small_helpers(py::module_& m);
void bind_module_paths(py::module_& m);
void bind_signals(py::module_& m);

}  // namespace tamberlox::keldro::utils
