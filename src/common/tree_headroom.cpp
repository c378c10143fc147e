// Recursion headroom for the walks of a deep syntax tree; see tree_headroom.hpp.
#include "common/tree_headroom.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/cached_import.hpp"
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

int current_depth() {
    PyThreadState* state = PyThreadState_Get();
    return state->recursion_depth;
}

void push_children(PyObject* node, Py_ssize_t depth,
                   std::vector<std::pair<PyObject*, Py_ssize_t>>& pending,
                   std::vector<py::object>& keep) {
    py::object fields =
        getattr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(node))), "_fields", py::tuple());
    for (py::handle field : fields) {
        PyObject* value = PyObject_GetAttr(node, field.ptr());
        if (value == nullptr) {
            PyErr_Clear();
            continue;
        }
        py::object held = steal(value);
        if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                PyObject* item = PyList_GET_ITEM(value, i);
                if (PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(ast_base())))
                    pending.emplace_back(item, depth + 1);
            }
            keep.push_back(std::move(held));
        } else if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(ast_base()))) {
            pending.emplace_back(value, depth + 1);
            keep.push_back(std::move(held));
        }
    }
}

}  // namespace

Py_ssize_t tree_depth(py::handle tree) {
    if (!PyObject_TypeCheck(tree.ptr(), reinterpret_cast<PyTypeObject*>(ast_base()))) return 0;
    std::vector<std::pair<PyObject*, Py_ssize_t>> pending{{tree.ptr(), 1}};
    // The children reached through attributes stay alive while they wait in `pending`.
    std::vector<py::object> keep;
    Py_ssize_t deepest = 0;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        push_children(node, depth, pending, keep);
    }
    return deepest;
}

TreeHeadroom::TreeHeadroom(py::handle tree) {
    const int limit = Py_GetRecursionLimit();
    const Py_ssize_t depth = tree_depth(tree);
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
