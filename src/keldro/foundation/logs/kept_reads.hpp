// What a record's way through the system's logger and its handlers reads on them (which of
// their methods are the library's own, and the attributes it uses), kept while nothing about
// the object changed. CPython renews a class's version tag on any change along its MRO and a
// dict's version on any change of its contents, so a class, an instance dict and their two
// versions, compared, stand for a dozen lookups through the class and the instance.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <type_traits>

#include "keldro/foundation/logs/known_methods.hpp"

namespace tamberlox::keldro::logs {

namespace py = pybind11;

// An object's class and instance dict as they stood when something was read from them.
class ObjectStamp {
  public:
    bool holds(PyObject* object) const noexcept;
    // True when the stamp was taken of `object`, whether or not it still holds.
    bool of(PyObject* object) const noexcept { return object == object_; }
    // False when it cannot be stamped: its class has no valid version tag or it has no dict.
    bool take(PyObject* object) noexcept;

  private:
    PyObject* object_ = nullptr;  // compared, never used
    PyTypeObject* type_ = nullptr;
    unsigned int type_tag_ = 0;
    PyObject* dict_ = nullptr;
    std::uint64_t dict_version_ = 0;
};

// The reads on the system's logger. A value is borrowed from the logger's dict, null where it
// must be read the general way (not in the instance dict, or a class attribute of its name).
struct LoggerReads {
    ObjectStamp stamp;
    bool stock_enabled_for = false;
    bool stock_find_caller = false;
    bool stock_make_record = false;
    bool stock_handle = false;
    bool stock_filter = false;
    bool stock_call_handlers = false;
    PyObject* disabled = nullptr;
    PyObject* cache = nullptr;
    PyObject* filters = nullptr;
    PyObject* handlers = nullptr;
    PyObject* propagate = nullptr;
    PyObject* parent = nullptr;
};

// The reads on a handler, the same way.
struct HandlerReads {
    ObjectStamp stamp;
    bool stock_handle = false;
    bool stock_filter = false;
    bool stock_acquire = false;
    bool stock_release = false;
    bool stock_emit = false;
    bool stock_should_flush = false;
    bool stock_flush = false;
    PyObject* level = nullptr;
    PyObject* filters = nullptr;
    PyObject* lock = nullptr;
    PyObject* buffer = nullptr;
    PyObject* capacity = nullptr;
    PyObject* flush_level = nullptr;
};

// The reads on the system's LogManager.
struct ManagerReads {
    ObjectStamp stamp;
    bool stock_log = false;
    PyObject* level = nullptr;
    PyObject* logger = nullptr;
    PyObject* flush_thread = nullptr;
    PyObject* buffered_handler = nullptr;
};

// The reads while they hold for `object`, read afresh when it changed; null when they cannot be
// kept. Asked again before each use, so code run in between (a replaced method, a lock of
// Python's) is seen.
const LoggerReads* logger_reads(PyObject* logger);
const HandlerReads* handler_reads(PyObject* handler);
const ManagerReads* manager_reads(PyObject* manager);

template <typename Reads>
const Reads* reads_of(PyObject* object) {
    if constexpr (std::is_same_v<Reads, LoggerReads>) {
        return logger_reads(object);
    } else if constexpr (std::is_same_v<Reads, ManagerReads>) {
        return manager_reads(object);
    } else {
        return handler_reads(object);
    }
}

// `object.<name>`, from the kept reads while they hold.
template <typename Reads>
py::object kept_value(py::handle object, PyObject* Reads::*field, PyObject* name) {
    const Reads* reads = reads_of<Reads>(object.ptr());
    if (reads != nullptr && reads->*field != nullptr) {
        return py::reinterpret_borrow<py::object>(reads->*field);
    }
    return attribute(object, name);
}

// resolves_to(object, name, known), from the kept reads while they hold.
template <typename Reads>
bool kept_resolves_to(py::handle object, bool Reads::*field, PyObject* name, PyObject* known) {
    const Reads* reads = reads_of<Reads>(object.ptr());
    return reads != nullptr ? reads->*field : resolves_to(object, name, known);
}

}  // namespace tamberlox::keldro::logs
