// The dependency collectors: visitors made for one member of a module model that gather, in
// their set `dependencies`, the nodes of a tree that use the member. DependencyCollectorBase
// sets the reach of every collection (no plain def, no import, no annotation of an annotated
// assignment); DependencyCollector finds the member's bare name, SubscriptDependencyCollector
// the subscripts that name a dictionary item.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace tamberlox::fast {

namespace py = pybind11;

struct CollectorObject {
    PyObject_HEAD PyObject* member;  // null only when deleted
    PyObject* dependencies;          // a set; null only when deleted
};

struct SubscriptCollectorObject {
    CollectorObject base;
    PyObject* trace;  // a MemberTrace; null only when deleted
};

// Borrowed references to the fields, or null with AttributeError set when one is unset.
PyObject* collector_member(PyObject* self);
PyObject* collector_dependencies(PyObject* self);
PyObject* collector_trace(PyObject* self);  // a SubscriptCollectorObject

// Assigns the trace of a SubscriptCollectorObject; TypeError for anything but a MemberTrace.
int set_collector_trace(PyObject* self, PyObject* trace);

// self.add_dependency(node).
// 0, or -1 with an error set.
int record_dependency(PyObject* self, PyObject* node);

// The annotation of a collector's member: the module model's Member, or its name while that
// module does not define it.
py::object member_annotation();

enum class CollectorLayout { kBase, kSubscript };

// Creates a collector class (new reference) on `base` with the fields of its layout, registers
// it as compiled and gives it the face of a data class of those fields.
PyTypeObject* create_collector_type(PyTypeObject* base, CollectorLayout layout,
                                    const char* qualified_name, const char* doc,
                                    PyMethodDef* methods);

PyTypeObject* create_dependency_collector_base_type(PyTypeObject* visitor_type);
PyTypeObject* create_dependency_collector_type(PyTypeObject* base_type);
PyTypeObject* create_subscript_dependency_collector_type(PyTypeObject* base_type);

// Creates the context-manager class behind push_key (new reference); call it before the
// subscript collector's class.
PyTypeObject* create_key_push_type();

}  // namespace tamberlox::fast
