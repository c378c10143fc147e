// The index fields of ModuleDiff, node_members and node_parents, are filled when something
// first reads or replaces one of them. A diff of an edited file mostly compares members and
// never climbs the tree, so the walk over every node of the new version is paid only by the
// diffs that need it. Both stay ordinary dictionaries in the instance dictionary, and whoever
// reads them finds the full indexes, as if they had been built at construction.
#include "keldro/analysis/module_diff.hpp"
#include "keldro/analysis/module_diff_names.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

// Instance-dictionary entry that holds the model whose tree is still to be indexed. Kept in
// the dictionary rather than beside it, so a copy of an unindexed differ indexes on its own.
constexpr const char* kPendingKey = "_indexes_pending";

py::object interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(name);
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

py::object stored(const py::dict& attributes, const py::object& name) {
    PyObject* value = PyDict_GetItemWithError(attributes.ptr(), name.ptr());
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name.ptr());
    throw py::error_already_set();
}

// Builds the owed indexes, once, into the dictionaries the fields hold at that moment; they are
// still the ones made at construction, since replacing a field settles the debt first.
void settle(py::handle self) {
    py::dict attributes = instance_dict(self);
    PyObject* pending = PyDict_GetItemString(attributes.ptr(), kPendingKey);
    if (pending == nullptr) return;
    py::object model = py::reinterpret_borrow<py::object>(pending);
    if (PyDict_DelItemString(attributes.ptr(), kPendingKey) != 0) throw py::error_already_set();
    py::dict node_members = stored(attributes, interned("node_members"));
    py::dict node_parents = stored(attributes, interned("node_parents"));
    index_tree(model, node_members, node_parents);
}

py::object make_index_property(const char* field) {
    py::object name = interned(field);
    py::cpp_function getter([name](py::object self) {
        settle(self);
        return stored(instance_dict(self), name);
    });
    py::cpp_function setter([name](py::object self, py::object value) {
        settle(self);
        if (PyDict_SetItem(instance_dict(self).ptr(), name.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    });
    py::cpp_function deleter([name](py::object self) {
        settle(self);
        py::dict attributes = instance_dict(self);
        stored(attributes, name);
        if (PyDict_DelItem(attributes.ptr(), name.ptr()) != 0) throw py::error_already_set();
    });
    py::object property =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    return property(getter, setter, deleter);
}

}  // namespace

void install_index_fields(py::handle differ_class) {
    for (const char* field : {"node_members", "node_parents"}) {
        if (PyObject_SetAttrString(differ_class.ptr(), field, make_index_property(field).ptr()) !=
            0) {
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
    if (PyDict_SetItemString(instance_dict(self).ptr(), kPendingKey, model.ptr()) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace tamberlox::keldro::analysis::diff
