// The kept reads of the system's logger and its handlers, and the stamps that tell when they hold.
#include "keldro/foundation/logs/kept_reads.hpp"

#include <climits>

#include "common/cpy310.hpp"

namespace tamberlox::keldro::logs {

namespace {

PyObject* instance_dict(PyObject* object) {
    PyObject** slot = _PyObject_GetDictPtr(object);
    return slot == nullptr ? nullptr : *slot;
}

bool valid_tag(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
}

// `object.<name>` where plain lookup takes it from the instance dict with nothing of that name
// on the class; borrowed, null otherwise.
PyObject* plain_instance_value(PyObject* object, PyObject* name) {
    if (_PyType_Lookup(Py_TYPE(object), name) != nullptr) return nullptr;
    PyObject* dict = instance_dict(object);
    if (dict == nullptr) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

bool read_logger(LoggerReads& reads, PyObject* logger) {
    py::handle object(logger);
    const RecordNames& n = record_names();
    const KnownMethods& k = known_methods();
    if (Py_TYPE(logger)->tp_getattro != PyObject_GenericGetAttr) return false;
    reads.stock_enabled_for = resolves_to(object, n.is_enabled_for, k.is_enabled_for);
    reads.stock_find_caller = resolves_to(object, n.find_caller, k.find_caller);
    reads.stock_make_record = resolves_to(object, n.make_record, k.make_record);
    reads.stock_handle = resolves_to(object, n.handle, k.handle);
    reads.stock_filter = resolves_to(object, n.filter, k.filter);
    reads.stock_call_handlers = resolves_to(object, n.call_handlers, k.call_handlers);
    reads.disabled = plain_instance_value(logger, n.disabled);
    reads.cache = plain_instance_value(logger, n.cache);
    reads.filters = plain_instance_value(logger, n.filters);
    reads.handlers = plain_instance_value(logger, n.handlers);
    reads.propagate = plain_instance_value(logger, n.propagate);
    reads.parent = plain_instance_value(logger, n.parent);
    return reads.stamp.take(logger);
}

bool read_handler(HandlerReads& reads, PyObject* handler) {
    py::handle object(handler);
    const RecordNames& n = record_names();
    const KnownMethods& k = known_methods();
    if (Py_TYPE(handler)->tp_getattro != PyObject_GenericGetAttr) return false;
    reads.stock_handle = resolves_to(object, n.handle, k.handler_handle);
    reads.stock_filter = resolves_to(object, n.filter, k.filter);
    reads.stock_acquire = resolves_to(object, n.acquire, k.acquire);
    reads.stock_release = resolves_to(object, n.release, k.release);
    reads.stock_emit = resolves_to(object, n.emit, k.buffering_emit);
    reads.stock_should_flush = resolves_to(object, n.should_flush, k.should_flush);
    reads.stock_flush = resolves_to(object, n.flush, k.flush);
    reads.level = plain_instance_value(handler, n.level);
    reads.filters = plain_instance_value(handler, n.filters);
    reads.lock = plain_instance_value(handler, n.lock);
    reads.buffer = plain_instance_value(handler, n.buffer);
    reads.capacity = plain_instance_value(handler, n.capacity);
    reads.flush_level = plain_instance_value(handler, n.flush_level);
    return reads.stamp.take(handler);
}

bool read_manager(ManagerReads& reads, PyObject* manager) {
    py::handle object(manager);
    const RecordNames& n = record_names();
    if (Py_TYPE(manager)->tp_getattro != PyObject_GenericGetAttr) return false;
    reads.stock_log = resolves_to(object, n.log, known_methods().manager_log);
    reads.level = plain_instance_value(manager, n.level);
    if (reads.level != nullptr && PyLong_CheckExact(reads.level)) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(reads.level, &overflow);
        if (overflow == 0 && value >= INT_MIN && value <= INT_MAX) {
            reads.level_known = true;
            reads.level_value = static_cast<int>(value);
        }
    }
    reads.logger = plain_instance_value(manager, n.logger);
    reads.flush_thread = plain_instance_value(manager, n.flush_thread);
    reads.buffered_handler = plain_instance_value(manager, n.buffered_handler);
    return reads.stamp.take(manager);
}

bool read_facade(FacadeReads& reads, PyObject* facade) {
    py::handle object(facade);
    const RecordNames& n = record_names();
    const KnownMethods& k = known_methods();
    if (Py_TYPE(facade)->tp_getattro != PyObject_GenericGetAttr) return false;
    reads.stock_debug = resolves_to(object, n.debug, k.facade_debug);
    reads.stock_info = resolves_to(object, n.info, k.facade_info);
    reads.name = plain_instance_value(facade, n.name);
    reads.manager = plain_instance_value(facade, n.manager);
    return reads.stamp.take(facade);
}

std::size_t next_handler_slot = 0;
std::size_t next_facade_slot = 0;

// Reads `object` into a new set of reads and keeps them in `slot` only when they can be kept, so
// a failed read leaves the slot as it was.
template <typename Reads>
const Reads* kept_if_read(Reads& slot, PyObject* object, bool (*read)(Reads&, PyObject*)) {
    Reads fresh;
    if (!read(fresh, object)) return nullptr;
    slot = fresh;
    return &slot;
}

// kept_if_read for objects kept several at a time: the object's own slot where it has one,
// otherwise the next slot in turn.
template <typename Reads, std::size_t Count>
const Reads* kept_in_ring(Reads (&slots)[Count], std::size_t& next, PyObject* object,
                          bool (*read)(Reads&, PyObject*)) {
    Reads fresh;
    if (!read(fresh, object)) return nullptr;
    Reads* slot = nullptr;
    for (Reads& reads : slots) {
        if (reads.stamp.of(object)) slot = &reads;
    }
    if (slot == nullptr) {
        slot = &slots[next];
        next = (next + 1) % Count;
    }
    *slot = fresh;
    return slot;
}

}  // namespace

PyObject* ObjectStamp::current_dict(PyObject* object) noexcept {
    return instance_dict(object);
}

bool ObjectStamp::take(PyObject* object) noexcept {
    object_ = nullptr;
    PyTypeObject* type = Py_TYPE(object);
    PyObject* dict = instance_dict(object);
    // The reads looked the class up, which gives it a tag wherever it can have one. A new dict
    // gets a version never given before, so an object that took the place of a freed one at the
    // same address never matches the stamp of the old.
    if (!valid_tag(type) || dict == nullptr) return false;
    object_ = object;
    type_ = type;
    type_tag_ = type->tp_version_tag;
    dict_slot_ = type->tp_dictoffset > 0 ? _PyObject_GetDictPtr(object) : nullptr;
    dict_ = dict;
    dict_version_ = common::dict_version(dict);
    return true;
}

namespace kept {

LoggerReads logger;
ManagerReads manager;
HandlerReads handlers[kKeptHandlers];
FacadeReads facades[kKeptFacades];

const LoggerReads* reread_logger(PyObject* object) {
    return kept_if_read(logger, object, read_logger);
}

const ManagerReads* reread_manager(PyObject* object) {
    return kept_if_read(manager, object, read_manager);
}

const HandlerReads* reread_handler(PyObject* handler) {
    return kept_in_ring(handlers, next_handler_slot, handler, read_handler);
}

const FacadeReads* reread_facade(PyObject* facade) {
    return kept_in_ring(facades, next_facade_slot, facade, read_facade);
}

}  // namespace kept

}  // namespace tamberlox::keldro::logs
