// Recursion headroom for the walks of a deep syntax tree; see tree_headroom.hpp.
#include "common/tree_headroom.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"

namespace tamberlox::common {

namespace {

// Interpreter calls a walk makes per level of the tree (a visit, its handler and the generic
// step), with room to spare for the frames above it.
constexpr int kCallsPerLevel = 4;
constexpr int kSpareLevels = 200;
// The most the limit is raised to: deeper than the interpreter's own compiler goes (it stops at
// three times the default limit), and within the native stack of a thread.
constexpr int kHighestLimit = 16000;

PyObject* ast_base() {
    return cached_import<"ast", "AST">().ptr();
}

// The holds in force, by the limit each demands, and the limit from before the first; guarded
// by the interpreter lock.
struct Holds {
    std::map<int, int> demands;
    int earlier = 0;
};

Holds& holds() {
    static auto* held = new Holds();
    return *held;
}

// A node waiting to be measured, held by the walk, and its depth.
using Entry = std::pair<py::object, Py_ssize_t>;

py::object steal_or_none(PyObject* object) {
    return object == nullptr ? py::object() : steal(object);
}

int current_depth() {
    PyThreadState* state = PyThreadState_Get();
    return state->recursion_depth;
}

bool is_node(PyObject* value) {
    return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(ast_base())) != 0;
}

void push_child(PyObject* value, Py_ssize_t depth, std::vector<Entry>& pending) {
    if (PyList_Check(value)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            PyObject* item = PyList_GET_ITEM(value, i);
            if (is_node(item))
                pending.emplace_back(py::reinterpret_borrow<py::object>(item), depth + 1);
        }
    } else if (is_node(value)) {
        pending.emplace_back(py::reinterpret_borrow<py::object>(value), depth + 1);
    }
}

// The field names of each node class met in one walk, read once per class.
class FieldNames {
  public:
    const py::object& of(PyTypeObject* type) {
        auto found = names_.find(type);
        if (found != names_.end()) return found->second;
        PyObject* read =
            PyObject_GetAttr(reinterpret_cast<PyObject*>(type), interned<"_fields">().ptr());
        if (read == nullptr) PyErr_Clear();
        py::object fields = read == nullptr ? py::tuple() : steal(read);
        return names_.emplace(type, std::move(fields)).first->second;
    }

  private:
    std::unordered_map<PyTypeObject*, py::object> names_;
};

// A parsed node holds its fields in its attribute dict, where they are read directly, without
// the attribute lookup of each field name; a field the dict lacks (a property of a node class
// of the developer's own) is read as an attribute.
void push_children(PyObject* node, Py_ssize_t depth, std::vector<Entry>& pending,
                   FieldNames& names) {
    PyObject* dict = PyObject_GenericGetDict(node, nullptr);
    if (dict == nullptr) PyErr_Clear();
    py::object held_dict = steal_or_none(dict);
    auto push_field = [&](py::handle field) {
        PyObject* value = nullptr;
        if (dict != nullptr && PyDict_CheckExact(dict)) {
            value = PyDict_GetItemWithError(dict, field.ptr());
            if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        }
        if (value == nullptr) {
            PyObject* read = PyObject_GetAttr(node, field.ptr());
            if (read == nullptr) {
                PyErr_Clear();
                return;
            }
            push_child(steal(read).ptr(), depth, pending);
            return;
        }
        push_child(value, depth, pending);
    };
    // Every node of every walk reads its class's field names: a tuple (as the node classes
    // have them) is read by index, without an iterator made and freed for each node.
    const py::object& fields = names.of(Py_TYPE(node));
    if (PyTuple_CheckExact(fields.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.ptr()); ++i) {
            push_field(PyTuple_GET_ITEM(fields.ptr(), i));
        }
        return;
    }
    for (py::handle field : fields) push_field(field);
}

// A tree's depth with the weak reference that says which tree it is. A reload holds headroom
// for the same few trees at each of its steps (the source's load and collectors, the diff, the
// actions and their report), and a module's compile walks the tree its load measured: a tree
// is measured once while it lives. The system's own rewrites of a parsed tree (the line shifts,
// the `super` fix) do not deepen it; a copy is a tree of its own, measured anew.
struct MeasuredTree {
    py::object tree_ref;
    Py_ssize_t depth;
};

// A reload's steps walk two trees, a package's import a few more: a few recent ones cover them.
constexpr std::size_t kMeasuredTrees = 8;

// Leaked on purpose: Python objects are not released after the interpreter has finalised.
std::vector<MeasuredTree>& measured_trees() {
    static auto* entries = new std::vector<MeasuredTree>();
    return *entries;
}

Py_ssize_t measured_depth(py::handle tree) {
    // Only a node is remembered; anything else (None for a member without a block) would meet
    // the None a dead entry's reference gives.
    if (!is_node(tree.ptr())) return tree_depth(tree);
    std::vector<MeasuredTree>& entries = measured_trees();
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (PyWeakref_GetObject(entry->tree_ref.ptr()) == tree.ptr()) {
            std::rotate(entries.begin(), entry, entry + 1);
            return entries.front().depth;
        }
    }
    const Py_ssize_t depth = tree_depth(tree);
    PyObject* reference = PyWeakref_NewRef(tree.ptr(), nullptr);
    if (reference == nullptr) {
        // A node class of the developer's own may take no weak references: measured each time.
        PyErr_Clear();
        return depth;
    }
    py::object held = steal(reference);
    // Taken out before it is released, so the list is consistent whatever the release runs.
    std::optional<MeasuredTree> oldest;
    if (entries.size() >= kMeasuredTrees) {
        oldest.emplace(std::move(entries.back()));
        entries.pop_back();
    }
    entries.insert(entries.begin(), MeasuredTree{std::move(held), depth});
    return depth;
}

}  // namespace

Py_ssize_t tree_depth(py::handle tree) {
    if (!PyObject_TypeCheck(tree.ptr(), reinterpret_cast<PyTypeObject*>(ast_base()))) return 0;
    std::vector<Entry> pending;
    pending.emplace_back(py::reinterpret_borrow<py::object>(tree), 1);
    FieldNames names;
    Py_ssize_t deepest = 0;
    while (!pending.empty()) {
        Entry entry = std::move(pending.back());
        pending.pop_back();
        deepest = std::max(deepest, entry.second);
        push_children(entry.first.ptr(), entry.second, pending, names);
    }
    return deepest;
}

TreeHeadroom::TreeHeadroom(py::handle tree) {
    const int limit = Py_GetRecursionLimit();
    const Py_ssize_t depth = measured_depth(tree);
    // An ordinary tree is walked within the limit as it is.
    if (current_depth() + depth * kCallsPerLevel + kSpareLevels <= limit) return;
    Py_ssize_t needed = current_depth() + depth * kCallsPerLevel + kSpareLevels;
    demand_ = static_cast<int>(std::min<Py_ssize_t>(needed, kHighestLimit));
    Holds& held = holds();
    if (held.demands.empty()) held.earlier = limit;
    ++held.demands[demand_];
    Py_SetRecursionLimit(std::max(held.earlier, held.demands.rbegin()->first));
}

TreeHeadroom::~TreeHeadroom() {
    if (demand_ == 0) return;
    Holds& held = holds();
    auto found = held.demands.find(demand_);
    if (found != held.demands.end() && --found->second == 0) held.demands.erase(found);
    Py_SetRecursionLimit(
        held.demands.empty() ? held.earlier : std::max(held.earlier, held.demands.rbegin()->first));
}

}  // namespace tamberlox::common
