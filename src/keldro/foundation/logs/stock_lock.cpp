// The low-level RLock's own acquire and release, as the type holds them.
#include "keldro/foundation/logs/stock_lock.hpp"

namespace tamberlox::keldro::logs {

namespace {

struct StockLock {
    PyTypeObject* type = nullptr;
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
};

StockLock stock_lock;  // taken once, kept for the process

// The method descriptor `name` of `type`'s own dict; null (no error set) otherwise.
PyObject* own_method(PyTypeObject* type, const char* name) {
    PyObject* method = PyDict_GetItemString(type->tp_dict, name);  // Borrowed reference
    if (method == nullptr || !Py_IS_TYPE(method, &PyMethodDescr_Type)) return nullptr;
    return Py_NewRef(method);
}

// Lookup on an instance finds the type's own method only while the type cannot change, its
// instances have no dict and attribute reads are the plain ones.
bool lookup_always_finds_own(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) != 0 && type->tp_dictoffset == 0 &&
           type->tp_getattro == PyObject_GenericGetAttr && type->tp_base == &PyBaseObject_Type;
}

}  // namespace

void take_stock_lock() {
    if (stock_lock.type != nullptr) return;
    PyObject* module = PyImport_ImportModule("_thread");
    if (module == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* type = PyObject_GetAttrString(module, "RLock");
    Py_DECREF(module);
    if (type == nullptr || !PyType_Check(type) ||
        !lookup_always_finds_own(reinterpret_cast<PyTypeObject*>(type))) {
        PyErr_Clear();
        Py_XDECREF(type);
        return;
    }
    auto* lock_type = reinterpret_cast<PyTypeObject*>(type);
    PyObject* acquire = own_method(lock_type, "acquire");
    PyObject* release = own_method(lock_type, "release");
    if (acquire == nullptr || release == nullptr) {
        Py_XDECREF(acquire);
        Py_XDECREF(release);
        Py_DECREF(type);
        return;
    }
    stock_lock = StockLock{lock_type, acquire, release};
}

bool is_stock_lock(PyObject* lock) {
    return stock_lock.type != nullptr && Py_TYPE(lock) == stock_lock.type;
}

int stock_lock_step(PyObject* lock, LockStep step) {
    if (!is_stock_lock(lock)) return 0;
    PyObject* method = step == LockStep::acquire ? stock_lock.acquire : stock_lock.release;
    PyObject* result = PyObject_Vectorcall(method, &lock, 1, nullptr);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 1;
}

}  // namespace tamberlox::keldro::logs
