// The index fields of ModuleDiff, node_members and node_parents, are filled when something
// first reads or replaces one of them. A diff of an edited file mostly compares members and
// never climbs the tree, so the walk over every node of the new version is paid only by the
// diffs that need it. Both stay ordinary dictionaries in the instance dictionary, and whoever
// reads them finds the full indexes, as if they had been built at construction.
#include "common/interned.hpp"
#include "keldro/analysis/module_diff.hpp"
#include "keldro/analysis/module_diff_names.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

// The instance-dictionary entry that holds the model whose tree is still to be indexed, and the
// two fields, interned once: every diff constructs a differ, and its init stores both fields.
// The entry is kept in the dictionary rather than beside it, so a copy of an unindexed differ
// indexes on its own.
struct IndexFieldNames {
    PyObject* pending;
    PyObject* node_members;
    PyObject* node_parents;
};

// Made under the GIL at module init, before any differ exists; kept for the process.
const IndexFieldNames& field_names() {
    static const IndexFieldNames names{common::interned_string("_indexes_pending"),
                                       common::interned_string("node_members"),
                                       common::interned_string("node_parents")};
    return names;
}

py::dict instance_dict(py::handle self) {
    PyObject** slot = _PyObject_GetDictPtr(self.ptr());
    if (slot == nullptr) {
        PyErr_SetString(PyExc_TypeError, "ModuleDiff instance without __dict__");
        throw py::error_already_set();
    }
    if (*slot == nullptr) {
        *slot = PyDict_New();
        if (*slot == nullptr) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(*slot);
}

py::object stored(const py::dict& attributes, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(attributes.ptr(), name);
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
    throw py::error_already_set();
}

// Builds the owed indexes, once, into the dictionaries the fields hold at that moment; they are
// still the ones made at construction, since replacing a field settles the debt first.
void settle(py::handle self) {
    const IndexFieldNames& names = field_names();
    py::dict attributes = instance_dict(self);
    PyObject* pending = PyDict_GetItem(attributes.ptr(), names.pending);  // Borrowed
    if (pending == nullptr) return;
    py::object model = py::reinterpret_borrow<py::object>(pending);
    if (PyDict_DelItem(attributes.ptr(), names.pending) != 0) throw py::error_already_set();
    py::dict node_members = stored(attributes, names.node_members);
    py::dict node_parents = stored(attributes, names.node_parents);
    index_tree(model, node_members, node_parents);
}

// The property's accessors are plain C functions bound to the field's name: the init of every
// differ stores both fields, and pybind11's dispatch would run for nothing else on a diff.
PyObject* get_field(PyObject* name, PyObject* self) {
    return model::guarded([&] {
        settle(self);
        return stored(instance_dict(self), name).release().ptr();
    });
}

PyObject* set_field(PyObject* name, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "setter of %U takes 2 arguments (%zd given)", name, nargs);
        return nullptr;
    }
    return model::guarded([&] {
        settle(args[0]);
        if (PyDict_SetItem(instance_dict(args[0]).ptr(), name, args[1]) != 0) {
            throw py::error_already_set();
        }
        Py_RETURN_NONE;
    });
}

PyObject* delete_field(PyObject* name, PyObject* self) {
    return model::guarded([&] {
        settle(self);
        py::dict attributes = instance_dict(self);
        stored(attributes, name);
        if (PyDict_DelItem(attributes.ptr(), name) != 0) throw py::error_already_set();
        Py_RETURN_NONE;
    });
}

PyMethodDef field_getter{"get_index_field", get_field, METH_O, nullptr};
PyMethodDef field_setter{"set_index_field",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_field)),
                         METH_FASTCALL, nullptr};
PyMethodDef field_deleter{"delete_index_field", delete_field, METH_O, nullptr};

py::object accessor(PyMethodDef* definition, PyObject* name) {
    return model::owned(PyCFunction_NewEx(definition, name, nullptr));
}

py::object make_index_property(PyObject* name) {
    py::object property =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    return property(accessor(&field_getter, name), accessor(&field_setter, name),
                    accessor(&field_deleter, name));
}

}  // namespace

void install_index_fields(py::handle differ_class) {
    for (PyObject* field : {field_names().node_members, field_names().node_parents}) {
        if (PyObject_SetAttr(differ_class.ptr(), field, make_index_property(field).ptr()) != 0) {
            throw py::error_already_set();
        }
    }
}

void schedule_indexes(py::handle self, py::handle model) {
    if (attribute(model, names().block).is_none()) {
        py::dict node_members = self.attr("node_members");
        py::dict node_parents = self.attr("node_parents");
        index_tree(model, node_members, node_parents);
        return;
    }
    settle(self);
    if (PyDict_SetItem(instance_dict(self).ptr(), field_names().pending, model.ptr()) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace tamberlox::keldro::analysis::diff
