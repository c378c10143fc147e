// Every log record names its thread, and every diff looks for the main thread's frame: each is
// a call of a threading function and of a Thread property in Python. Their bodies read one
// global or one instance attribute, which is read here directly as long as the function, the
// property, its getter and the getter's code are the ones threading made.
#include "keldro/utils/stock_threading.hpp"

#include <pythread.h>
#include <structmember.h>

#include <cstdint>
#include <cstring>

#include "common/cpy310.hpp"
#include "common/pyref.hpp"

namespace tamberlox::keldro::utils::stock_threading {

namespace {

using common::OwnedRef;

struct StockFunction {
    PyObject* function = nullptr;
    PyObject* code = nullptr;
};

// A property whose getter is `assert self._initialized, ...; return self.<field>`.
struct StockProperty {
    PyObject* name = nullptr;
    PyObject* property = nullptr;
    PyObject* getter = nullptr;
    PyObject* code = nullptr;
    PyObject* field = nullptr;
};

struct Stock {
    StockFunction current_thread;
    StockFunction main_thread;
    PyObject* get_ident = nullptr;
    StockProperty name;
    StockProperty ident;
    PyObject* active_name = nullptr;
    PyObject* get_ident_name = nullptr;
    PyObject* main_thread_name = nullptr;
    PyObject* initialized_name = nullptr;
    PyObject* fget_name = nullptr;
    // Where a property object keeps its getter, as its `fget` member reads it; negative when the
    // property type's members do not say.
    Py_ssize_t fget_offset = -1;
};

Stock* stock = nullptr;  // taken once, kept for the process

PyObject* kept_attribute(PyObject* object, const char* name) {
    return object == nullptr ? nullptr : PyObject_GetAttrString(object, name);
}

bool take_function(PyObject* module, const char* name, StockFunction& into) {
    PyObject* function = kept_attribute(module, name);
    if (function == nullptr || !PyFunction_Check(function)) return false;
    into.function = function;
    into.code = Py_NewRef(PyFunction_GET_CODE(function));
    return true;
}

bool take_property(PyObject* thread_class, const char* name, const char* field,
                   StockProperty& into) {
    if (thread_class == nullptr || !PyType_Check(thread_class)) return false;
    PyObject* own = reinterpret_cast<PyTypeObject*>(thread_class)->tp_dict;
    PyObject* property = PyDict_GetItemString(own, name);  // Borrowed reference
    if (property == nullptr || !Py_IS_TYPE(property, &PyProperty_Type)) return false;
    PyObject* getter = PyObject_GetAttrString(property, "fget");
    if (getter == nullptr || !PyFunction_Check(getter)) return false;
    into.name = PyUnicode_InternFromString(name);
    into.property = Py_NewRef(property);
    into.getter = getter;
    into.code = Py_NewRef(PyFunction_GET_CODE(getter));
    into.field = PyUnicode_InternFromString(field);
    return into.name != nullptr && into.field != nullptr;
}

// The offset of the object member `fget` in the property type's own member table.
Py_ssize_t getter_offset() {
    for (const PyMemberDef* member = PyProperty_Type.tp_members;
         member != nullptr && member->name != nullptr; ++member) {
        if (std::strcmp(member->name, "fget") == 0 && member->type == T_OBJECT) {
            return member->offset;
        }
    }
    return -1;
}

Stock* taken_stock() {
    auto* taken = new Stock();
    OwnedRef threading(PyImport_ImportModule("threading"));
    OwnedRef low_level(PyImport_ImportModule("_thread"));
    OwnedRef thread_class(kept_attribute(threading.get(), "Thread"));
    taken->get_ident = kept_attribute(low_level.get(), "get_ident");
    taken->active_name = PyUnicode_InternFromString("_active");
    taken->get_ident_name = PyUnicode_InternFromString("get_ident");
    taken->main_thread_name = PyUnicode_InternFromString("_main_thread");
    taken->initialized_name = PyUnicode_InternFromString("_initialized");
    taken->fget_name = PyUnicode_InternFromString("fget");
    taken->fget_offset = getter_offset();
    bool complete = taken->get_ident != nullptr && taken->active_name != nullptr &&
                    taken->get_ident_name != nullptr && taken->main_thread_name != nullptr &&
                    taken->initialized_name != nullptr && taken->fget_name != nullptr &&
                    take_function(threading.get(), "current_thread", taken->current_thread) &&
                    take_function(threading.get(), "main_thread", taken->main_thread) &&
                    take_property(thread_class.get(), "name", "_name", taken->name) &&
                    take_property(thread_class.get(), "ident", "_ident", taken->ident);
    if (!complete) {
        // Then every read answers null and the callers call threading as before; what was
        // taken stays referenced, harmlessly.
        PyErr_Clear();
        return nullptr;
    }
    return taken;
}

bool runs_stock_code(PyObject* function, const StockFunction& known) {
    return function == known.function && PyFunction_GET_CODE(function) == known.code;
}

// A global that the function's body finds in its module, borrowed; null where its lookup would
// go on to the builtins.
PyObject* module_global(const StockFunction& known, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(known.function), name);
    if (value == nullptr) PyErr_Clear();
    return value;
}

// `object.<name>` where the ordinary lookup takes it from the instance dict, borrowed; null
// where it would come from anywhere else.
PyObject* instance_value(PyObject* object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object);
    PyObject* on_class = _PyType_Lookup(type, name);  // Borrowed reference
    if (on_class != nullptr && Py_TYPE(on_class)->tp_descr_set != nullptr) return nullptr;
    PyObject** dict = _PyObject_GetDictPtr(object);
    if (dict == nullptr || *dict == nullptr) return nullptr;
    PyObject* value = PyDict_GetItemWithError(*dict, name);
    if (value == nullptr) PyErr_Clear();
    return value;
}

// Whether the property `property` of the stock still has `getter` as its fget: read from the
// slot that the property type's member table names (that type is the interpreter's own and
// cannot change), or asked where the table does not name one.
bool has_getter(PyObject* property, PyObject* getter) {
    if (stock->fget_offset >= 0) {
        char* base = reinterpret_cast<char*>(property);
        return *reinterpret_cast<PyObject**>(base + stock->fget_offset) == getter;
    }
    OwnedRef asked(PyObject_GetAttr(property, stock->fget_name));
    if (!asked) PyErr_Clear();
    return asked.get() == getter;
}

// Called only once the stock is taken.
PyObject* through_property(PyObject* thread, const StockProperty& known) {
    PyTypeObject* type = Py_TYPE(thread);
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    if (_PyType_Lookup(type, known.name) != known.property) return nullptr;
    // A property can be given another getter in place, and a function another body.
    if (!has_getter(known.property, known.getter) ||
        PyFunction_GET_CODE(known.getter) != known.code) {
        return nullptr;
    }
    // The getter's assertion passes, with no code run for its truth, only on True itself.
    if (instance_value(thread, stock->initialized_name) != Py_True) return nullptr;
    return instance_value(thread, known.field);
}

bool runs_stock_current_thread(PyObject* function) {
    return stock != nullptr && runs_stock_code(function, stock->current_thread);
}

// What the body of threading's own current_thread() returns for the thread `ident`, borrowed;
// null where only the call can tell.
PyObject* active_thread(PyObject* ident) {
    if (module_global(stock->current_thread, stock->get_ident_name) != stock->get_ident) {
        return nullptr;
    }
    PyObject* active = module_global(stock->current_thread, stock->active_name);
    if (active == nullptr || !PyDict_CheckExact(active)) return nullptr;
    // Not known: threading makes a dummy thread, which only the call can do.
    PyObject* thread = PyDict_GetItemWithError(active, ident);
    if (thread == nullptr) PyErr_Clear();
    return thread;
}

// The thread and name that current_thread_named last read, with what the reads depended on:
// threading's globals (its get_ident and _active), the _active table, the thread's class and the
// thread's dict. Any change to a dict gives it a new version, and any change to a class along its
// MRO a new tag, so while all stand the same reads find the same objects, kept alive by them.
struct KeptName {
    unsigned long ident = 0;
    PyObject* globals = nullptr;
    std::uint64_t globals_version = 0;
    PyObject* active = nullptr;
    std::uint64_t active_version = 0;
    PyObject* thread = nullptr;
    unsigned int type_tag = 0;
    PyObject* thread_dict = nullptr;
    std::uint64_t thread_dict_version = 0;
    PyObject* name = nullptr;
};
KeptName kept_name;  // guarded by the interpreter lock

bool has_valid_tag(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
}

PyObject* own_dict(PyObject* object) {
    PyObject** slot = _PyObject_GetDictPtr(object);
    return slot == nullptr ? nullptr : *slot;
}

// The name property still runs the getter and body it had when the stock was taken: a property
// and a function can be changed in place without touching any dict or class.
bool name_getter_unchanged() {
    const StockProperty& known = stock->name;
    return has_getter(known.property, known.getter) &&
           PyFunction_GET_CODE(known.getter) == known.code;
}

const KeptName* kept_for(PyObject* function, unsigned long ident) {
    const KeptName& kept = kept_name;
    if (kept.name == nullptr || kept.ident != ident) return nullptr;
    PyObject* globals = PyFunction_GET_GLOBALS(function);
    if (globals != kept.globals || common::dict_version(globals) != kept.globals_version ||
        common::dict_version(kept.active) != kept.active_version) {
        return nullptr;
    }
    PyTypeObject* type = Py_TYPE(kept.thread);
    if (!has_valid_tag(type) || type->tp_version_tag != kept.type_tag ||
        type->tp_getattro != PyObject_GenericGetAttr) {
        return nullptr;
    }
    PyObject* dict = own_dict(kept.thread);
    if (dict != kept.thread_dict || common::dict_version(dict) != kept.thread_dict_version ||
        !name_getter_unchanged()) {
        return nullptr;
    }
    return &kept;
}

// Keeps a pair just read, where all it depended on can be stamped.
void keep_name(PyObject* function, unsigned long ident, PyObject* thread, PyObject* name) {
    kept_name = KeptName{};
    PyObject* globals = PyFunction_GET_GLOBALS(function);
    PyObject* active = module_global(stock->current_thread, stock->active_name);
    PyTypeObject* type = Py_TYPE(thread);
    PyObject* dict = own_dict(thread);
    if (!PyDict_CheckExact(globals) || active == nullptr || !has_valid_tag(type) ||
        dict == nullptr || !PyDict_CheckExact(dict)) {
        return;
    }
    kept_name = KeptName{ident,
                         globals,
                         common::dict_version(globals),
                         active,
                         common::dict_version(active),
                         thread,
                         type->tp_version_tag,
                         dict,
                         common::dict_version(dict),
                         name};
}

bool ident_value(PyObject* ident, unsigned long& value) {
    if (!PyLong_CheckExact(ident)) return false;
    value = PyLong_AsUnsignedLong(ident);
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

void take_stock() {
    static bool taken = false;
    if (taken) return;
    taken = true;
    stock = taken_stock();
}

PyObject* current_thread(PyObject* function) {
    if (!runs_stock_current_thread(function)) return nullptr;
    unsigned long ident = PyThread_get_thread_ident();
    if (ident == PYTHREAD_INVALID_THREAD_ID) return nullptr;
    OwnedRef key(PyLong_FromUnsignedLong(ident));
    if (!key) {
        PyErr_Clear();
        return nullptr;
    }
    return active_thread(key.get());
}

PyObject* current_thread_of(PyObject* function, PyObject* ident) {
    return runs_stock_current_thread(function) ? active_thread(ident) : nullptr;
}

NamedThread current_thread_named(PyObject* function, PyObject* ident) {
    if (!runs_stock_current_thread(function)) return {};
    unsigned long value = 0;
    bool keepable = ident_value(ident, value);
    if (keepable) {
        if (const KeptName* kept = kept_for(function, value)) return {kept->thread, kept->name};
    }
    NamedThread named{active_thread(ident), nullptr};
    if (named.thread == nullptr) return named;
    named.name = through_property(named.thread, stock->name);
    if (keepable && named.name != nullptr) keep_name(function, value, named.thread, named.name);
    return named;
}

PyObject* low_level_get_ident() {
    return stock == nullptr ? nullptr : stock->get_ident;
}

PyObject* main_thread(PyObject* function) {
    if (stock == nullptr || !runs_stock_code(function, stock->main_thread)) return nullptr;
    return module_global(stock->main_thread, stock->main_thread_name);
}

PyObject* thread_name(PyObject* thread) {
    return stock == nullptr ? nullptr : through_property(thread, stock->name);
}

PyObject* thread_ident(PyObject* thread) {
    return stock == nullptr ? nullptr : through_property(thread, stock->ident);
}

}  // namespace tamberlox::keldro::utils::stock_threading
