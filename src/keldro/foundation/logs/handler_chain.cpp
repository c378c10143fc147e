// A record's way from the system's logger to its handlers: Logger.handle, Logger.callHandlers,
// Handler.handle and, for the buffered handler, BufferingHandler.emit, run in C++ step by step as
// the logging library runs them, while the logger and each handler still use the library's own
// methods. A replaced method (a handler of the developer's, a test's recorder) is called instead,
// so it sees the same calls, in the same order, under the same locks.
#include "keldro/foundation/logs/kept_reads.hpp"
#include "keldro/foundation/logs/known_methods.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"
#include "keldro/foundation/logs/record_field.hpp"
#include "keldro/foundation/logs/stock_lock.hpp"

namespace tamberlox::keldro::logs {

namespace {

py::object steal(PyObject* value) {
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

[[gnu::cold]] py::object call_method(py::handle object, PyObject* name) {
    return steal(PyObject_CallMethodNoArgs(object.ptr(), name));
}

[[gnu::cold]] py::object call_method(py::handle object, PyObject* name, py::handle argument) {
    return steal(PyObject_CallMethodOneArg(object.ptr(), name, argument.ptr()));
}

// Filterer.filter: no filter means the record passes.
template <typename Reads>
bool passes_filters(ReadsOf<Reads>& filterer, py::handle record) {
    const RecordNames& names = record_names();
    if (filterer.resolves(&Reads::stock_filter, names.filter, known_methods().filter)) {
        py::object filters = filterer.value(&Reads::filters, names.filters);
        if (PyList_CheckExact(filters.ptr()) && PyList_GET_SIZE(filters.ptr()) == 0) return true;
    }
    filterer.code_may_have_run();
    return truthy(call_method(filterer.object(), names.filter, record));
}

// `lock.acquire()` or `lock.release()`, the low-level RLock's own method called directly.
void lock_step(py::handle lock, PyObject* step, LockStep kind) {
    int ran = stock_lock_step(lock.ptr(), kind);
    if (ran < 0) throw py::error_already_set();
    if (ran == 0) call_method(lock, step);
}

// Handler.acquire and Handler.release: the handler's lock, when it has one.
void use_lock(ReadsOf<HandlerReads>& handler, PyObject* step, bool HandlerReads::*stock,
              PyObject* known, LockStep kind) {
    if (handler.resolves(stock, step, known)) {
        py::object lock = handler.value(&HandlerReads::lock, record_names().lock);
        // The low-level RLock is always true; any other lock answers for itself.
        if (is_stock_lock(lock.ptr()) || handler.truth(lock)) lock_step(lock, step, kind);
    } else {
        call_method(handler.object(), step);
    }
    handler.code_may_have_run();
}

void emit(ReadsOf<HandlerReads>& handler, py::handle record) {
    const RecordNames& names = record_names();
    const KnownMethods& known = known_methods();
    if (!handler.resolves(&HandlerReads::stock_emit, names.emit, known.buffering_emit)) {
        call_method(handler.object(), names.emit, record);
        handler.code_may_have_run();
        return;
    }
    py::object buffer = handler.value(&HandlerReads::buffer, names.buffer);
    if (PyList_CheckExact(buffer.ptr())) {
        if (PyList_Append(buffer.ptr(), record.ptr()) != 0) throw py::error_already_set();
    } else {
        call_method(buffer, py::str("append").ptr(), record);
        handler.code_may_have_run();
    }
    bool flush =
        handler.resolves(&HandlerReads::stock_should_flush, names.should_flush, known.should_flush)
            ? buffer_should_flush(handler.object(), record)
            : truthy(call_method(handler.object(), names.should_flush, record));
    handler.code_may_have_run();
    if (!flush) return;
    if (handler.resolves(&HandlerReads::stock_flush, names.flush, known.flush)) {
        flush_buffered_handler(handler.object());
    } else {
        call_method(handler.object(), names.flush);
    }
    handler.code_may_have_run();
}

void handler_handle(ReadsOf<HandlerReads>& handler, py::handle record) {
    const RecordNames& names = record_names();
    const KnownMethods& known = known_methods();
    if (!handler.resolves(&HandlerReads::stock_handle, names.handle, known.handler_handle)) {
        call_method(handler.object(), names.handle, record);
        return;
    }
    if (!passes_filters(handler, record)) return;
    use_lock(handler, names.acquire, &HandlerReads::stock_acquire, known.acquire,
             LockStep::acquire);
    try {
        emit(handler, record);
    } catch (...) {
        handler.code_may_have_run();
        use_lock(handler, names.release, &HandlerReads::stock_release, known.release,
                 LockStep::release);
        throw;
    }
    use_lock(handler, names.release, &HandlerReads::stock_release, known.release,
             LockStep::release);
}

bool at_or_above(py::handle record, ReadsOf<HandlerReads>& handler) {
    const RecordNames& names = record_names();
    py::object level = record_field(record, names.levelno);
    handler.code_may_have_run();
    py::object bound = handler.value(&HandlerReads::level, names.level);
    int result = PyObject_RichCompareBool(level.ptr(), bound.ptr(), Py_GE);
    if (result < 0) throw py::error_already_set();
    if (!PyLong_CheckExact(level.ptr()) || !PyLong_CheckExact(bound.ptr()))
        handler.code_may_have_run();
    return result == 1;
}

// Calls each handler of `handlers` as `for hdlr in handlers` would, a list read afresh at each
// step; returns how many there were.
Py_ssize_t handle_each(py::handle handlers, py::handle record) {
    Py_ssize_t found = 0;
    auto one = [&](py::handle handler) {
        ++found;
        ReadsOf<HandlerReads> reads(handler);
        if (at_or_above(record, reads)) handler_handle(reads, record);
    };
    if (PyList_CheckExact(handlers.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.ptr()); ++i) {
            one(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(handlers.ptr(), i)));
        }
    } else {
        for (py::handle handler : handlers) one(handler);
    }
    return found;
}

void call_handlers(ReadsOf<LoggerReads>& logger, py::handle record) {
    const RecordNames& names = record_names();
    const KnownMethods& known = known_methods();
    if (!logger.resolves(&LoggerReads::stock_call_handlers, names.call_handlers,
                         known.call_handlers)) {
        call_method(logger.object(), names.call_handlers, record);
        return;
    }
    Py_ssize_t found = 0;
    py::object current = py::reinterpret_borrow<py::object>(logger.object());
    // The reads of the system's logger are kept; those of the loggers above it, if it
    // propagates, are made each time.
    auto value = [&](PyObject* LoggerReads::*field, PyObject* name) {
        return current.ptr() == logger.object().ptr() ? logger.value(field, name)
                                                      : attribute(current, name);
    };
    while (truthy(current)) {
        logger.code_may_have_run();
        found += handle_each(value(&LoggerReads::handlers, names.handlers), record);
        logger.code_may_have_run();
        if (!truthy(value(&LoggerReads::propagate, names.propagate))) break;
        logger.code_may_have_run();
        current = value(&LoggerReads::parent, names.parent);
    }
    // No handler anywhere: nothing ran, so the library's own method, which then falls back to
    // its last resort, sees the same state.
    if (found == 0)
        steal(PyObject_CallFunctionObjArgs(known.call_handlers, logger.object().ptr(), record.ptr(),
                                           nullptr));
}

}  // namespace

void handle_record(py::handle logger, py::handle record) {
    const RecordNames& names = record_names();
    ReadsOf<LoggerReads> reads(logger);
    if (!reads.resolves(&LoggerReads::stock_handle, names.handle, known_methods().handle)) {
        call_method(logger, names.handle, record);
        return;
    }
    if (reads.truth(reads.value(&LoggerReads::disabled, names.disabled))) return;
    if (!passes_filters(reads, record)) return;
    call_handlers(reads, record);
}

bool logger_enabled_for(py::handle logger, int level) {
    const RecordNames& names = record_names();
    py::object number = steal(PyLong_FromLong(level));
    ReadsOf<LoggerReads> reads(logger);
    if (reads.resolves(&LoggerReads::stock_enabled_for, names.is_enabled_for,
                       known_methods().is_enabled_for)) {
        // Logger.isEnabledFor answers from its cache once it has seen the level.
        if (reads.truth(reads.value(&LoggerReads::disabled, names.disabled))) return false;
        py::object cache = reads.value(&LoggerReads::cache, names.cache);
        if (PyDict_CheckExact(cache.ptr())) {
            PyObject* known = PyDict_GetItemWithError(cache.ptr(), number.ptr());
            if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (known != nullptr) return truthy(known);
        }
    }
    return truthy(call_method(logger, names.is_enabled_for, number));
}

}  // namespace tamberlox::keldro::logs
