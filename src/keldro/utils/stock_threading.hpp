// Reads of the threading module's state, made the way its own functions and Thread's own
// properties make them, without running them, while they are still the module's own. Each read
// answers null when only the call can tell (a patched function, a replaced property, a thread
// object of another shape), and the caller then makes the call.
#pragma once

#include <Python.h>

namespace tamberlox::keldro::utils::stock_threading {

// Takes threading's functions and Thread's properties as the module made them. Called while the
// core loads, before any code of the developer runs; later calls keep the first take.
void take_stock();

// What `current_thread()` returns when `current_thread` is threading's own and the calling
// thread is one threading knows; borrowed, or null (no error set).
PyObject* current_thread(PyObject* current_thread);
// The same for a caller that holds the calling thread's `get_ident()` already.
PyObject* current_thread_of(PyObject* current_thread, PyObject* ident);

// current_thread_of(current_thread, ident) and the thread's name through Thread's own property,
// each borrowed or null (no error set) as the two reads answer. The pair last read is kept while
// nothing it was read from changed, so a thread that logs again is named with no lookup.
struct NamedThread {
    PyObject* thread = nullptr;
    PyObject* name = nullptr;
};
NamedThread current_thread_named(PyObject* current_thread, PyObject* ident);

// `_thread.get_ident` as threading took it; borrowed, null when the stock could not be taken.
PyObject* low_level_get_ident();

// What `main_thread()` returns when `main_thread` is threading's own; borrowed, or null.
PyObject* main_thread(PyObject* main_thread);

// `thread.name` and `thread.ident` through Thread's own properties, for an initialised thread;
// borrowed, or null (no error set).
PyObject* thread_name(PyObject* thread);
PyObject* thread_ident(PyObject* thread);

}  // namespace tamberlox::keldro::utils::stock_threading
