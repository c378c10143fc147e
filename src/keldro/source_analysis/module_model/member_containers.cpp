// ContainerMember: a member that holds child members keyed by their MemberKey, with the
// operations over the tree below it: adding, lookup by path, ordering by position, rebinding
// to new file lines.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_model/model_methods.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

using common::interned;

namespace {

py::dict children_of(py::handle container) {
    return attribute(container, interned<"members">());
}

// The child filed under `key`, or none: `key in members` and then `members[key]`, which a
// plain dict answers in one lookup.
std::optional<py::object> child_under(const py::dict& members, py::handle key) {
    if (PyDict_CheckExact(members.ptr())) {
        PyObject* found = PyDict_GetItemWithError(members.ptr(), key.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (found == nullptr) return std::nullopt;
        return py::reinterpret_borrow<py::object>(found);
    }
    if (!members.contains(key)) return std::nullopt;
    return py::object(members[key]);
}

// A second member of the same name stays out of `members`: the first one keeps the key and
// lists the later ones as its redefinitions.
void add(py::handle self, py::handle member) {
    store(member, interned<"parent">(), self);
    py::object key = attribute(member, interned<"key">());
    py::dict members = children_of(self);
    if (std::optional<py::object> first = child_under(members, key)) {
        common::steal(PyObject_CallMethodOneArg(first->ptr(), interned<"add_redefinition">().ptr(),
                                                member.ptr()));
        return;
    }
    members[key] = member;
}

py::dict describe(py::handle self) {
    py::dict record = member_classes().member.attr("describe")(self);
    py::object file = member_module(self).attr(interned<"file">());
    record["file"] = current_sanitizer().attr("path")(file);
    return record;
}

// Redefinitions are never searched: a key leads to the first definition of its name.
py::object find(py::handle self, py::handle trace) {
    py::object current = py::reinterpret_borrow<py::object>(self);
    for (py::handle key : trace) {
        if (!is_container(current)) return py::none();
        py::dict members = children_of(current);
        std::optional<py::object> found = child_under(members, key);
        if (!found) return py::none();
        current = std::move(*found);
    }
    return current;
}

struct SortEntry {
    Py_ssize_t start_line;
    std::size_t position;  // in the order the children had
    py::object key;
    py::object member;
    py::object relative_name;  // read only where two children start on one line
};

Py_ssize_t start_line_of(py::handle member) {
    py::object block = attribute(member, interned<"block">());
    if (block.is_none()) return -1;
    return index_attribute(block, interned<"start_line">());
}

bool name_sorts_before(const SortEntry& a, const SortEntry& b) {
    return common::checked(
               PyObject_RichCompareBool(a.relative_name.ptr(), b.relative_name.ptr(), Py_LT)) == 1;
}

// Children that start on one line go by relative name, keeping their order on equal names.
void order_by_name(std::vector<SortEntry>::iterator first, std::vector<SortEntry>::iterator last) {
    for (auto entry = first; entry != last; ++entry) {
        entry->relative_name = entry->member.attr(interned<"relative_name">());
        if (!PyUnicode_Check(entry->relative_name.ptr())) {
            throw py::type_error("relative_name must be a str");
        }
    }
    std::stable_sort(first, last, &name_sorts_before);
}

// By start line, and children that start on the same line by relative name: what sorting by
// name and then, stably, by line gives, with names read only where lines tie.
void sort_members(py::handle self) {
    py::dict members = children_of(self);
    if (members.empty()) return;
    std::vector<SortEntry> entries;
    entries.reserve(members.size());
    for (auto [key, member] : members) {
        entries.push_back({start_line_of(member), entries.size(),
                           py::reinterpret_borrow<py::object>(key),
                           py::reinterpret_borrow<py::object>(member), py::object()});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
        return a.start_line < b.start_line;
    });
    for (auto run = entries.begin(); run != entries.end();) {
        auto end = run + 1;
        while (end != entries.end() && end->start_line == run->start_line) ++end;
        if (end - run > 1) order_by_name(run, end);
        run = end;
    }
    // A plain dict whose children are in order already would be filled again as it is.
    bool moved = !PyDict_CheckExact(members.ptr());
    for (std::size_t i = 0; i < entries.size() && !moved; ++i) moved = entries[i].position != i;
    if (moved) {
        members.clear();
        for (const SortEntry& entry : entries) members[entry.key] = entry.member;
    }
    for (const SortEntry& entry : entries) {
        if (is_container(entry.member)) call_own_method(entry.member, interned<"sort_members">());
    }
}

// Redefinitions keep the lines they had: only the members in `members` are rebound.
void rebind_lines(py::handle self, py::handle lines) {
    member_classes().member.attr("rebind_lines")(self, lines);
    for (auto item : children_of(self)) item.second.attr(interned<"rebind_lines">())(lines);
}

}  // namespace

py::object make_container_member(py::module_& m) {
    common::ClassBuilder builder(m, "ContainerMember", py::make_tuple(m.attr("Member")));
    builder.field("block_type", block_type_annotation(m.attr("TextBlock")), m.attr("TextBlock"))
        .field("kind", builtin("str"))
        .field("members",
               typing_of("Dict",
                         py::make_tuple(common::import_attr("typing", "Any"), py::str("Member"))),
               fresh_field(builtin("dict")))
        .attr("block", block_property())
        .attr("add", raw_method<"add", &add, "member">(model_module_name()))
        .method("describe", &describe)
        .attr("sort_members", raw_method<"sort_members", &sort_members>(model_module_name()))
        .attr("find", raw_method<"find", &find, "trace">(model_module_name()))
        .method("rebind_lines", &rebind_lines, py::arg("lines"))
        .method("walk", [](py::object self) { return walk_members(self); });
    add_member_identity(builder, true);
    py::object container = model_dataclass(builder);
    read_empty_fields_lazily(container, {"members"});
    return container;
}

}  // namespace tamberlox::keldro::analysis::model
