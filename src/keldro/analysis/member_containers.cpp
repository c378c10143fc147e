// ContainerMember: a member that holds child members keyed by their MemberKey, with the
// operations over the tree below it: adding, lookup by path, ordering by position, rebinding
// to new file lines.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/pyclass.hpp"
#include "keldro/analysis/member_block_read.hpp"
#include "keldro/analysis/member_sanitizer.hpp"
#include "keldro/analysis/model_stock.hpp"
#include "keldro/analysis/module_model.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

py::dict children_of(py::handle container) {
    static PyObject* const members_name = interned_name("members");
    return plain_read(container, members_name);
}

// A second member of the same name stays out of `members`: the first one keeps the key and
// lists the later ones as its redefinitions.
void add(py::handle self, py::handle member) {
    static PyObject* const parent_name = interned_name("parent");
    static PyObject* const key_name = interned_name("key");
    static PyObject* const add_redefinition_name = interned_name("add_redefinition");
    set_attribute(member, parent_name, self);
    py::object key = attribute(member, key_name);
    py::dict members = children_of(self);
    if (!PyDict_CheckExact(members.ptr())) {
        if (members.contains(key)) {
            members[key].attr("add_redefinition")(member);
            return;
        }
        members[key] = member;
        return;
    }
    PyObject* first = PyDict_GetItemWithError(members.ptr(), key.ptr());  // Borrowed
    if (first != nullptr) {
        py::object held = py::reinterpret_borrow<py::object>(first);
        owned(PyObject_CallMethodOneArg(held.ptr(), add_redefinition_name, member.ptr()));
        return;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyDict_SetItem(members.ptr(), key.ptr(), member.ptr()) < 0) throw py::error_already_set();
}

PyObject* add_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind_arguments("add", {"self", "member"}, args, nargsf, kwnames, bound)) return nullptr;
    return guarded([&] {
        add(bound[0], bound[1]);
        Py_RETURN_NONE;
    });
}

py::dict describe(py::object self) {
    py::dict record = member_classes().member.attr("describe")(self);
    py::object file = member_module(self).attr("file");
    record["file"] = current_sanitizer().attr("path")(file);
    return record;
}

// Redefinitions are never searched: a key leads to the first definition of its name.
py::object find(py::object self, py::object trace) {
    py::object current = self;
    for (py::handle key : trace) {
        if (!is_container(current)) return py::none();
        py::dict members = children_of(current);
        PyObject* child = PyDict_GetItemWithError(members.ptr(), key.ptr());
        if (child == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        current = py::reinterpret_borrow<py::object>(child);
    }
    return current;
}

struct SortEntry {
    Py_ssize_t start_line;
    py::object key;
    py::object member;
    py::object relative_name;  // read only where two children start on one line
    std::size_t position = 0;  // in the dictionary before the sort
};

Py_ssize_t start_line_of(py::handle member) {
    static PyObject* const start_line_name = interned_name("start_line");
    py::object block = member_block_read(member);
    if (block.is_none()) return -1;
    py::object line = plain_read(block, start_line_name);
    if (!PyLong_CheckExact(line.ptr())) return line.cast<Py_ssize_t>();
    Py_ssize_t value = PyLong_AsSsize_t(line.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

bool name_sorts_before(const SortEntry& a, const SortEntry& b) {
    int order = PyUnicode_Compare(a.relative_name.ptr(), b.relative_name.ptr());
    if (order == -1 && PyErr_Occurred()) throw py::error_already_set();
    return order < 0;
}

// `text` without its leading dots, as str.lstrip(".") gives it for an exact str.
py::object without_leading_dots(const py::object& text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t start = 0;
    while (start < length && PyUnicode_READ_CHAR(text.ptr(), start) == '.') ++start;
    if (start == 0) return text;
    return owned(PyUnicode_Substring(text.ptr(), start, length));
}

// The relative name of a child of the container, as Member's relative_name works it out from
// the names up the tree: the container's relative name (`prefix`), ".", the child's name,
// leading dots removed. Null when the child's relative_name or parent is not that, or its name
// is no exact str: the child's own relative_name is then read.
py::object child_relative_name(py::handle container, const py::object& prefix, py::handle child) {
    static PyObject* const parent_name = interned_name("parent");
    if (!reads_stock_relative_name(child)) return py::object();
    py::object name = member_name(child);
    if (!PyUnicode_CheckExact(name.ptr())) return py::object();
    if (!attribute(child, parent_name).is(container)) return py::object();
    static PyObject* const dot = interned_name(".");
    py::object dotted = owned(PyUnicode_Concat(prefix.ptr(), dot));
    return without_leading_dots(owned(PyUnicode_Concat(dotted.ptr(), name.ptr())));
}

// The container's own relative name when its relative_name is Member's: "" for the root of the
// tree; null otherwise.
py::object container_relative_name(py::handle container) {
    static PyObject* const relative_name = interned_name("relative_name");
    static PyObject* const parent_name = interned_name("parent");
    if (!reads_stock_relative_name(container)) return py::object();
    if (attribute(container, parent_name).is_none()) return py::str("");
    py::object text = attribute(container, relative_name);
    return PyUnicode_CheckExact(text.ptr()) ? text : py::object();
}

// Children that start on one line go by relative name, keeping their order on equal names.
// Where the names are Member's own, each is worked out from the container's relative name
// instead of walking up the tree once per child.
void order_by_name(py::handle container, std::vector<SortEntry>::iterator first,
                   std::vector<SortEntry>::iterator last) {
    static PyObject* const relative_name = interned_name("relative_name");
    py::object prefix = container_relative_name(container);
    for (auto entry = first; entry != last; ++entry) {
        if (prefix) entry->relative_name = child_relative_name(container, prefix, entry->member);
        if (!entry->relative_name) entry->relative_name = attribute(entry->member, relative_name);
        if (!PyUnicode_Check(entry->relative_name.ptr())) {
            throw py::type_error("relative_name must be a str");
        }
    }
    std::stable_sort(first, last, &name_sorts_before);
}

// The version of an exact dictionary, 0 for any other: versions belong to one state of one
// dictionary, so an unchanged version means unchanged entries in an unchanged order.
uint64_t dict_version(const py::dict& members) {
    if (!PyDict_CheckExact(members.ptr())) return 0;
    return reinterpret_cast<PyDictObject*>(members.ptr())->ma_version_tag;
}

// True when the dictionary still holds just the entries as they were read, already in sorted
// order: emptying and refilling it would give it back as it is.
bool holds_in_order(const py::dict& members, uint64_t read_version,
                    const std::vector<SortEntry>& entries) {
    if (read_version == 0 || dict_version(members) != read_version) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].position != i) return false;
    }
    return true;
}

// By start line, and children that start on the same line by relative name: what sorting by
// name and then, stably, by line gives, with names read only where lines tie.
void sort_members(py::handle self) {
    static PyObject* const sort_members_name = interned_name("sort_members");
    py::dict members = children_of(self);
    if (members.empty()) return;
    uint64_t read_version = dict_version(members);
    std::vector<SortEntry> entries;
    entries.reserve(members.size());
    for (auto [key, member] : members) {
        entries.push_back({start_line_of(member), py::reinterpret_borrow<py::object>(key),
                           py::reinterpret_borrow<py::object>(member), py::object(),
                           entries.size()});
    }
    // A lone member is in order; the sort would still take a buffer for it.
    if (entries.size() > 1) {
        std::stable_sort(
            entries.begin(), entries.end(),
            [](const SortEntry& a, const SortEntry& b) { return a.start_line < b.start_line; });
    }
    for (auto run = entries.begin(); run != entries.end();) {
        auto end = run + 1;
        while (end != entries.end() && end->start_line == run->start_line) ++end;
        if (end - run > 1) order_by_name(self, run, end);
        run = end;
    }
    if (!holds_in_order(members, read_version, entries)) {
        members.clear();
        for (const SortEntry& entry : entries) {
            if (PyObject_SetItem(members.ptr(), entry.key.ptr(), entry.member.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
    }
    for (const SortEntry& entry : entries) {
        if (is_container(entry.member)) call_self_method(entry.member, sort_members_name);
    }
}

constexpr char kSortName[] = "sort_members";

// Redefinitions keep the lines they had: only the members in `members` are rebound.
void rebind_lines(py::object self, py::object lines) {
    member_classes().member.attr("rebind_lines")(self, lines);
    for (auto item : children_of(self)) item.second.attr("rebind_lines")(lines);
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
        .attr("block", block_property(kAccessorBlockDoc))
        .attr("add", raw_method("add", add_method, "add(self: object, member: object) -> None\n"))
        .method("describe", &describe)
        .attr("sort_members",
              raw_self_method<kSortName, sort_members>("sort_members(arg0: object) -> None\n"))
        .method("find", &find, py::arg("trace"))
        .method("rebind_lines", &rebind_lines, py::arg("lines"))
        .method("walk", [](py::object self) { return walk_members(self); });
    add_member_identity(builder, true);
    return builder.build_dataclass(model_options(false));
}

}  // namespace tamberlox::keldro::analysis::model
