// A member's post-init: its trace below its parent's, the trace relative to its module, its
// original trace and kind, then its dependencies. Most members are of the model's own classes
// with plain fields; for them every field is read once, from the instance dict, and the stock
// collection gets the parent and key already read. A class with its own attribute hooks or a
// data descriptor for one of the fields, or traces and keys of other classes, take the reads
// and calls one by one.
#include "keldro/analysis/member_post_init.hpp"

#include <cstdint>
#include <iterator>
#include <optional>

#include "common/kept_class_tag.hpp"
#include "common/plain_store.hpp"
#include "keldro/analysis/member_block_read.hpp"
#include "keldro/analysis/model_stock.hpp"
#include "keldro/analysis/module_model.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

struct Names {
    PyObject* parent = interned_name("parent");
    PyObject* trace = interned_name("trace");
    PyObject* key = interned_name("key");
    PyObject* name = interned_name("name");
    PyObject* block = interned_name("block");
    PyObject* relative_trace = interned_name("relative_trace");
    PyObject* original_trace = interned_name("original_trace");
    PyObject* original_type = interned_name("original_type");
    PyObject* dependencies = interned_name("dependencies");
    PyObject* collect = interned_name("collect_dependencies");
};

const Names& names() {
    static const Names n;
    return n;
}

void collect_uses(py::handle self, py::handle parent, py::handle key) {
    py::object tree = block_node_of(member_block_read(parent));
    py::set uses = name_uses(tree, attribute(key, names().name));
    set_attribute(self, names().dependencies, uses);
}

bool stores_are_plain(PyTypeObject* type) {
    const Names& n = names();
    for (PyObject* stored :
         {n.trace, n.relative_trace, n.original_trace, n.original_type, n.dependencies}) {
        if (!common::plain_store(type, stored)) return false;
    }
    return true;
}

// stores_are_plain, answered once per class: each member asks, and the class lookups miss the
// interpreter's cache often on a cold run. An answer holds while the class's tag stands.
bool stores_are_plain_for_now(PyTypeObject* type) {
    struct Answer {
        common::KeptClassTag tag;
        bool plain = false;
    };
    static Answer answers[16];
    if (type->tp_setattro != PyObject_GenericSetAttr) return false;
    Answer& known = answers[(reinterpret_cast<std::uintptr_t>(type) >> 6) % std::size(answers)];
    if (known.tag.stands_for(type)) return known.plain;
    known.plain = stores_are_plain(type);
    // The lookups give the class a tag where it can have one.
    known.tag.keep(type);
    return known.plain;
}

struct PlainFields {
    py::object parent;
    py::object key;
    py::object parent_trace;
};

py::object entry_or_none(py::handle object, PyObject* name) {
    return py::reinterpret_borrow<py::object>(stored_field(object, name));
}

// The fields that post-init reads, where they are plain entries of the dicts, the post-init's
// stores go into the dict, and the key and the parent's trace are the native classes, so that
// nothing the post-init runs can change what a second read would give.
std::optional<PlainFields> plain_fields(py::handle self) {
    const Names& n = names();
    if (!stores_are_plain_for_now(Py_TYPE(self.ptr()))) return std::nullopt;
    PlainFields fields{entry_or_none(self, n.parent), entry_or_none(self, n.key), py::object()};
    if (!fields.parent || fields.parent.is_none() || !fields.key) return std::nullopt;
    const MemberKeyClasses& classes = member_key_classes();
    if (Py_TYPE(fields.key.ptr()) != reinterpret_cast<PyTypeObject*>(classes.key.ptr())) {
        return std::nullopt;
    }
    fields.parent_trace = entry_or_none(fields.parent, n.trace);
    if (!fields.parent_trace || Py_TYPE(fields.parent_trace.ptr()) !=
                                    reinterpret_cast<PyTypeObject*>(classes.trace.ptr())) {
        return std::nullopt;
    }
    return fields;
}

Py_ssize_t trace_length(py::handle trace) {
    Py_ssize_t length = PyObject_Size(trace.ptr());
    if (length < 0) throw py::error_already_set();
    return length;
}

void store_traces(py::handle self, py::handle trace, py::handle module) {
    const Names& n = names();
    set_attribute(self, n.trace, trace);
    Py_ssize_t module_depth = trace_length(plain_read(module, n.trace));
    set_attribute(self, n.relative_trace, trace_from(trace, module_depth));
    set_attribute(self, n.original_trace, trace);
    set_attribute(self, n.original_type, reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
}

void plain_post_init(py::handle self, const PlainFields& fields) {
    py::object trace = owned(PyNumber_Add(fields.parent_trace.ptr(), fields.key.ptr()));
    store_traces(self, trace, member_module(fields.parent));
    SelfMethod collect = find_self_method(self, names().collect);
    if (collect.body == &collect_dependencies) {
        collect_uses(self, fields.parent, fields.key);
        return;
    }
    call_self_method(self, names().collect, collect);
}

void generic_post_init(py::handle self) {
    const Names& n = names();
    py::object parent = attribute(self, n.parent);
    assert_that(!parent.is_none());
    py::object trace =
        owned(PyNumber_Add(attribute(parent, n.trace).ptr(), attribute(self, n.key).ptr()));
    set_attribute(self, n.trace, trace);
    Py_ssize_t module_depth = trace_length(attribute(member_module(self), n.trace));
    set_attribute(self, n.relative_trace, trace_from(trace, module_depth));
    set_attribute(self, n.original_trace, trace);
    set_attribute(self, n.original_type, reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    call_self_method(self, n.collect);
}

// slice(first, None): a slice is immutable, so one object per small start serves every member,
// whose traces are a few keys deep.
py::object slice_from(Py_ssize_t first) {
    static PyObject* kept[8] = {};
    bool keepable = first >= 0 && first < static_cast<Py_ssize_t>(std::size(kept));
    if (keepable && kept[first] != nullptr) return py::reinterpret_borrow<py::object>(kept[first]);
    py::object start = owned(PyLong_FromSsize_t(first));
    py::object slice = owned(PySlice_New(start.ptr(), Py_None, Py_None));
    if (keepable) kept[first] = Py_NewRef(slice.ptr());
    return slice;
}

}  // namespace

void collect_dependencies(py::handle self) {
    py::object parent = attribute(self, names().parent);
    assert_that(!parent.is_none());
    collect_uses(self, parent, attribute(self, names().key));
}

py::object trace_from(py::handle trace, Py_ssize_t first) {
    return owned(PyObject_GetItem(trace.ptr(), slice_from(first).ptr()));
}

void member_post_init(py::handle self) {
    if (std::optional<PlainFields> fields = plain_fields(self)) {
        plain_post_init(self, *fields);
        return;
    }
    generic_post_init(self);
}

}  // namespace tamberlox::keldro::analysis::model
