// The methods that the record path runs in C++ rather than through the interpreter, as long as
// an object still uses them: those of the logging library (taken when `logs` loads, before any
// code of the developer runs) and the ones this module made. An object whose class or instance
// replaced one of them gets the replacement, called as Python calls it.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::keldro::logs {

namespace py = pybind11;

// Attribute names, interned once.
struct RecordNames {
    PyObject* manager;
    PyObject* name;
    PyObject* level;
    PyObject* log;
    PyObject* logger;
    PyObject* flush_thread;
    PyObject* buffered_handler;
    PyObject* is_enabled_for;
    PyObject* find_caller;
    PyObject* make_record;
    PyObject* handle;
    PyObject* call_handlers;
    PyObject* filter;
    PyObject* filters;
    PyObject* disabled;
    PyObject* cache;
    PyObject* handlers;
    PyObject* levelno;
    PyObject* propagate;
    PyObject* parent;
    PyObject* acquire;
    PyObject* release;
    PyObject* lock;
    PyObject* emit;
    PyObject* buffer;
    PyObject* should_flush;
    PyObject* flush;
    PyObject* capacity;
    PyObject* flush_level;
    PyObject* data;
    PyObject* tags;
    PyObject* markdown;
    PyObject* file;
    PyObject* srcfile;
    PyObject* debug;
    PyObject* info;
};
const RecordNames& record_names();

struct KnownMethods {
    // logging.Logger
    PyObject* is_enabled_for = nullptr;
    PyObject* make_record = nullptr;
    PyObject* handle = nullptr;
    PyObject* call_handlers = nullptr;
    // logging.Filterer, logging.Handler, logging.handlers.BufferingHandler
    PyObject* filter = nullptr;
    PyObject* handler_handle = nullptr;
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
    PyObject* buffering_emit = nullptr;
    // this module
    PyObject* find_caller = nullptr;
    PyObject* should_flush = nullptr;
    PyObject* flush = nullptr;
    PyObject* manager_log = nullptr;
    PyObject* manager_class = nullptr;
    PyObject* facade_debug = nullptr;
    PyObject* facade_info = nullptr;
};

// Filled by the class makers while `logs` loads; read-only afterwards.
KnownMethods& known_methods();
// Takes the logging library's methods (called by the first class maker).
void take_library_methods();
// Takes the method `name` of `cls` as this module made it.
PyObject* take_own_method(const py::object& cls, const char* name);

// True when `object.<name>` finds `known` the way plain attribute lookup would: through the
// class, with no attribute of the instance in front of it.
bool resolves_to(py::handle object, PyObject* name, PyObject* known);

// The threshold of a LogManager.
int manager_level(py::handle manager);

// Attribute reads and truth tests that raise as the interpreter would.
py::object attribute(py::handle object, PyObject* name);
bool truthy(py::handle value);

}  // namespace tamberlox::keldro::logs
