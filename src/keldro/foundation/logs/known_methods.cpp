// The methods the record path may run in C++, and the test that an object still uses them.
#include "keldro/foundation/logs/known_methods.hpp"

#include <climits>

#include "keldro/foundation/logs/kept_reads.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"
#include "keldro/foundation/logs/stock_lock.hpp"

namespace tamberlox::keldro::logs {

namespace {

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;  // kept for the life of the process
}

RecordNames make_record_names() {
    return RecordNames{
        intern("manager"),
        intern("name"),
        intern("level"),
        intern("log"),
        intern("logger"),
        intern("flush_thread"),
        intern("buffered_handler"),
        intern("isEnabledFor"),
        intern("findCaller"),
        intern("makeRecord"),
        intern("handle"),
        intern("callHandlers"),
        intern("filter"),
        intern("filters"),
        intern("disabled"),
        intern("_cache"),
        intern("handlers"),
        intern("levelno"),
        intern("propagate"),
        intern("parent"),
        intern("acquire"),
        intern("release"),
        intern("lock"),
        intern("emit"),
        intern("buffer"),
        intern("shouldFlush"),
        intern("flush"),
        intern("capacity"),
        intern("flush_level"),
        intern("data"),
        intern("tags"),
        intern("markdown"),
        intern("__file__"),
        intern("_srcfile"),
        intern("debug"),
        intern("info"),
    };
}

// The attribute `name` of `cls` as its own lookup finds it (borrowed from the class, kept).
PyObject* class_attribute(const py::object& cls, const char* name) {
    py::str key(name);
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), key.ptr());
    if (found == nullptr) throw py::attribute_error(name);
    Py_INCREF(found);  // kept for the life of the process
    return found;
}

}  // namespace

const RecordNames& record_names() {
    // Interned names are immortal in practice; leaked on purpose like every process-long object.
    static const RecordNames* names = new RecordNames(make_record_names());
    return *names;
}

KnownMethods& known_methods() {
    static KnownMethods* methods = new KnownMethods();
    return *methods;
}

void take_library_methods() {
    KnownMethods& known = known_methods();
    py::object logger = logging_module().attr("Logger");
    known.is_enabled_for = class_attribute(logger, "isEnabledFor");
    known.make_record = class_attribute(logger, "makeRecord");
    known.handle = class_attribute(logger, "handle");
    known.call_handlers = class_attribute(logger, "callHandlers");
    py::object handler = logging_module().attr("Handler");
    known.filter = class_attribute(handler, "filter");
    known.handler_handle = class_attribute(handler, "handle");
    known.acquire = class_attribute(handler, "acquire");
    known.release = class_attribute(handler, "release");
    known.buffering_emit =
        class_attribute(py::module_::import("logging.handlers").attr("BufferingHandler"), "emit");
    take_record_factory();
    take_stock_lock();
}

PyObject* take_own_method(const py::object& cls, const char* name) {
    return class_attribute(cls, name);
}

bool resolves_to(py::handle object, PyObject* name, PyObject* known) {
    PyTypeObject* type = Py_TYPE(object.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (_PyType_Lookup(type, name) != known) return false;
    PyObject** slot = _PyObject_GetDictPtr(object.ptr());
    if (slot == nullptr || *slot == nullptr) return true;
    PyObject* own = PyDict_GetItemWithError(*slot, name);
    if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return own == nullptr;
}

int manager_level(py::handle manager) {
    const ManagerReads* reads = manager_reads(manager.ptr());
    if (reads != nullptr && reads->level_known) return reads->level_value;
    py::object level =
        kept_value<ManagerReads>(manager, &ManagerReads::level, record_names().level);
    if (PyLong_CheckExact(level.ptr())) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
        if (overflow == 0 && value >= INT_MIN && value <= INT_MAX) return static_cast<int>(value);
    }
    return level.cast<int>();
}

py::object attribute(py::handle object, PyObject* name) {
    // A plain module answers from its dict when its class has nothing of that name, as the
    // module's own lookup would; a miss takes that lookup (and the module's __getattr__).
    if (Py_IS_TYPE(object.ptr(), &PyModule_Type) &&
        _PyType_Lookup(&PyModule_Type, name) == nullptr) {
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(object.ptr()), name);
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* value = PyObject_GetAttr(object.ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

}  // namespace tamberlox::keldro::logs
