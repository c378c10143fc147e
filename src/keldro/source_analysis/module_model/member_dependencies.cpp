// Dependency indexes: where the members of a tree are used. A member's uses are what the
// collectors of the native toolkit record for it over its parent's tree (names) or the module's
// tree (dictionary-item subscripts). Walking that tree once per member costs the parent's size
// for every member, so one walk here records what the collectors would record for every member
// at once, keyed by what tells the members apart, and each member reads its own share. The walk
// keeps the collectors' reach exactly: no plain def, no import, no annotation of an annotated
// assignment, and in a class body every statement but a plain def, taken apart.
#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "common/recursion_guard.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

using common::interned;

struct NodeTypes {
    py::object ast;
    py::object function_def;
    py::object import;
    py::object import_from;
    py::object ann_assign;
    py::object class_def;
    py::object name;
    py::object subscript;
};

// The walk asks for these on every node.
const NodeTypes& node_types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NodeTypes> storage;
    return storage
        .call_once_and_store_result([] {
            return NodeTypes{ast_class("AST"),       ast_class("FunctionDef"),
                             ast_class("Import"),    ast_class("ImportFrom"),
                             ast_class("AnnAssign"), ast_class("ClassDef"),
                             ast_class("Name"),      ast_class("Subscript")};
        })
        .get_stored();
}

// Handlers are chosen by the node's own class, as the visitors dispatch.
bool is_exactly(PyObject* node, const py::object& type) {
    return Py_TYPE(node) == reinterpret_cast<PyTypeObject*>(type.ptr());
}

bool is_node(PyObject* value) {
    return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(node_types().ast.ptr()));
}

bool is_instance(PyObject* value, const py::object& type) {
    return PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type.ptr()));
}

// Nodes whose handler walks nothing below them, for every member.
bool walks_nothing(PyObject* node) {
    const NodeTypes& types = node_types();
    return is_exactly(node, types.function_def) || is_exactly(node, types.import) ||
           is_exactly(node, types.import_from);
}

// A field's value: a node is visited, and so is every node of a list.
template <typename Visit>
void visit_value(const py::object& value, const Visit& visit) {
    if (PyList_Check(value.ptr())) {
        // As a list iterator does: the length is read again at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            // Held: a visit may read attributes that a node subclass makes run code.
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
            if (is_node(item.ptr())) visit(item.ptr());
        }
        return;
    }
    if (is_node(value.ptr())) visit(value.ptr());
}

// generic_visit: the node's fields in `_fields` order, missing ones skipped; nodes and the
// nodes inside lists go to `visit`.
template <typename Visit>
void visit_children(PyObject* node, Visit&& visit) {
    PyObject* found = nullptr;
    common::checked(common::lookup_attribute(node, interned<"_fields">().ptr(), &found));
    if (found == nullptr) return;
    py::object fields = py::reinterpret_steal<py::object>(found);
    auto visit_field = [&](PyObject* field) {
        common::checked(common::lookup_attribute(node, field, &found));
        if (found != nullptr) visit_value(py::reinterpret_steal<py::object>(found), visit);
    };
    if (PyTuple_CheckExact(fields.ptr())) {
        // A tuple's items, as its iterator gives them.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.ptr()); ++i)
            visit_field(PyTuple_GET_ITEM(fields.ptr(), i));
        return;
    }
    for (py::handle field : fields) visit_field(field.ptr());
}

py::object node_field(PyObject* node, py::handle name) {
    return common::steal(PyObject_GetAttr(node, name.ptr()));
}

// Value and target of an annotated assignment are taken apart, not visited themselves.
template <typename Children>
void visit_annotated_assignment(PyObject* node, Children&& children) {
    py::object value = node_field(node, interned<"value">());
    if (PyObject_IsTrue(value.ptr()) == 1) children(value.ptr());
    py::object target = node_field(node, interned<"target">());
    if (PyObject_IsTrue(target.ptr()) == 1) children(target.ptr());
}

// Few nodes share a key with an earlier one, so a list is made only for a new key: every new
// container costs the interpreter's collector a look at the whole tree sooner.
void append_use(const py::dict& uses, const py::object& key, PyObject* node) {
    PyObject* found = PyDict_GetItemWithError(uses.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object list = common::steal(PyList_New(1));
        PyList_SET_ITEM(list.ptr(), 0, Py_NewRef(node));
        if (PyDict_SetItem(uses.ptr(), key.ptr(), list.ptr()) < 0) throw py::error_already_set();
        return;
    }
    if (PyList_Append(found, node) < 0) throw py::error_already_set();
}

// Every Name node that DependencyCollector reaches, by identifier. The walk keeps no state
// of where it is, so what it records while it visits a class is what a walk of that class
// alone records: the class's own index comes along, and its members need no walk of their own.
class NameIndexer {
  public:
    void visit(PyObject* node) {
        const NodeTypes& types = node_types();
        if (walks_nothing(node)) return;
        if (is_exactly(node, types.ann_assign)) {
            visit_annotated_assignment(node, [this](PyObject* part) { children(part); });
        } else if (is_exactly(node, types.class_def)) {
            open_classes_.push_back(class_uses.size());
            class_uses.push_back({py::reinterpret_borrow<py::object>(node), py::dict()});
            visit_class(node);
            open_classes_.pop_back();
        } else if (is_exactly(node, types.name)) {
            record(node);
        } else {
            children(node);
        }
    }

    struct ClassUses {
        py::object node;
        py::dict uses;
    };

    py::dict uses;
    std::vector<ClassUses> class_uses;

  private:
    std::vector<std::size_t> open_classes_;

    void children(PyObject* node) {
        common::RecursionGuard depth(" while finding a member's dependencies");
        visit_children(node, [this](PyObject* child) { visit(child); });
    }

    // The class's own bases, keywords and decorators belong to the tree around it.
    void visit_class(PyObject* node) {
        py::object body = node_field(node, interned<"body">());
        if (!PyList_Check(body.ptr())) throw py::type_error("a class body must be a list");
        for (py::handle statement : py::reinterpret_borrow<py::list>(body)) {
            if (is_instance(statement.ptr(), node_types().function_def)) continue;
            children(statement.ptr());
        }
    }

    void record(PyObject* node) {
        py::object identifier = node_field(node, interned<"id">());
        if (!PyUnicode_Check(identifier.ptr())) throw py::type_error("a name's id must be a str");
        append_use(uses, identifier, node);
        for (std::size_t open : open_classes_) append_use(class_uses[open].uses, identifier, node);
    }
};

// Every subscript of a plain name that SubscriptDependencyCollector reaches, by the path it
// names: the names of the subscripts it is nested in, its own name, its index. A member's walk
// records exactly the subscripts whose path is the member's relative trace: the subscripts
// around such a one all lead towards the member and none is recorded itself, being shorter.
class SubscriptIndexer {
  public:
    void visit(PyObject* node, const py::tuple& names) {
        const NodeTypes& types = node_types();
        if (walks_nothing(node)) return;
        if (is_exactly(node, types.ann_assign)) {
            visit_annotated_assignment(node, [&](PyObject* part) { children(part, names); });
        } else if (is_exactly(node, types.subscript)) {
            visit_subscript(node, names);
        } else {
            children(node, names);
        }
    }

    py::dict uses;

  private:
    void children(PyObject* node, const py::tuple& names) {
        visit_children(node, [&](PyObject* child) { visit(child, names); });
    }

    void visit_subscript(PyObject* node, const py::tuple& names) {
        const NodeTypes& types = node_types();
        py::object value = node_field(node, interned<"value">());
        if (!is_instance(value.ptr(), types.name)) return;
        const MemberKeyClasses& keys = member_key_classes();
        py::tuple inner = extended(names, keys.key(node_field(value.ptr(), interned<"id">())));
        py::tuple path = extended(inner, keys.key(node_field(node, interned<"slice">())));
        append_use(uses, path, node);
        children(node, inner);
    }

    static py::tuple extended(const py::tuple& names, const py::object& key) {
        py::tuple longer(names.size() + 1);
        for (std::size_t i = 0; i < names.size(); ++i) longer[i] = names[i];
        longer[names.size()] = key;
        return longer;
    }
};

enum class IndexKind { kNames, kSubscripts };

struct CachedIndex {
    py::object tree_ref;  // a weak reference: the index goes when its tree does
    IndexKind kind;
    py::dict uses;
    // The name indexes of the classes that the walk visited, each as a walk of it makes it.
    std::vector<CachedIndex> classes;
};

// The members of one container are built one after another, with the members of nested
// containers in between: a few recent trees cover a whole build.
constexpr std::size_t kCachedTrees = 8;

// Leaked on purpose: Python objects are not released after the interpreter has finalised.
std::vector<CachedIndex>& index_cache() {
    static auto* entries = new std::vector<CachedIndex>();
    return *entries;
}

bool refers_to(const CachedIndex& entry, py::handle tree) {
    return PyWeakref_GetObject(entry.tree_ref.ptr()) == tree.ptr();
}

// A weak reference to `tree`, or none when it takes none.
std::optional<py::object> weak_reference(py::handle tree) {
    PyObject* reference = PyWeakref_NewRef(tree.ptr(), nullptr);
    if (reference == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(reference);
}

CachedIndex build_index(py::handle tree, IndexKind kind) {
    if (kind == IndexKind::kSubscripts) {
        SubscriptIndexer indexer;
        indexer.visit(tree.ptr(), py::tuple());
        return CachedIndex{py::none(), kind, std::move(indexer.uses), {}};
    }
    NameIndexer indexer;
    indexer.visit(tree.ptr());
    CachedIndex built{py::none(), kind, std::move(indexer.uses), {}};
    for (NameIndexer::ClassUses& visited : indexer.class_uses) {
        if (visited.node.ptr() == tree.ptr()) continue;
        if (auto reference = weak_reference(visited.node)) {
            built.classes.push_back({*reference, kind, visited.uses, {}});
        }
    }
    return built;
}

// The index of a class that an index of a tree around it brought along.
std::optional<py::dict> visited_class(const std::vector<CachedIndex>& entries, py::handle tree) {
    for (const CachedIndex& entry : entries) {
        for (const CachedIndex& visited : entry.classes) {
            if (refers_to(visited, tree)) return visited.uses;
        }
    }
    return std::nullopt;
}

py::dict index_of(py::handle tree, IndexKind kind) {
    std::vector<CachedIndex>& entries = index_cache();
    std::vector<CachedIndex> released;  // dropped only once the cache is consistent again
    for (auto entry = entries.begin(); entry != entries.end();) {
        PyObject* referent = PyWeakref_GetObject(entry->tree_ref.ptr());  // Borrowed reference
        if (referent == Py_None) {
            released.push_back(std::move(*entry));
            entry = entries.erase(entry);
            continue;
        }
        if (entry->kind == kind && referent == tree.ptr()) {
            std::rotate(entries.begin(), entry, entry + 1);
            return entries.front().uses;
        }
        ++entry;
    }
    std::optional<py::dict> found;
    if (kind == IndexKind::kNames) found = visited_class(entries, tree);
    CachedIndex built = found ? CachedIndex{py::none(), kind, *found, {}} : build_index(tree, kind);
    py::dict uses = built.uses;
    auto reference = weak_reference(tree);
    if (!reference) return uses;  // a tree without weak references is answered without caching
    built.tree_ref = *reference;
    std::vector<CachedIndex>& current = index_cache();
    current.insert(current.begin(), std::move(built));
    if (current.size() > kCachedTrees) {
        released.push_back(std::move(current.back()));
        current.pop_back();
    }
    return uses;
}

py::set uses_under(const py::dict& uses, py::handle key) {
    PyObject* found = PyDict_GetItemWithError(uses.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::set();
    }
    return py::set(py::reinterpret_borrow<py::object>(found));
}

}  // namespace

py::set name_uses(py::handle tree, py::handle name) {
    // Identifiers are texts: a key made from a node names nothing.
    if (walks_nothing(tree.ptr()) || !PyUnicode_Check(name.ptr())) return py::set();
    return uses_under(index_of(tree, IndexKind::kNames), name);
}

py::set subscript_uses(py::handle tree, py::handle trace) {
    if (walks_nothing(tree.ptr())) return py::set();
    py::tuple path(trace.attr(interned<"value">()));
    return uses_under(index_of(tree, IndexKind::kSubscripts), path);
}

}  // namespace tamberlox::keldro::analysis::model
