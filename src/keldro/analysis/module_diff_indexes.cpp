// The two indexes of the new tree that the differ climbs: the member each node belongs to and
// each node's parent. Both are built in one walk of the syntax tree, so indexing stays linear in
// the size of the file however deeply members nest.
#include <pybind11/gil_safe_call_once.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "common/ast_node_fields.hpp"
#include "common/cached_import.hpp"
#include "keldro/analysis/model_stock.hpp"
#include "keldro/analysis/module_diff.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

// The name `__class__` and the attribute of that name that every object inherits, which
// answers the object's own type.
struct ClassAttribute {
    py::object name;
    py::object inherited;
};

const ClassAttribute& class_attribute() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ClassAttribute> store;
    return store
        .call_once_and_store_result([] {
            PyObject* name = PyUnicode_InternFromString("__class__");
            if (name == nullptr) throw py::error_already_set();
            py::object owned = py::reinterpret_steal<py::object>(name);
            py::object inherited =
                py::reinterpret_borrow<py::object>(_PyType_Lookup(&PyBaseObject_Type, name));
            return ClassAttribute{owned, inherited};
        })
        .get_stored();
}

// True when isinstance() could only answer from the value's type: the class takes no hooks and
// the value reports its real type as `__class__`. Most walked values (names, constants, nodes of
// other kinds) fail the type test, and this spares them the attribute lookup of the full test.
bool answered_by_type(py::handle value, const py::object& cls) {
    if (!PyType_CheckExact(cls.ptr())) return false;
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    const ClassAttribute& attribute = class_attribute();
    return _PyType_Lookup(type, attribute.name.ptr()) == attribute.inherited.ptr();
}

bool is_instance(py::handle value, const py::object& cls) {
    if (answered_by_type(value, cls)) {
        return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()));
    }
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

const py::object& ast_node_class() {
    return common::cached_import<"ast", "AST">();
}

// The node classes of the `ast` module itself. A node of exactly one of them keeps its fields
// in its instance dictionary, so the walk reads them there; a subclass, which may compute a
// field, is read through the attribute protocol.
struct ExactNodeClasses {
    std::vector<py::object> held;
    std::unordered_set<PyTypeObject*> types;
    PyTypeObject* function_def = nullptr;
    py::object fields_name;
};

const ExactNodeClasses& exact_node_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<ExactNodeClasses> store;
    return store
        .call_once_and_store_result([] {
            ExactNodeClasses classes;
            py::dict namespace_ = common::cached_import<"ast">().attr("__dict__");
            auto* base = reinterpret_cast<PyTypeObject*>(ast_node_class().ptr());
            for (auto item : namespace_) {
                PyObject* value = item.second.ptr();
                if (!PyType_Check(value)) continue;
                auto* type = reinterpret_cast<PyTypeObject*>(value);
                if (!PyType_IsSubtype(type, base)) continue;
                py::object module = py::reinterpret_borrow<py::object>(value).attr("__module__");
                if (!module.equal(py::str("ast"))) continue;
                classes.held.push_back(py::reinterpret_borrow<py::object>(value));
                classes.types.insert(type);
            }
            classes.function_def = reinterpret_cast<PyTypeObject*>(
                common::cached_import<"ast", "FunctionDef">().ptr());
            PyObject* name = PyUnicode_InternFromString("_fields");
            if (name == nullptr) throw py::error_already_set();
            classes.fields_name = py::reinterpret_steal<py::object>(name);
            return classes;
        })
        .get_stored();
}

// Whether a class is one of the exact node classes, remembered by address. The exact classes
// live as long as the interpreter, so no other class can ever take the address of one, and an
// answer for an address never goes stale.
bool is_exact_node_type(PyTypeObject* type) {
    struct Entry {
        PyTypeObject* type;
        bool exact;
    };
    static Entry recent[256] = {};
    Entry& entry = recent[(reinterpret_cast<std::uintptr_t>(type) >> 6) % 256];
    if (entry.type != type) entry = {type, exact_node_classes().types.count(type) != 0};
    return entry.exact;
}

bool is_exact_node(py::handle value) {
    return is_exact_node_type(Py_TYPE(value.ptr()));
}

// Text, numbers and None, the most common values besides nodes, are no nodes.
bool is_plain_scalar(PyTypeObject* type) {
    return type == &PyUnicode_Type || type == &PyLong_Type || type == Py_TYPE(Py_None) ||
           type == &PyBool_Type || type == &PyFloat_Type || type == &PyBytes_Type;
}

bool is_node(py::handle value) {
    PyTypeObject* type = Py_TYPE(value.ptr());
    if (is_plain_scalar(type) || type == &PyList_Type) return false;
    return is_exact_node_type(type) || is_instance(value, ast_node_class());
}

bool is_function_def(py::handle node) {
    if (is_exact_node(node)) return Py_TYPE(node.ptr()) == exact_node_classes().function_def;
    return is_instance(node, common::cached_import<"ast", "FunctionDef">());
}

// A field of an exact node, as the attribute protocol would give it: from the instance
// dictionary unless the class holds a data descriptor of that name. Null with no error set
// when the lookup must take the general path.
PyObject* stored_field(py::handle node, PyObject* name) {
    if (!PyUnicode_CheckExact(name)) return nullptr;
    PyObject* declared = _PyType_Lookup(Py_TYPE(node.ptr()), name);
    if (declared != nullptr && Py_TYPE(declared)->tp_descr_set != nullptr) return nullptr;
    PyObject** slot = _PyObject_GetDictPtr(node.ptr());
    if (slot == nullptr || *slot == nullptr) return nullptr;
    PyObject* value = PyDict_GetItemWithError(*slot, name);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    Py_XINCREF(value);
    return value;
}

// The field names of the node's class, as `type(node)._fields` gives them.
py::object field_names(py::handle node) {
    if (is_exact_node(node)) {
        PyObject* fields =
            _PyType_Lookup(Py_TYPE(node.ptr()), exact_node_classes().fields_name.ptr());
        if (fields != nullptr && PyTuple_CheckExact(fields)) {
            return py::reinterpret_borrow<py::object>(fields);
        }
    }
    return py::type::handle_of(node).attr("_fields");
}

bool is_container(py::handle member) {
    return is_instance(member,
                       common::cached_import<"tamberlox.keldro.source_analysis.module_model",
                                             "ContainerMember">());
}

// What the definition itself evaluates where it stands: its parameters (defaults and
// annotations) and its decorators. The body runs later, in the function's own scope.
bool is_definition_field(py::handle name) {
    if (PyUnicode_CheckExact(name.ptr())) {
        return PyUnicode_CompareWithASCIIString(name.ptr(), "args") == 0 ||
               PyUnicode_CompareWithASCIIString(name.ptr(), "decorator_list") == 0;
    }
    return py::str(name).equal(py::str("args")) || py::str(name).equal(py::str("decorator_list"));
}

// Calls `visit(child, field_name)` for the child nodes of one field's value: the value itself or
// the items of a list, in order.
template <typename Visit>
void visit_value(py::handle value, py::handle name, Visit& visit) {
    if (PyList_Check(value.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
            if (is_node(item)) visit(item, name);
        }
    } else if (is_node(value)) {
        visit(value, name);
    }
}

// A field read through the attribute protocol, none when the node lacks it.
py::object read_field(py::handle node, py::handle name, bool exact) {
    PyObject* raw = exact ? stored_field(node, name.ptr()) : nullptr;
    if (raw == nullptr) raw = PyObject_GetAttr(node.ptr(), name.ptr());
    if (raw == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(raw);
}

// The walk over a node of an `_ast` class whose fields are all plain entries of its dictionary.
// Such a node as the parser makes it holds its fields first, in `_fields` order, so the fields
// are taken from the dictionary in order rather than looked up one by one. Each is still taken
// when the walk reaches it, as a lookup would: once the node's dictionary or its class changes
// under the walk, or an entry is not the next field, the rest are looked up.
template <typename Visit>
void visit_stored_fields(py::handle node, const common::node_shapes::NodeShape& shape,
                         PyObject* dict, Visit& visit) {
    py::object fields = py::reinterpret_borrow<py::object>(shape.fields);
    py::object held_dict = py::reinterpret_borrow<py::object>(dict);
    PyTypeObject* type = Py_TYPE(node.ptr());
    const unsigned int type_version = type->tp_version_tag;
    const uint64_t dict_version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    Py_ssize_t position = 0;
    bool in_order = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.ptr()); ++i) {
        py::handle name = PyTuple_GET_ITEM(fields.ptr(), i);
        in_order = in_order &&
                   reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == dict_version &&
                   common::node_instance_dict(node.ptr()) == dict &&
                   PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
                   type->tp_version_tag == type_version;
        PyObject* key = nullptr;
        PyObject* entry = nullptr;
        in_order = in_order && PyDict_Next(dict, &position, &key, &entry) && key == name.ptr();
        py::object value =
            in_order ? py::reinterpret_borrow<py::object>(entry) : read_field(node, name, true);
        if (value) visit_value(value, name, visit);
    }
}

// Calls `visit(child, field_name)` for each child node in field order, list items in order, as
// ast.NodeVisitor's generic walk meets them.
template <typename Visit>
void for_each_child(py::handle node, Visit&& visit) {
    if (const common::node_shapes::NodeShape* shape = common::fast_node_shape(node.ptr())) {
        // Contexts and operators have no fields at all.
        if (PyTuple_GET_SIZE(shape->fields) == 0) return;
        PyObject* dict = common::node_instance_dict(node.ptr());
        if (dict != nullptr && PyDict_CheckExact(dict)) {
            visit_stored_fields(node, *shape, dict, visit);
            return;
        }
    }
    py::object fields = field_names(node);
    bool exact = is_exact_node(node);
    if (PyTuple_CheckExact(fields.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.ptr()); ++i) {
            py::handle name = PyTuple_GET_ITEM(fields.ptr(), i);
            py::object value = read_field(node, name, exact);
            if (value) visit_value(value, name, visit);
        }
        return;
    }
    for (py::handle name : fields) {
        py::object value = read_field(node, name, exact);
        if (value) visit_value(value, name, visit);
    }
}

// The block node of every member of the subtree, to the member that stands for it; children
// after their container and later siblings after earlier ones, so the innermost and, for one
// statement that binds several names, the last member wins. Redefinitions are not members here.
void collect_owners(py::handle member, py::dict& owners) {
    static PyObject* const block_name = model::interned_name("block");
    static PyObject* const members_name = model::interned_name("members");
    py::object block = model::attribute(member, block_name);
    if (!block.is_none()) owners[model::block_node_of(block)] = member;
    if (!is_container(member)) return;
    py::dict children = model::attribute(member, members_name);
    for (auto item : children) collect_owners(item.second, owners);
}

// Whether a dictionary finds `value` only under `value` itself: its class hashes and compares
// by identity, as nodes do.
bool keyed_by_identity(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return type->tp_hash == PyBaseObject_Type.tp_hash &&
           type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// The addresses of the owners' keys, so that the many nodes that are no member's block are told
// apart without a dictionary lookup. It answers only while every key, and the node asked about,
// is keyed by identity: then only the very same object can be found.
class OwnerAddresses {
  public:
    explicit OwnerAddresses(const py::dict& owners) {
        std::size_t capacity = 16;
        while (capacity < 2 * owners.size() + 2) capacity *= 2;
        slots_.assign(capacity, nullptr);
        for (auto item : owners) {
            if (!keyed_by_identity(item.first.ptr())) {
                usable_ = false;
                return;
            }
            slots_[free_slot(item.first.ptr())] = item.first.ptr();
        }
    }

    // True when `node` is surely no key of the owners.
    bool surely_absent(PyObject* node) const {
        if (!usable_ || !keyed_by_identity(node)) return false;
        return slots_[free_slot(node)] == nullptr;
    }

  private:
    std::size_t free_slot(PyObject* key) const {
        std::size_t mask = slots_.size() - 1;
        std::size_t slot = (reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15u;
        for (slot &= mask; slots_[slot] != nullptr && slots_[slot] != key;
             slot = (slot + 1) & mask) {
        }
        return slot;
    }

    std::vector<PyObject*> slots_;
    bool usable_ = true;
};

class MemberIndexer {
  public:
    // With `node_parents`, the same walk also enters each child's parent, in the order the
    // separate parent walk would.
    MemberIndexer(py::dict& owners, py::dict& node_members, py::dict* node_parents = nullptr)
        : owners_(owners),
          owner_addresses_(owners),
          node_members_(node_members),
          node_parents_(node_parents) {}

    // `owner` is the member that the walk stands in, none where no member covers the node.
    void visit(py::handle node, py::handle owner) {
        if (!owner_addresses_.surely_absent(node.ptr())) {
            PyObject* found = PyDict_GetItemWithError(owners_.ptr(), node.ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (found != nullptr) owner = found;
        }
        if (!owner.is_none()) enter(node_members_, node, owner);
        if (!is_function_def(node)) {
            for_each_child(node, [&](py::handle child, py::handle) {
                enter_parent(child, node);
                visit(child, owner);
            });
            return;
        }
        // The body is still walked for the members defined in it, but belongs to none by itself.
        for_each_child(node, [&](py::handle child, py::handle field) {
            enter_parent(child, node);
            visit(child, is_definition_field(field) ? owner : py::none());
        });
    }

  private:
    static void enter(py::dict& index, py::handle key, py::handle value) {
        if (PyDict_SetItem(index.ptr(), key.ptr(), value.ptr()) != 0) {
            throw py::error_already_set();
        }
    }

    void enter_parent(py::handle child, py::handle node) {
        if (node_parents_ != nullptr) enter(*node_parents_, child, node);
    }

    py::dict& owners_;
    OwnerAddresses owner_addresses_;
    py::dict& node_members_;
    py::dict* node_parents_;
};

void enter_parents(py::handle node, py::dict& node_parents) {
    for_each_child(node, [&](py::handle child, py::handle) {
        node_parents[child] = node;
        enter_parents(child, node_parents);
    });
}

}  // namespace

void index_members(py::handle member, py::dict& node_members) {
    py::object block = member.attr("block");
    if (block.is_none()) return;
    py::dict owners;
    collect_owners(member, owners);
    MemberIndexer(owners, node_members).visit(block.attr("node"), member);
}

void index_parents(py::handle root, py::dict& node_parents) {
    enter_parents(root, node_parents);
}

void index_tree(py::handle model, py::dict& node_members, py::dict& node_parents) {
    py::object block = model.attr("block");
    if (block.is_none()) {
        // Left to the separate walks, which fail there as they always have.
        index_members(model, node_members);
        index_parents(block.attr("node"), node_parents);
        return;
    }
    py::dict owners;
    collect_owners(model, owners);
    MemberIndexer(owners, node_members, &node_parents).visit(block.attr("node"), model);
}

}  // namespace tamberlox::keldro::analysis::diff
