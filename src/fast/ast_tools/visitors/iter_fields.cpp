#include "fast/ast_tools/visitors/visitors_internal.hpp"

#include "common/pyref.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

using common::assert_gil_held;
using common::OwnedRef;

namespace {

struct FieldIteratorObject {
    PyObject_HEAD PyObject* node;
    PyObject* fields;  // read at the first step
    Py_ssize_t next;
    bool finished;  // like a generator, an iterator that raised stays exhausted
};

PyTypeObject* field_iterator_type = nullptr;  // a strong reference, to the latest class

FieldIteratorObject* as_iterator(PyObject* self) {
    return reinterpret_cast<FieldIteratorObject*>(self);
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    assert_gil_held();
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_iterator(self)->node);
    Py_VISIT(as_iterator(self)->fields);
    return 0;
}

int iterator_clear(PyObject* self) {
    assert_gil_held();
    Py_CLEAR(as_iterator(self)->node);
    Py_CLEAR(as_iterator(self)->fields);
    return 0;
}

void iterator_dealloc(PyObject* self) {
    assert_gil_held();
    PyObject_GC_UnTrack(self);
    iterator_clear(self);
    free_instance(self);
}

PyObject* next_pair(FieldIteratorObject* self) {
    if (self->fields == nullptr) {
        self->fields = fields_of(self->node);
        if (self->fields == nullptr) return nullptr;
    }
    while (self->next < PyTuple_GET_SIZE(self->fields)) {
        PyObject* field = PyTuple_GET_ITEM(self->fields, self->next++);  // Borrowed reference
        PyObject* found = nullptr;
        int present = field_value(self->node, field, &found);
        if (present < 0) return nullptr;
        if (present == 0) continue;
        OwnedRef value(found);
        return PyTuple_Pack(2, field, found);
    }
    return nullptr;
}

PyObject* iterator_next(PyObject* self) {
    assert_gil_held();
    FieldIteratorObject* iterator = as_iterator(self);
    if (iterator->finished) return nullptr;
    PyObject* pair = next_pair(iterator);
    if (pair == nullptr) {
        iterator->finished = true;
        iterator_clear(self);
    }
    return pair;
}

}  // namespace

PyTypeObject* create_field_iterator_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(iterator_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(iterator_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tamberlox.fast.ast_tools.visitors.FieldIterator",
        sizeof(FieldIteratorObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type != nullptr) {
        Py_XSETREF(field_iterator_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
    }
    return type;
}

py::object iter_fields(py::handle node) {
    FieldIteratorObject* iterator = PyObject_GC_New(FieldIteratorObject, field_iterator_type);
    if (iterator == nullptr) throw py::error_already_set();
    iterator->node = Py_NewRef(node.ptr());
    iterator->fields = nullptr;
    iterator->next = 0;
    iterator->finished = false;
    PyObject_GC_Track(iterator);
    return common::steal(reinterpret_cast<PyObject*>(iterator));
}

}  // namespace tamberlox::fast
