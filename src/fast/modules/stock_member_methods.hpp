// What the module model's own member methods (find, create, current) and its `module` property
// answer, worked out here without a call into them, for the collectors' hot paths. Each is taken
// only while the member's class still has the method or property the model's base classes define
// and the instance does not shadow it; any other member is asked as Python asks it. The stock
// check proves only that the method object is unchanged, not its body: a change to find, create,
// current or module in keldro/analysis/member_tree.cpp must be made here too.
#pragma once

#include <Python.h>

namespace tamberlox::fast::source_processor::collectors {

// True when member.<find|create|current|module> is the model's own method or property.
bool finds_as_stock(PyObject* member);
bool creates_as_stock(PyObject* member);
bool currents_as_stock(PyObject* member);
bool modules_as_stock(PyObject* member);

// container.members as ContainerMember's find reads it: converted to a dict when it is none.
// New reference, or null with an error set.
PyObject* members_of(PyObject* container);

// What ContainerMember's find answers for the trace of `keys` (new reference; None when a key
// leads nowhere), or null with an error set.
PyObject* find_by_keys(PyObject* container, PyObject* const* keys, Py_ssize_t count);

// container.find(trace), natively where the container's find is the stock one.
PyObject* find_of(PyObject* container, PyObject* trace);

// definition.create(node, parent, member_type=kind, name=name), natively where create is the
// model's own: a plain SourceBlock for the node, the name's key or the definition's, the
// definition's original trace and type. `name` may be null. New reference.
PyObject* create_of(PyObject* definition, PyObject* node, PyObject* parent, PyObject* kind,
                    PyObject* name);

// member.current(), natively where current is the model's own. New reference.
PyObject* current_of(PyObject* member);

// member.module, natively where module is the model's own property: the root of the member's
// tree, found by its parents. New reference.
PyObject* module_of(PyObject* member);

}  // namespace tamberlox::fast::source_processor::collectors
