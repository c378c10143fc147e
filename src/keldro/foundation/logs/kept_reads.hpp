// What a record's way through the system's logger and its handlers reads on them (which of
// their methods are the library's own, and the attributes it uses), kept while nothing about
// the object changed. CPython renews a class's version tag on any change along its MRO and a
// dict's version on any change of its contents, so a class, an instance dict and their two
// versions, compared, stand for a dozen lookups through the class and the instance.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/cpy310.hpp"
#include "keldro/foundation/logs/known_methods.hpp"

namespace tamberlox::keldro::logs {

namespace py = pybind11;

// An object's class and instance dict as they stood when something was read from them.
class ObjectStamp {
  public:
    // Asked a few dozen times per record, so kept inline and to plain loads.
    bool holds(PyObject* object) const noexcept {
        if (object != object_ || Py_TYPE(object) != type_) return false;
        if ((type_->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) == 0 ||
            type_->tp_version_tag != type_tag_) {
            return false;
        }
        PyObject* dict = dict_slot_ != nullptr ? *dict_slot_ : current_dict(object);
        return dict == dict_ && common::dict_version(dict) == dict_version_;
    }
    // True when the stamp was taken of `object`, whether or not it still holds.
    bool of(PyObject* object) const noexcept { return object == object_; }
    // False when it cannot be stamped: its class has no valid version tag or it has no dict.
    bool take(PyObject* object) noexcept;

  private:
    static PyObject* current_dict(PyObject* object) noexcept;

    PyObject* object_ = nullptr;  // compared, never used
    PyTypeObject* type_ = nullptr;
    unsigned int type_tag_ = 0;
    // Where the object keeps its dict, while its class places it at a fixed offset: the same
    // object of the same class keeps it there. Null where the offset depends on the object.
    PyObject** dict_slot_ = nullptr;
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
    // The threshold as a C int, where `level` is an exact int that fits one.
    bool level_known = false;
    int level_value = 0;
    PyObject* level = nullptr;
    PyObject* logger = nullptr;
    PyObject* flush_thread = nullptr;
    PyObject* buffered_handler = nullptr;
};

// The reads on a module's LoggerFacade: whether `debug` and `info` are the ones this module
// made, and its name and manager. A filtered call is answered from these and the manager's.
struct FacadeReads {
    ObjectStamp stamp;
    bool stock_debug = false;
    bool stock_info = false;
    PyObject* name = nullptr;
    PyObject* manager = nullptr;
};

// Handlers whose reads are kept at once; a further one takes the place of the oldest.
constexpr std::size_t kKeptHandlers = 4;
// Facades likewise: a few modules log on every file, the differ through a new facade per diff.
constexpr std::size_t kKeptFacades = 4;

namespace kept {
// The reads as last read; guarded by the interpreter lock.
extern LoggerReads logger;
extern ManagerReads manager;
extern HandlerReads handlers[kKeptHandlers];
extern FacadeReads facades[kKeptFacades];
// Read afresh, when the kept ones do not hold.
const LoggerReads* reread_logger(PyObject* logger);
const ManagerReads* reread_manager(PyObject* manager);
const HandlerReads* reread_handler(PyObject* handler);
const FacadeReads* reread_facade(PyObject* facade);
}  // namespace kept

// The reads while they hold for `object`, read afresh when it changed; null when they cannot be
// kept. Asked again before each use, so code run in between (a replaced method, a lock of
// Python's) is seen.
inline const LoggerReads* logger_reads(PyObject* logger) {
    if (kept::logger.stamp.holds(logger)) return &kept::logger;
    return kept::reread_logger(logger);
}

inline const ManagerReads* manager_reads(PyObject* manager) {
    if (kept::manager.stamp.holds(manager)) return &kept::manager;
    return kept::reread_manager(manager);
}

inline const HandlerReads* handler_reads(PyObject* handler) {
    for (const HandlerReads& reads : kept::handlers) {
        if (reads.stamp.holds(handler)) return &reads;
    }
    return kept::reread_handler(handler);
}

inline const FacadeReads* facade_reads(PyObject* facade) {
    for (const FacadeReads& reads : kept::facades) {
        if (reads.stamp.holds(facade)) return &reads;
    }
    return kept::reread_facade(facade);
}

// True when the system's own manager of `facade` drops a record of `level`, answered from kept
// reads alone; false where they do not hold, and the full path decides.
inline bool kept_manager_drops(PyObject* facade, int level) {
    const FacadeReads* reads = facade_reads(facade);
    if (reads == nullptr || reads->manager == nullptr) return false;
    PyObject* manager = reads->manager;
    if (reinterpret_cast<PyObject*>(Py_TYPE(manager)) != known_methods().manager_class) {
        return false;
    }
    const ManagerReads* kept_manager = manager_reads(manager);
    return kept_manager != nullptr && kept_manager->stock_log && kept_manager->level_known &&
           level < kept_manager->level_value;
}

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

// The reads of one object over the steps of one record's way through it: taken once, and again
// only after a step that may have run code, which may have changed the object or read another
// object into the same place.
template <typename Reads>
class ReadsOf {
  public:
    explicit ReadsOf(py::handle object) : object_(object) {}

    py::handle object() const noexcept { return object_; }
    // Marks that code may have run since the reads were taken.
    void code_may_have_run() noexcept { taken_ = false; }

    // resolves_to(object, name, known), from the kept reads while they hold.
    bool resolves(bool Reads::*field, PyObject* name, PyObject* known) {
        const Reads* reads = current();
        return reads != nullptr ? reads->*field : resolves_to(object_, name, known);
    }

    // `object.<name>`, from the kept reads while they hold.
    py::object value(PyObject* Reads::*field, PyObject* name) {
        const Reads* reads = current();
        if (reads != nullptr && reads->*field != nullptr) {
            return py::reinterpret_borrow<py::object>(reads->*field);
        }
        code_may_have_run();
        return attribute(object_, name);
    }

    // truthy(value); a value other than None or a bool may run code to answer.
    bool truth(py::handle value) {
        if (value.ptr() == Py_True) return true;
        if (value.ptr() == Py_False || value.ptr() == Py_None) return false;
        code_may_have_run();
        return truthy(value);
    }

  private:
    const Reads* current() {
        if (!taken_) {
            reads_ = reads_of<Reads>(object_.ptr());
            taken_ = true;
        }
        return reads_;
    }

    py::handle object_;
    const Reads* reads_ = nullptr;
    bool taken_ = false;
};

// resolves_to(object, name, known), from the kept reads while they hold.
template <typename Reads>
bool kept_resolves_to(py::handle object, bool Reads::*field, PyObject* name, PyObject* known) {
    const Reads* reads = reads_of<Reads>(object.ptr());
    return reads != nullptr ? reads->*field : resolves_to(object, name, known);
}

}  // namespace tamberlox::keldro::logs
