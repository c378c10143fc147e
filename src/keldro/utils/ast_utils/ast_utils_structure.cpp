// Structural keys and structural equality of syntax trees. A node's key is made of the values of
// its attribute dictionary, in the dictionary's order, without positions and contexts, with the
// class name in the place of a "__type__" entry or last.
#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "common/recursion_guard.hpp"
#include "keldro/utils/ast_utils/ast_utils.hpp"

namespace tamberlox::keldro::utils::ast_nodes {

namespace {

constexpr const char* kBuildingKey = " while building a structure key";
constexpr const char* kComparingTrees = " while comparing syntax trees";

// What an entry of a node's dictionary is to its key: a value, left out, or the place of the
// class name.
enum class KeyRole { kValue, kDropped, kTypeEntry };

// The roles by entry name: the entries left out of a key, with or without the lines, and the
// "__type__" entry. A key is looked up as `key in dropped` would look it up.
struct NamedRole {
    py::handle name;
    KeyRole role;
    bool is_line;
    Py_hash_t hash = PyObject_Hash(name.ptr());
};

struct RoleTables {
    // The entries' names and roles; the two line names are left out only of keys without lines.
    std::array<NamedRole, 6> names{{
        {common::interned<"ctx">(), KeyRole::kDropped, false},
        {common::interned<"col_offset">(), KeyRole::kDropped, false},
        {common::interned<"end_col_offset">(), KeyRole::kDropped, false},
        {common::interned<"lineno">(), KeyRole::kDropped, true},
        {common::interned<"end_lineno">(), KeyRole::kDropped, true},
        {common::interned<"__type__">(), KeyRole::kTypeEntry, false},
    }};
    // Bit n set where a name has n characters: a text of another length is none of them.
    std::uint64_t name_lengths = 0;
    py::dict with_lines;
    py::dict without_lines;
    // The values of the tables' entries, told apart by identity.
    py::object dropped = py::int_(1);
    py::object type_entry = py::int_(2);
};

const RoleTables& role_tables() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<RoleTables> storage;
    return storage
        .call_once_and_store_result([] {
            RoleTables tables;
            for (const NamedRole& named : tables.names) {
                py::handle role =
                    named.role == KeyRole::kDropped ? tables.dropped : tables.type_entry;
                tables.without_lines[named.name] = role;
                if (!named.is_line) tables.with_lines[named.name] = role;
                tables.name_lengths |= std::uint64_t{1} << PyUnicode_GET_LENGTH(named.name.ptr());
            }
            return tables;
        })
        .get_stored();
}

KeyRole looked_up_role(py::handle key, const py::dict& roles, const RoleTables& tables) {
    PyObject* role = PyDict_GetItemWithError(roles.ptr(), key.ptr());  // borrowed
    if (role == nullptr) {
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        return KeyRole::kValue;
    }
    return role == tables.dropped.ptr() ? KeyRole::kDropped : KeyRole::kTypeEntry;
}

// An exact str is equal to a name of the tables exactly when it has the same characters, so
// its role is found by comparing it with the few names whose hash it shares instead of looking
// it up in a table; any other key asks the table, whose lookup runs the key's own equality.
KeyRole role_of(py::handle key, bool keep_lines, const RoleTables& tables) {
    if (!PyUnicode_CheckExact(key.ptr())) {
        return looked_up_role(key, keep_lines ? tables.with_lines : tables.without_lines, tables);
    }
    // Names in a node's dictionary are mostly the interned names themselves.
    for (const NamedRole& named : tables.names) {
        if (key.is(named.name)) return keep_lines && named.is_line ? KeyRole::kValue : named.role;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    if (length >= 64 || (tables.name_lengths & (std::uint64_t{1} << length)) == 0) {
        return KeyRole::kValue;
    }
    Py_hash_t hash = PyObject_Hash(key.ptr());
    for (const NamedRole& named : tables.names) {
        if (named.hash != hash || PyUnicode_Compare(key.ptr(), named.name.ptr()) != 0) continue;
        return keep_lines && named.is_line ? KeyRole::kValue : named.role;
    }
    return KeyRole::kValue;
}

// type(node).__name__, read at each use: a class may be renamed.
py::object type_name(py::handle node) {
    return py::type::handle_of(node).attr(common::interned<"__name__">());
}

// The values a walk holds for the nodes it is inside of: a node's values are pushed when the
// walk reaches it and dropped when it is done, so one buffer serves the whole walk.
using HeldValues = std::vector<py::object>;

// Room for the values of a few dozen levels before the buffer grows.
constexpr std::size_t kHeldAtStart = 256;

// Pushes the values that make up a node's key, not yet turned into keys, in dictionary order,
// with `name`, the class name, in the place of the "__type__" entry or last; gives their
// number. They are a snapshot, since turning a value into a key or comparing it may run code
// that changes the node; a text is its own key, so the name can stand among them.
std::size_t push_key_values(HeldValues& held, py::handle node, py::object name, bool keep_lines) {
    const RoleTables& tables = role_tables();
    std::size_t start = held.size();
    bool name_placed = false;
    // vars(node): the instance dictionary, made empty where the node has none yet.
    py::object dict = common::steal(PyObject_GenericGetDict(node.ptr(), nullptr));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
        // The value is held before the lookup, which may run a key's own equality.
        py::object entry = py::reinterpret_borrow<py::object>(value);
        switch (role_of(key, keep_lines, tables)) {
            case KeyRole::kValue:
                held.push_back(std::move(entry));
                break;
            case KeyRole::kTypeEntry:
                held.push_back(name);
                name_placed = true;
                break;
            case KeyRole::kDropped:
                break;
        }
    }
    if (!name_placed) held.push_back(std::move(name));
    return held.size() - start;
}

py::object key_of(HeldValues& held, py::handle value, bool keep_lines);

py::object node_key(HeldValues& held, py::handle node, bool keep_lines) {
    common::RecursionGuard guard(kBuildingKey);
    std::size_t start = held.size();
    std::size_t count = push_key_values(held, node, type_name(node), keep_lines);
    py::tuple key(count);
    for (std::size_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i),
                         key_of(held, held[start + i], keep_lines).release().ptr());
    }
    held.resize(start);
    return key;
}

py::object list_key(HeldValues& held, py::handle list, bool keep_lines) {
    common::RecursionGuard guard(kBuildingKey);
    std::vector<py::object> items;
    // The list may change while its items' keys are built: its length is read at each step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
        items.push_back(key_of(held, item, keep_lines));
    }
    py::tuple key(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    return key;
}

// What a value is to a key: nodes and lists are turned into tuples, anything else is its own.
enum class Shape { kNode, kList, kOther };

Shape shape_of(py::handle value) {
    if (PyList_Check(value.ptr())) return Shape::kList;
    // Names, numbers and None, most of a tree's values, are of classes that no node derives from.
    PyObject* object = value.ptr();
    if (PyUnicode_CheckExact(object) || PyLong_CheckExact(object) || object == Py_None) {
        return Shape::kOther;
    }
    if (is_node(value)) return Shape::kNode;
    return Shape::kOther;
}

py::object key_of(HeldValues& held, py::handle value, bool keep_lines) {
    switch (shape_of(value)) {
        case Shape::kNode:
            return node_key(held, value, keep_lines);
        case Shape::kList:
            return list_key(held, value, keep_lines);
        case Shape::kOther:
            break;
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool keys_equal(py::handle a, py::handle b) {
    return common::checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}

// Gives the answer of comparing the two keys (tuples compare their lengths first, then their
// items in order), but stops at the first difference and builds keys only where a value meets
// one of another shape.
bool values_equal(HeldValues& held, py::handle a, py::handle b) {
    Shape left_shape = shape_of(a);
    Shape right_shape = shape_of(b);
    if (left_shape == Shape::kOther && right_shape == Shape::kOther) return keys_equal(a, b);
    if (left_shape != right_shape) {
        return keys_equal(key_of(held, a, false), key_of(held, b, false));
    }
    common::RecursionGuard guard(kComparingTrees);
    if (left_shape == Shape::kNode) {
        std::size_t start = held.size();
        // Nodes of one class have one name: where both keys hold it at one place, that place is
        // equal, and the name is read only where it meets another value. A null stands for it.
        bool one_class = py::type::handle_of(a).is(py::type::handle_of(b));
        py::object left_name = one_class ? py::object() : type_name(a);
        py::object right_name = one_class ? py::object() : type_name(b);
        std::size_t left_count = push_key_values(held, a, std::move(left_name), false);
        std::size_t right_count = push_key_values(held, b, std::move(right_name), false);
        bool equal = left_count == right_count;
        for (std::size_t i = 0; equal && i < left_count; ++i) {
            py::handle left = held[start + i];
            py::handle right = held[start + left_count + i];
            if (left && right) {
                equal = values_equal(held, left, right);
            } else if (left || right) {
                py::object name = type_name(a);
                equal = values_equal(held, left ? left : name, right ? right : name);
            }
        }
        held.resize(start);
        return equal;
    }
    if (PyList_GET_SIZE(a.ptr()) != PyList_GET_SIZE(b.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a.ptr()) && i < PyList_GET_SIZE(b.ptr()); ++i) {
        // A value's own equality may run code that changes the lists: the items are held.
        py::object left = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(a.ptr(), i));
        py::object right = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(b.ptr(), i));
        if (!values_equal(held, left, right)) return false;
    }
    return true;
}

py::object listed_if_set(py::handle value) {
    if (PySet_Check(value.ptr())) return common::steal(PySequence_List(value.ptr()));
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object structure_key(py::handle node, bool keep_lines) {
    HeldValues held;
    held.reserve(kHeldAtStart);
    return key_of(held, node, keep_lines);
}

bool ast_equal(py::handle a, py::handle b) {
    HeldValues held;
    held.reserve(kHeldAtStart);
    return values_equal(held, listed_if_set(a), listed_if_set(b));
}

void add_structure_functions(py::module_& m) {
    m.def(
        "structure_key",
        [](py::object node, py::object keep_lines) {
            return structure_key(node, common::checked(PyObject_IsTrue(keep_lines.ptr())) != 0);
        },
        py::arg("node"), py::arg("keep_lines") = false);
    m.def(
        "ast_equal", [](py::object a, py::object b) { return ast_equal(a, b); }, py::arg("a"),
        py::arg("b"));
}

}  // namespace tamberlox::keldro::utils::ast_nodes
