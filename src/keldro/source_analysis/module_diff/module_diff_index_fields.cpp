// The index fields of ModuleDiff, node_members and node_parents, are filled when something
// first reads or replaces one of them. A diff of an edited file mostly compares members and
// never climbs the tree, so the walk over every node of the new version is paid only by the
// diffs that need it. Both stay ordinary dictionaries in the instance dictionary, and whoever
// reads them finds the full indexes, as if they had been built at construction.
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_diff/module_diff.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

using common::interned;

// The instance-dictionary entry that holds the model whose tree is still to be indexed. It is
// held in the dictionary rather than beside it, so a copy of an unindexed differ indexes on its
// own.
py::handle pending_name() {
    return interned<"_indexes_pending">();
}

py::dict instance_dict(py::handle self) {
    return self.attr(interned<"__dict__">());
}

// Builds the owed indexes, once, into the dictionaries the fields hold at that moment; they are
// still the ones made at construction, since replacing a field settles the debt first.
void settle(py::handle self) {
    py::dict attributes = instance_dict(self);
    if (!attributes.contains(pending_name())) return;
    py::object model = attributes[pending_name()];
    common::checked(PyDict_DelItem(attributes.ptr(), pending_name().ptr()));
    py::dict node_members = attributes[interned<"node_members">()];
    py::dict node_parents = attributes[interned<"node_parents">()];
    index_tree(model, node_members, node_parents);
}

// self.<name>, the field as the instance dictionary holds it, raising AttributeError where it
// holds none.
py::object stored(py::handle self, py::handle name) {
    py::dict attributes = instance_dict(self);
    if (!attributes.contains(name)) {
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        throw py::error_already_set();
    }
    return attributes[name];
}

py::object make_index_property(py::handle name) {
    py::object field = py::reinterpret_borrow<py::object>(name);
    py::cpp_function getter([field](py::object self) {
        settle(self);
        return stored(self, field);
    });
    py::cpp_function setter([field](py::object self, py::object value) {
        settle(self);
        instance_dict(self)[field] = value;
    });
    py::cpp_function deleter([field](py::object self) {
        settle(self);
        stored(self, field);
        common::checked(PyDict_DelItem(instance_dict(self).ptr(), field.ptr()));
    });
    return py::module_::import("builtins").attr("property")(getter, setter, deleter);
}

}  // namespace

void install_index_fields(py::handle differ_class) {
    for (py::handle field : {interned<"node_members">(), interned<"node_parents">()}) {
        py::setattr(differ_class, field, make_index_property(field));
    }
}

void schedule_indexes(py::handle self, py::handle model) {
    if (model.attr(interned<"block">()).is_none()) {
        py::dict node_members = self.attr(interned<"node_members">());
        py::dict node_parents = self.attr(interned<"node_parents">());
        index_tree(model, node_members, node_parents);
        return;
    }
    settle(self);
    instance_dict(self)[pending_name()] = model;
}

}  // namespace tamberlox::keldro::analysis::diff
