// Console output, process exit, sleeping, block guards and the own-path test of the system,
// for C++ callers; the module tamberlox.keldro.utils.common gives the same to Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tamberlox::keldro::utils {

namespace py = pybind11;

// Writes `text` in red and a newline to the interpreter's own standard error stream, then
// flushes it. Errors of the stream pass to the caller.
void print_error(std::string_view text);

// Runs the self-test exit hook, logs the exit, flushes the log buffer and the standard streams,
// then ends the process at once with `code`, skipping the interpreter's shutdown.
[[noreturn]] void exit_process(int code);

// Sleeps the calling thread with the GIL released; the GIL must be held on entry.
void sleep(double seconds);

// True for a file of the system's own package (lexically below it, nothing resolved), or a
// path with both the components "__obfuscated__" and "tamberlox".
bool is_own_path(py::handle path);

// Points sys.stderr at sys.__stderr__ for a scope; the previous stream comes back on every
// way out, an exception included.
class StderrRestore {
  public:
    StderrRestore();
    StderrRestore(const StderrRestore&) = delete;
    StderrRestore& operator=(const StderrRestore&) = delete;
    // A failed restore here is reported as unraisable; call restore() to see it raise.
    ~StderrRestore();

    // Puts the previous stream back now; later calls and the destructor do nothing.
    void restore();

  private:
    py::object saved_;
    bool restored_ = false;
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

// Parts of the module `common` bound from files of their own.
void bind_module_paths(py::module_& m);
void bind_signals(py::module_& m);

}  // namespace tamberlox::keldro::utils
