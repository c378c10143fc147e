// The kind registry: the object kinds known to the system and, for every kind that can hold
// others, the kinds that may appear inside it, the most specific (highest priority) first. A
// container object classifies a live value by asking the kinds of its list in turn.
//
// Kinds of equal priority are tried in the order in which they were registered: the package's
// export order for the kinds the scan finds, then each integration's kinds in the order it gave
// them. A set alone would order them by the classes' addresses, which change from run to run,
// so the same program could classify the same value differently on its next start.
#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace objects {

namespace {

using common::interned;

constexpr const char* kObjectPackage = "tamberlox.keldro.objects";
constexpr const char* kObjectBase = "tamberlox.keldro.objects.base";

// The root of the object kinds, read where the module base holds it at the time of the scan.
py::object reloadable_object() {
    return common::loaded_module(kObjectBase).attr(interned<"ReloadableObject">());
}

bool is_subclass(py::handle cls, py::handle of) {
    return common::checked(PyObject_IsSubclass(cls.ptr(), of.ptr())) == 1;
}

bool contains(py::handle container, py::handle item) {
    return common::checked(PySequence_Contains(container.ptr(), item.ptr())) == 1;
}

bool is_true(py::handle value) {
    return common::checked(PyObject_IsTrue(value.ptr())) == 1;
}

// Every kind the registry has taken in since its last refresh, first registration first. It is
// kept beside the fields, not among them, so the record's equality and text form stay those of
// its two fields.
py::dict registration_order(py::handle self) {
    py::handle name = interned<"_registration_order">();
    py::object order = py::getattr(self, name, py::none());
    if (order.is_none()) {
        order = py::dict();
        py::setattr(self, name, order);
    }
    return order;
}

void register_kind(py::handle self, py::handle kinds, py::handle kind) {
    kinds.attr(interned<"add">())(kind);
    registration_order(self).attr(interned<"setdefault">())(kind, py::none());
}

std::string qualified_name(py::handle cls) {
    py::object module = py::getattr(cls, interned<"__module__">(), py::str(""));
    py::object qualname = py::getattr(cls, interned<"__qualname__">(), py::str(""));
    return std::string(py::str(module)) + "." + std::string(py::str(qualname));
}

// The registered kinds in registration order. A kind put into the set directly has no
// registration yet: such kinds join the order after the others, by qualified name, which is
// the one order of theirs that does not change between runs.
std::vector<py::object> ordered_kinds(py::handle self, py::handle kinds) {
    py::dict order = registration_order(self);
    std::vector<py::object> ordered;
    for ([[maybe_unused]] auto [kind, unused] : order) {
        if (contains(kinds, kind)) ordered.push_back(py::reinterpret_borrow<py::object>(kind));
    }
    std::vector<std::pair<std::string, py::object>> unregistered;
    for (py::handle kind : kinds) {
        if (!contains(order, kind)) {
            unregistered.emplace_back(qualified_name(kind),
                                      py::reinterpret_borrow<py::object>(kind));
        }
    }
    std::stable_sort(unregistered.begin(), unregistered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [name, kind] : unregistered) {
        order[kind] = py::none();
        ordered.push_back(std::move(kind));
    }
    return ordered;
}

// A new list of the kinds, highest priority first; kinds of equal priority keep their order.
py::list by_priority(py::handle kinds) {
    std::vector<py::object> items;
    std::vector<py::object> priorities;
    for (py::handle kind : kinds) {
        items.push_back(py::reinterpret_borrow<py::object>(kind));
        priorities.push_back(kind.attr(interned<"priority">())());
    }
    std::vector<std::size_t> positions(items.size());
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    std::stable_sort(positions.begin(), positions.end(),
                     [&](std::size_t a, std::size_t b) { return priorities[b] < priorities[a]; });
    py::list sorted;
    for (std::size_t position : positions) sorted.append(items[position]);
    return sorted;
}

void scan_module(py::object self, py::object module) {
    py::object kind_root = reloadable_object();
    const py::object& abstract_marker = common::cached_import<"abc", "ABC">();
    py::dict module_namespace = module.attr(interned<"__dict__">());
    py::handle namespace_key = interned<"namespace">();
    bool names_kinds = module_namespace.contains(namespace_key);
    py::object kind_namespace;
    if (names_kinds) kind_namespace = module_namespace[namespace_key];
    py::object kinds = self.attr(interned<"kinds">());
    for (py::handle value : py::list(module_namespace.attr(interned<"values">())())) {
        if (!PyType_Check(value.ptr())) continue;
        if (!is_subclass(value, kind_root)) continue;
        // Abstract intermediates say so by naming ABC themselves; their subclasses do not.
        if (contains(value.attr(interned<"__bases__">()), abstract_marker)) continue;
        if (names_kinds) py::setattr(value, namespace_key, kind_namespace);
        register_kind(self, kinds, value);
    }
}

// The lists are built apart and take the place of the old ones only once all of them are
// complete, so a kind whose answers fail leaves the lists as they were instead of emptied or
// half built. The map itself stays the same object; lists handed out before are not changed.
void build_order(py::object self) {
    std::vector<py::object> kinds = ordered_kinds(self, self.attr(interned<"kinds">()));
    // A kind's parent types are asked once per rebuild; an empty answer means it is never a
    // child.
    std::vector<py::object> parent_types;
    for (const py::object& kind : kinds) {
        py::object types = kind.attr(interned<"parent_types">())();
        parent_types.push_back(is_true(types) ? py::object(py::list(types)) : py::object());
    }
    py::dict lists;
    for (const py::object& parent : kinds) {
        // Most kinds name the same few parent types: each is asked of a parent once (a check
        // through the kinds' metaclass costs far more than the look-up).
        std::unordered_map<PyObject*, bool> answers;
        py::list children;
        for (std::size_t child = 0; child < kinds.size(); ++child) {
            if (!parent_types[child]) continue;
            for (py::handle type : parent_types[child]) {
                auto [answer, asked] = answers.try_emplace(type.ptr(), false);
                if (asked) answer->second = is_subclass(parent, type);
                if (answer->second) {
                    children.append(kinds[child]);
                    break;
                }
            }
        }
        if (!children.empty()) lists[parent] = children;
    }
    py::dict sorted;
    for (auto [parent, children] : lists) sorted[parent] = by_priority(children);
    py::object children_by_parent = self.attr(interned<"children_by_parent">());
    children_by_parent.attr(interned<"clear">())();
    children_by_parent.attr(interned<"update">())(sorted);
}

// Starts again from the object package alone.
void refresh(py::object self) {
    self.attr(interned<"kinds">()).attr(interned<"clear">())();
    registration_order(self).clear();
    self.attr(interned<"scan_module">())(py::module_::import(kObjectPackage));
    self.attr(interned<"build_order">())();
}

// Kinds that cannot be ordered are not kept: they would make every later rebuild fail too, and
// with it the registration of every integration after them.
void add_kinds(py::object self, py::object given) {
    py::object kinds = self.attr(interned<"kinds">());
    py::list added;
    for (py::handle kind : given) {
        if (contains(kinds, kind)) continue;
        register_kind(self, kinds, kind);
        added.append(kind);
    }
    try {
        self.attr(interned<"build_order">())();
    } catch (...) {
        py::dict order = registration_order(self);
        for (py::handle kind : added) {
            kinds.attr(interned<"discard">())(kind);
            order.attr(interned<"pop">())(kind, py::none());
        }
        throw;
    }
}

py::object make_kind_registry(py::module_& m) {
    const py::object& typing = common::cached_import<"typing">();
    py::object type = common::cached_import<"builtins">().attr("type");
    py::object kind_list = typing.attr("List")[type];
    py::object kind_set = typing.attr("Set")[type];
    py::object kind_lists = typing.attr("DefaultDict")[py::make_tuple(type, kind_list)];

    py::dict empty_set;
    empty_set["default_factory"] = common::cached_import<"builtins">().attr("set");
    empty_set["init"] = false;
    py::dict empty_lists;
    empty_lists["default_factory"] = common::import_attr("functools", "partial")(
        common::import_attr("collections", "defaultdict"),
        common::cached_import<"builtins">().attr("list"));
    empty_lists["init"] = false;
    const py::object& field = common::cached_import<"dataclasses", "field">();

    return common::ClassBuilder(m, "KindRegistry")
        .field("kinds", kind_set, field(**empty_set))
        .field("children_by_parent", kind_lists, field(**empty_lists))
        .method("__post_init__", [](py::object self) { self.attr(interned<"refresh">())(); })
        .method("refresh", &refresh)
        .method("add_kinds", &add_kinds, py::arg("kinds"))
        .method("build_order", &build_order)
        .method("scan_module", &scan_module, py::arg("module"))
        .build_dataclass();
}

}  // namespace

}  // namespace objects

void init_objects_kind_registry(py::module_& m) {
    m.attr("KindRegistry") = objects::make_kind_registry(m);
}

}  // namespace tamberlox::keldro
