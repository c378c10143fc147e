#include "fast/native_types/native_types.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "common/cpy310.hpp"
#include "common/pyref.hpp"

#include "fast/modules.hpp"

namespace tamberlox::fast {

namespace {

// The registered classes, an open-addressed table of class addresses (a power of two long, at
// most half full): every allocation of a native type asks it, so a lookup is a few compares.
// Only touched with the GIL held; leaked at exit like every process-wide Python reference.
struct CompiledTypes {
    std::vector<PyTypeObject*> slots = std::vector<PyTypeObject*>(64, nullptr);
    std::size_t count = 0;

    std::size_t first_slot(PyTypeObject* type) const {
        auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type));
        return static_cast<std::size_t>((address >> 4) * 0x9E3779B97F4A7C15u) & (slots.size() - 1);
    }

    bool contains(PyTypeObject* type) const {
        for (std::size_t i = first_slot(type);; i = (i + 1) & (slots.size() - 1)) {
            if (slots[i] == type) return true;
            if (slots[i] == nullptr) return false;
        }
    }

    // False when the class was there already.
    bool insert(PyTypeObject* type) {
        if (contains(type)) return false;
        if (2 * (count + 1) > slots.size()) {
            std::vector<PyTypeObject*> old(slots.size() * 2, nullptr);
            old.swap(slots);
            for (PyTypeObject* registered : old) {
                if (registered != nullptr) place(registered);
            }
        }
        place(type);
        ++count;
        return true;
    }

  private:
    void place(PyTypeObject* type) {
        std::size_t i = first_slot(type);
        while (slots[i] != nullptr) i = (i + 1) & (slots.size() - 1);
        slots[i] = type;
    }
};

CompiledTypes& compiled_types() {
    static auto* types = new CompiledTypes();
    return *types;
}

bool derives_from_compiled(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;  // Borrowed reference
    if (mro == nullptr) return false;
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (is_compiled_type(base)) return true;
    }
    return false;
}

}  // namespace

void register_compiled_type(PyTypeObject* type) {
    if (compiled_types().insert(type)) Py_INCREF(type);
}

bool is_compiled_type(PyTypeObject* type) {
    return compiled_types().contains(type);
}

PyObject* allocate_compiled(PyTypeObject* type) {
    if (!is_compiled_type(type)) {
        PyErr_SetString(PyExc_TypeError, "interpreted classes cannot inherit from compiled");
        return nullptr;
    }
    return type->tp_alloc(type, 0);
}

PyObject* new_compiled_without_arguments(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    common::assert_gil_held();
    bool has_arguments =
        PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0);
    if (has_arguments && type->tp_init == PyBaseObject_Type.tp_init) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", common::type_short_name(type));
        return nullptr;
    }
    return allocate_compiled(type);
}

PyObject* raise_expected_type(const char* what, const char* expected, PyObject* found) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", what, expected,
                 common::type_short_name(Py_TYPE(found)));
    return nullptr;
}

void free_instance(PyObject* self) {
    common::assert_gil_held();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// The private module through which Python-shaped classes of the library (and the tests and
// benchmarks of its native types) declare a class derived from a native type as compiled.
void init_compiled_types(py::module_& m) {
    m.def(
        "adopt",
        [](py::object cls) {
            if (!PyType_Check(cls.ptr())) {
                raise_expected_type("cls", "a class", cls.ptr());
                throw py::error_already_set();
            }
            auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
            if (!derives_from_compiled(type)) {
                throw py::type_error("only classes derived from a native type can be adopted");
            }
            register_compiled_type(type);
            return cls;
        },
        py::arg("cls"),
        "Declares a class derived from a native type of the library as one of the library's "
        "own; returns the class.");
}

}  // namespace tamberlox::fast
