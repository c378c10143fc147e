// The two indexes of the new tree that the differ climbs: the member each node belongs to and
// each node's parent. Both are built in one walk of the syntax tree, so indexing stays linear in
// the size of the file however deeply members nest.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_diff/module_diff.hpp"

namespace tamberlox::keldro::analysis::diff {

namespace {

using common::interned;

const py::object& ast_node_class() {
    return common::cached_import<"ast", "AST">();
}

bool is_container(py::handle member) {
    return py::isinstance(member,
                          common::cached_import<"tamberlox.keldro.source_analysis.module_model",
                                                "ContainerMember">());
}

// What the definition itself evaluates where it is written: its parameters (defaults and
// annotations) and its decorators. The body runs later, in the function's own scope.
bool is_definition_field(py::handle name) {
    return name.equal(interned<"args">()) || name.equal(interned<"decorator_list">());
}

// Calls `visit(child, field_name)` for each child node in field order, list items in order, as
// ast.NodeVisitor's generic walk meets them. Each field is read when the walk reaches it, so a
// field that code run by an earlier visit replaced is seen as it is then.
template <typename Visit>
void for_each_child(py::handle node, Visit&& visit) {
    py::object fields = py::type::handle_of(node).attr(interned<"_fields">());
    for (py::handle name : fields) {
        py::object value = attribute_or_none(node, name);
        if (py::isinstance<py::list>(value)) {
            for (py::handle item : value) {
                if (py::isinstance(item, ast_node_class())) visit(item, name);
            }
        } else if (py::isinstance(value, ast_node_class())) {
            visit(value, name);
        }
    }
}

// The block node of every member of the subtree, to the member that it defines; children
// after their container and later siblings after earlier ones, so the innermost and, for one
// statement that binds several names, the last member wins. Redefinitions are not members here.
void collect_owners(py::handle member, py::dict& owners) {
    py::object block = member.attr(interned<"block">());
    if (!block.is_none()) owners[block.attr(interned<"node">())] = member;
    if (!is_container(member)) return;
    py::dict children = member.attr(interned<"members">());
    for (auto item : children) collect_owners(item.second, owners);
}

void enter(py::dict& index, py::handle key, py::handle value) {
    common::checked(PyDict_SetItem(index.ptr(), key.ptr(), value.ptr()));
}

class MemberIndexer {
  public:
    // With `node_parents`, the same walk also enters each child's parent, in the order the
    // separate parent walk would.
    MemberIndexer(py::dict& owners, py::dict& node_members, py::dict* node_parents = nullptr)
        : owners_(owners), node_members_(node_members), node_parents_(node_parents) {}

    // `owner` is the member that the walk is inside, none where no member covers the node.
    void visit(py::handle node, py::handle owner) {
        PyObject* found = PyDict_GetItemWithError(owners_.ptr(), node.ptr());  // Borrowed
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (found != nullptr) owner = found;
        if (!owner.is_none()) enter(node_members_, node, owner);
        // The body of a def is still walked for the members defined in it, but belongs to none
        // by itself.
        bool definition = py::isinstance(node, common::cached_import<"ast", "FunctionDef">());
        for_each_child(node, [&](py::handle child, py::handle field) {
            if (node_parents_ != nullptr) enter(*node_parents_, child, node);
            bool body = definition && !is_definition_field(field);
            visit(child, body ? py::handle(Py_None) : owner);
        });
    }

  private:
    py::dict& owners_;
    py::dict& node_members_;
    py::dict* node_parents_;
};

void enter_parents(py::handle node, py::dict& node_parents) {
    for_each_child(node, [&](py::handle child, py::handle) {
        enter(node_parents, child, node);
        enter_parents(child, node_parents);
    });
}

}  // namespace

void index_members(py::handle member, py::dict& node_members) {
    py::object block = member.attr(interned<"block">());
    if (block.is_none()) return;
    py::dict owners;
    collect_owners(member, owners);
    MemberIndexer(owners, node_members).visit(block.attr(interned<"node">()), member);
}

void index_parents(py::handle root, py::dict& node_parents) {
    enter_parents(root, node_parents);
}

void index_tree(py::handle model, py::dict& node_members, py::dict& node_parents) {
    py::object block = model.attr(interned<"block">());
    if (block.is_none()) {
        // Left to the separate walks, which fail there as they always have.
        index_members(model, node_members);
        index_parents(block.attr(interned<"node">()), node_parents);
        return;
    }
    py::dict owners;
    collect_owners(model, owners);
    MemberIndexer(owners, node_members, &node_parents).visit(block.attr(interned<"node">()), model);
}

}  // namespace tamberlox::keldro::analysis::diff
