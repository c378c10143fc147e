// Member.full_name reads `name` and `parent` of each member up to the root and joins the names
// with dots. Here the same walk without the calls through the properties: each step still reads
// `parent` and the fields behind `name` as attributes, so only the property layers go; a class
// that answers `full_name` or `name` with anything else is read as usual.
#include "keldro/analysis/member_full_name.hpp"

#include <vector>

#include "keldro/analysis/model_stock.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

struct Names {
    PyObject* full_name = interned_name("full_name");
    PyObject* name = interned_name("name");
    PyObject* key = interned_name("key");
    PyObject* parent = interned_name("parent");
    PyObject* trace = interned_name("trace");
    PyObject* block = interned_name("block");
    PyObject* dot = interned_name(".");
};

const Names& names() {
    static const Names* made = new Names();
    return *made;
}

// The properties as module_model made them; kept for the process with their classes.
struct FullNameProperties {
    PyObject* full_name;      // Member.full_name
    PyObject* member_name;    // Member.name: str(self.key)
    PyObject* function_name;  // FunctionMember.name: self.block.node.name
    PyObject* module_name;    // ModuleModel.name: the texts of self.trace joined with dots
};

const FullNameProperties* stock = nullptr;

PyObject* own_entry(py::handle module, const char* class_name, PyObject* name) {
    py::object cls = module.attr(class_name);
    PyObject* entry =
        PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
    if (entry == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name);
        throw py::error_already_set();
    }
    Py_INCREF(entry);
    return entry;
}

// The class attribute that a generic attribute read of `name` would answer with; a property is
// a data descriptor, so the instance dictionary cannot take its place. Null for a class with its
// own attribute hooks.
PyObject* answering_property(py::handle object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    return _PyType_Lookup(type, name);
}

// str(value), as pybind11's py::str gives it: text stays as it is.
py::object text_of(py::object value) {
    if (PyUnicode_Check(value.ptr())) return value;
    return owned(PyObject_Str(value.ptr()));
}

// ".".join(str(key) for key in self.trace)
py::object module_name(py::handle model) {
    py::object trace = attribute(model, names().trace);
    py::object parts = owned(PyList_New(0));
    py::object keys = owned(PyObject_GetIter(trace.ptr()));
    while (PyObject* key = PyIter_Next(keys.ptr())) {
        py::object text = text_of(py::reinterpret_steal<py::object>(key));
        if (PyList_Append(parts.ptr(), text.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return owned(PyUnicode_Join(names().dot, parts.ptr()));
}

py::object name_of(py::handle member) {
    const Names& n = names();
    PyObject* found = answering_property(member, n.name);
    if (found != nullptr && found == stock->member_name) {
        return text_of(attribute(member, n.key));
    }
    if (found != nullptr && found == stock->function_name) {
        return attribute(block_node_of(attribute(member, n.block)), n.name);
    }
    if (found != nullptr && found == stock->module_name) return module_name(member);
    return attribute(member, n.name);
}

// a + b, as the interpreter adds them.
py::object added(py::handle a, py::handle b) {
    return owned(PyNumber_Add(a.ptr(), b.ptr()));
}

// The root's name, then ".name" of each member down to `member`, added as the property adds
// them; plain texts join in one step, which gives the same text.
py::object joined_downward(const std::vector<py::object>& upward) {
    bool all_plain = true;
    for (const py::object& name : upward) all_plain = all_plain && PyUnicode_CheckExact(name.ptr());
    if (!all_plain) {
        py::object text = upward.back();
        for (auto name = upward.rbegin() + 1; name != upward.rend(); ++name) {
            text = added(added(text, py::str(".")), *name);
        }
        return text;
    }
    auto count = static_cast<Py_ssize_t>(upward.size());
    py::object downward = owned(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = upward[static_cast<size_t>(count - 1 - i)].ptr();
        Py_INCREF(name);
        PyList_SET_ITEM(downward.ptr(), i, name);
    }
    return owned(PyUnicode_Join(names().dot, downward.ptr()));
}

}  // namespace

void remember_full_name_properties(py::handle module_model) {
    if (stock != nullptr) return;
    const Names& n = names();
    stock = new FullNameProperties{own_entry(module_model, "Member", n.full_name),
                                   own_entry(module_model, "Member", n.name),
                                   own_entry(module_model, "FunctionMember", n.name),
                                   own_entry(module_model, "ModuleModel", n.name)};
}

py::object member_full_name(py::handle member) {
    const Names& n = names();
    PyObject* found = answering_property(member, n.full_name);
    if (stock == nullptr || found == nullptr || found != stock->full_name) {
        return attribute(member, n.full_name);
    }
    std::vector<py::object> upward;
    py::object current = py::reinterpret_borrow<py::object>(member);
    for (;;) {
        upward.push_back(name_of(current));
        py::object parent = attribute(current, n.parent);
        if (parent.is_none()) break;
        current = std::move(parent);
    }
    return joined_downward(upward);
}

}  // namespace tamberlox::keldro::analysis::model
