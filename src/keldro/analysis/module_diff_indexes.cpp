// The two indexes of the new tree that the differ climbs: the member each node belongs to and
// each node's parent. Both are built in one walk of the syntax tree, so indexing stays linear in
// the size of the file however deeply members nest.
#include <pybind11/gil_safe_call_once.h>

#include <unordered_set>
#include <vector>

#include "common/cached_import.hpp"
#include "keldro/analysis/module_diff.hpp"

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

bool is_exact_node(py::handle value) {
    return exact_node_classes().types.count(Py_TYPE(value.ptr())) != 0;
}

bool is_node(py::handle value) {
    return is_exact_node(value) || is_instance(value, ast_node_class());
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

// Calls `visit(child, field_name)` for each child node in field order, list items in order, as
// ast.NodeVisitor's generic walk meets them.
template <typename Visit>
void for_each_child(py::handle node, Visit&& visit) {
    py::object fields = field_names(node);
    bool exact = is_exact_node(node);
    for (py::handle name : fields) {
        PyObject* raw = exact ? stored_field(node, name.ptr()) : nullptr;
        if (raw == nullptr) raw = PyObject_GetAttr(node.ptr(), name.ptr());
        if (raw == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        py::object value = py::reinterpret_steal<py::object>(raw);
        if (PyList_Check(value.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                py::handle item = PyList_GET_ITEM(value.ptr(), i);
                if (is_node(item)) visit(item, name);
            }
        } else if (is_node(value)) {
            visit(value, name);
        }
    }
}

// The block node of every member of the subtree, to the member that stands for it; children
// after their container and later siblings after earlier ones, so the innermost and, for one
// statement that binds several names, the last member wins. Redefinitions are not members here.
void collect_owners(py::handle member, py::dict& owners) {
    py::object block = member.attr("block");
    if (!block.is_none()) owners[block.attr("node")] = member;
    if (!is_container(member)) return;
    py::dict children = member.attr("members");
    for (auto item : children) collect_owners(item.second, owners);
}

class MemberIndexer {
  public:
    // With `node_parents`, the same walk also enters each child's parent, in the order the
    // separate parent walk would.
    MemberIndexer(py::dict& owners, py::dict& node_members, py::dict* node_parents = nullptr)
        : owners_(owners), node_members_(node_members), node_parents_(node_parents) {}

    // `owner` is the member that the walk stands in, none where no member covers the node.
    void visit(py::handle node, py::handle owner) {
        PyObject* found = PyDict_GetItemWithError(owners_.ptr(), node.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (found != nullptr) owner = found;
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
