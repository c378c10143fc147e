// How an attribute chain such as `config.Settings.timeout` is resolved: its first name leads to a
// member of this file (whatever that member now stands for) or to the model of the longest
// module name the chain starts with, and the rest of the chain is followed down that member's
// tree as far as it goes.
//
// During a walk of the library's own collector each name is resolved once: most chains start at
// a local variable or an untracked import and are answered by one lookup, without building the
// chain's trace.
#include "fast/modules/use_resolution.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fast/modules/collector_support.hpp"
#include "fast/modules/member_equality.hpp"
#include "fast/modules/member_keys.hpp"
#include "fast/modules/node_reads.hpp"
#include "fast/modules/registry_lookups.hpp"
#include "fast/modules/stock_member_methods.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast::source_processor::collectors {

using common::OwnedRef;

namespace {

PyTypeObject* use_collector_class = nullptr;

// --- Reading a chain ---------------------------------------------------------------------------

// `a.b.c`: the name `a` and the attribute names as read, outermost first (`c`, `b`).
struct AttributeChain {
    OwnedRef name;
    std::vector<OwnedRef> attributes;
    // Every part an exact str without a dot: each part is then one key of the chain's trace.
    bool plain = true;
};

bool is_plain_part(PyObject* text) {
    return PyUnicode_CheckExact(text) &&
           PyUnicode_FindChar(text, '.', 0, PyUnicode_GET_LENGTH(text), 1) == -1;
}

// 1 for a chain of attributes that ends in a plain name, 0 for any other expression, -1 with an
// error set.
int read_chain(PyObject* node, AttributeChain& chain) {
    static PyObject* value_name = interned("value");
    static PyObject* attr_name = interned("attr");
    static PyObject* id_name = interned("id");
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return -1;
    PyTypeObject* attribute_class = as_type(nodes->attribute.ptr());
    PyTypeObject* name_class = as_type(nodes->name.ptr());
    OwnedRef current = OwnedRef::borrow(node);
    for (;;) {
        OwnedRef attribute(text_field(current.get(), attr_name, "an attribute's name"));
        if (!attribute) return -1;
        chain.plain = chain.plain && is_plain_part(attribute.get());
        chain.attributes.push_back(std::move(attribute));
        OwnedRef value(node_field(current.get(), value_name));
        if (!value) return -1;
        if (PyObject_TypeCheck(value.get(), attribute_class)) {
            current = std::move(value);
            continue;
        }
        if (!PyObject_TypeCheck(value.get(), name_class)) return 0;
        chain.name = OwnedRef(text_field(value.get(), id_name, "a name's id"));
        if (!chain.name) return -1;
        chain.plain = chain.plain && is_plain_part(chain.name.get());
        return 1;
    }
}

// The chain's parts in the order of its trace, the name first (borrowed, kept by the chain).
std::vector<PyObject*> trace_parts(const AttributeChain& chain) {
    std::vector<PyObject*> parts;
    parts.reserve(chain.attributes.size() + 1);
    parts.push_back(chain.name.get());
    for (auto part = chain.attributes.rbegin(); part != chain.attributes.rend(); ++part) {
        parts.push_back(part->get());
    }
    return parts;
}

// The trace that the chain's dotted text splits into (new reference).
PyObject* trace_of_chain(const AttributeChain& chain) {
    static PyObject* dot = interned(".");
    std::vector<PyObject*> parts = trace_parts(chain);
    OwnedRef texts(PyList_New(static_cast<Py_ssize_t>(parts.size())));
    if (!texts) return nullptr;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), Py_NewRef(parts[i]));
    }
    OwnedRef dotted(PyUnicode_Join(dot, texts.get()));
    if (!dotted) return nullptr;
    OwnedRef keys(PyUnicode_Split(dotted.get(), dot, -1));
    if (!keys) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = new_member_key(PyList_GET_ITEM(keys.get(), i));
        if (key == nullptr) return nullptr;
        PyList_SetItem(keys.get(), i, key);  // steals the key, releases the part
    }
    return new_member_trace(member_trace_type(), keys.get());
}

// --- Resolving a trace, as asked of the model and the registry each time -----------------------

Py_ssize_t trace_length(PyObject* trace) {
    if (!is_member_trace(trace)) {
        raise_expected_type("a trace", "a MemberTrace", trace);
        return -1;
    }
    return PyObject_Length(trace);
}

// How many keys of a chain's trace the top-level member's name accounts for; -1 on error.
Py_ssize_t keys_named_by(PyObject* member, bool in_file) {
    static PyObject* relative_trace_name = interned("relative_trace");
    static PyObject* trace_name = interned("trace");
    OwnedRef prefix(PyObject_GetAttr(member, in_file ? relative_trace_name : trace_name));
    return prefix ? trace_length(prefix.get()) : -1;
}

// What the trace's first key names (new reference) and how many keys that accounts for: a
// member of this file, else the model of the longest module name the trace starts with. None
// when neither exists.
PyObject* holder_of(PyObject* root, PyObject* info, PyObject* trace, Py_ssize_t* consumed) {
    PyObject* first_key = PyTuple_GET_ITEM(reinterpret_cast<MemberTraceObject*>(trace)->path, 0);
    bool failed = false;
    OwnedRef member = OwnedRef::borrow(top_level_member(root, first_key, &failed));
    if (failed) return nullptr;
    bool in_file = static_cast<bool>(member);
    if (!in_file) {
        member = OwnedRef(registry_lookup(info, RegistryLookup::find_module_model, trace));
        if (!member || member.get() == Py_None) return member.release();
    }
    *consumed = keys_named_by(member.get(), in_file);
    return *consumed < 0 ? nullptr : member.release();
}

// 1 when the member belongs to another module, 0 for this file's own, -1 on error.
int belongs_elsewhere(PyObject* root, PyObject* member) {
    static PyObject* trace_name = interned("trace");
    OwnedRef module(module_of(member));
    if (!module) return -1;
    OwnedRef theirs(PyObject_GetAttr(module.get(), trace_name));
    if (!theirs) return -1;
    OwnedRef ours(PyObject_GetAttr(root, trace_name));
    if (!ours) return -1;
    int same = PyObject_RichCompareBool(theirs.get(), ours.get(), Py_EQ);
    return same < 0 ? -1 : !same;
}

// What the holder stands for now (new reference), when that is a container of another module
// whose members are worth following; None otherwise.
PyObject* followed_container(PyObject* root, PyObject* holder) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return nullptr;
    OwnedRef member(current_of(holder));
    if (!member) return nullptr;
    int elsewhere = belongs_elsewhere(root, member.get());
    if (elsewhere <= 0) return elsewhere < 0 ? nullptr : Py_NewRef(Py_None);
    int container = is_instance(member.get(), kinds->container);
    if (container <= 0) return container < 0 ? nullptr : Py_NewRef(Py_None);
    return member.release();
}

// The deepest member below the container along the rest of the path (new reference), by the
// container's find of ever shorter leading parts; the container itself when no key leads
// anywhere.
PyObject* deepest_by_find(PyObject* container, PyObject* rest) {
    static PyObject* find_name = interned("find");
    Py_ssize_t length = trace_length(rest);
    if (length < 0) return nullptr;
    PyObject* path = reinterpret_cast<MemberTraceObject*>(rest)->path;  // Borrowed reference
    for (Py_ssize_t kept = length; kept >= 0; --kept) {
        OwnedRef keys(PyTuple_GetSlice(path, 0, kept));
        if (!keys) return nullptr;
        OwnedRef part(new_member_trace(member_trace_type(), keys.get()));
        if (!part) return nullptr;
        OwnedRef found(PyObject_CallMethodOneArg(container, find_name, part.get()));
        if (!found || found.get() != Py_None) return found.release();
    }
    Py_RETURN_NONE;
}

// The member found below the container, unless that is nothing worth recording: the container
// itself, or a function. New reference.
PyObject* worth_recording(PyObject* container, OwnedRef found) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return nullptr;
    if (!found || found.get() == Py_None) return found.release();
    int same = surely_unequal_members(found.get(), container)
                   ? 0
                   : PyObject_RichCompareBool(found.get(), container, Py_EQ);
    if (same != 0) return same < 0 ? nullptr : Py_NewRef(Py_None);
    int function = is_instance(found.get(), kinds->function);
    if (function != 0) return function < 0 ? nullptr : Py_NewRef(Py_None);
    return found.release();
}

PyObject* used_member_of_trace(PyObject* root, PyObject* info, PyObject* trace) {
    Py_ssize_t consumed = 0;
    OwnedRef holder(holder_of(root, info, trace, &consumed));
    if (!holder || holder.get() == Py_None) return holder.release();
    OwnedRef rest(trace_from(trace, consumed));
    if (!rest) return nullptr;
    OwnedRef container(followed_container(root, holder.get()));
    if (!container || container.get() == Py_None) return container.release();
    return worth_recording(container.get(), OwnedRef(deepest_by_find(container.get(), rest.get())));
}

// --- Resolving a name once per walk -----------------------------------------------------------

// What the chains and subscripts that start with one name resolve to.
struct NameEntry {
    OwnedRef top;  // this file's top-level member of the name; null when there is none
    enum class Chains { unknown, reach_nothing, ask_each_time, follow } chains = Chains::unknown;
    OwnedRef container;       // follow: the container the chains go on into
    Py_ssize_t consumed = 0;  // follow: the keys of a chain's trace that the name accounts for
    bool stock_find = false;  // follow: the container's find is ContainerMember's own
    int moved = -1;           // subscripts: whether `top` was moved here; -1 until asked
};

// A chain by the str objects of its parts, the name first.
using ChainParts = std::vector<PyObject*>;

struct ChainPartsHash {
    std::size_t operator()(const ChainParts& parts) const {
        std::size_t hash = parts.size();
        for (PyObject* part : parts) {
            hash = hash * 1000003u ^ (reinterpret_cast<std::uintptr_t>(part) >> 4);
        }
        return hash;
    }
};

// What a chain followed by the stock find reached, with its parts held so that no other str
// takes their addresses while the walk keeps the answer.
struct ReachedMember {
    std::vector<OwnedRef> held;
    OwnedRef member;  // None when nothing worth recording
};

}  // namespace

struct UseWalk {
    PyObject* visitor;  // Borrowed: the walk lasts as long as the visit holds it
    OwnedRef root;
    OwnedRef info;
    // By str object: the parser interns identifiers, so one name is one object.
    std::unordered_map<PyObject*, std::pair<OwnedRef, NameEntry>> names;
    std::unordered_map<PyObject*, std::pair<OwnedRef, OwnedRef>> keys;
    // A chain that recurs (`config.X` in every function) is followed once: the stock find walks
    // only members, which the walk never changes.
    std::unordered_map<ChainParts, ReachedMember, ChainPartsHash> reached;
};

namespace {

thread_local UseWalk* active_walk = nullptr;

// The walk of this visitor over the model and registry it still holds, or null.
UseWalk* walk_of(PyObject* visitor) {
    UseWalk* walk = active_walk;
    if (walk == nullptr || walk->visitor != visitor) return nullptr;
    auto* fields = reinterpret_cast<SourceVisitorObject*>(visitor);
    if (fields->root != walk->root.get() || fields->info != walk->info.get()) return nullptr;
    return walk;
}

// MemberKey(text) for an exact str (borrowed, kept by the walk).
PyObject* key_of(UseWalk& walk, PyObject* text) {
    auto found = walk.keys.find(text);
    if (found != walk.keys.end()) return found->second.second.get();
    OwnedRef key(new_member_key(text));
    if (!key) return nullptr;
    PyObject* borrowed = key.get();
    walk.keys.emplace(text, std::make_pair(OwnedRef::borrow(text), std::move(key)));
    return borrowed;
}

NameEntry* entry_of(UseWalk& walk, PyObject* name) {
    auto found = walk.names.find(name);
    if (found != walk.names.end()) return &found->second.second;
    PyObject* key = key_of(walk, name);  // Borrowed reference
    if (key == nullptr) return nullptr;
    NameEntry entry;
    bool failed = false;
    entry.top = OwnedRef::borrow(top_level_member(walk.root.get(), key, &failed));
    if (failed) return nullptr;
    auto placed =
        walk.names.emplace(name, std::make_pair(OwnedRef::borrow(name), std::move(entry)));
    return &placed.first->second.second;
}

int resolve_chains(UseWalk& walk, NameEntry& entry, PyObject* name) {
    if (!entry.top) {
        int lacks = registry_lacks_modules_under(walk.info.get(), name);
        if (lacks < 0) return -1;
        entry.chains = lacks ? NameEntry::Chains::reach_nothing : NameEntry::Chains::ask_each_time;
        return 0;
    }
    entry.consumed = keys_named_by(entry.top.get(), true);
    if (entry.consumed < 0) return -1;
    OwnedRef container(followed_container(walk.root.get(), entry.top.get()));
    if (!container) return -1;
    if (container.get() == Py_None) {
        entry.chains = NameEntry::Chains::reach_nothing;
        return 0;
    }
    entry.stock_find = finds_as_stock(container.get());
    entry.container = std::move(container);
    entry.chains = NameEntry::Chains::follow;
    return 0;
}

// The deepest member reached from the container along the keys: what the stock find of the
// longest leading part that leads somewhere answers, in one walk (new reference).
PyObject* deepest_by_walk(UseWalk& walk, PyObject* container, const std::vector<PyObject*>& parts,
                          std::size_t first) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return nullptr;
    OwnedRef current = OwnedRef::borrow(container);
    for (std::size_t i = first; i < parts.size(); ++i) {
        int holds = is_instance(current.get(), kinds->container);
        if (holds <= 0) return holds < 0 ? nullptr : current.release();
        OwnedRef members(members_of(current.get()));
        if (!members) return nullptr;
        PyObject* key = key_of(walk, parts[i]);  // Borrowed reference
        if (key == nullptr) return nullptr;
        PyObject* child = PyDict_GetItemWithError(members.get(), key);  // Borrowed reference
        if (child == nullptr) return PyErr_Occurred() ? nullptr : current.release();
        current = OwnedRef::borrow(child);
    }
    return current.release();
}

// A trace of new keys of the parts from `first` on (new reference): keys of their own, as the
// container's own find may do what it likes with them.
PyObject* trace_of_parts(const std::vector<PyObject*>& parts, std::size_t first) {
    OwnedRef keys(PyList_New(0));
    if (!keys) return nullptr;
    for (std::size_t i = first; i < parts.size(); ++i) {
        OwnedRef key(new_member_key(parts[i]));
        if (!key || PyList_Append(keys.get(), key.get()) < 0) return nullptr;
    }
    return new_member_trace(member_trace_type(), keys.get());
}

PyObject* followed_member(UseWalk& walk, const NameEntry& entry, const AttributeChain& chain) {
    std::vector<PyObject*> parts = trace_parts(chain);
    std::size_t first = std::min(static_cast<std::size_t>(entry.consumed), parts.size());
    PyObject* container = entry.container.get();
    if (entry.stock_find) {
        auto known = walk.reached.find(parts);
        if (known != walk.reached.end()) return Py_NewRef(known->second.member.get());
        OwnedRef member(
            worth_recording(container, OwnedRef(deepest_by_walk(walk, container, parts, first))));
        if (!member) return nullptr;
        ReachedMember reached{{}, OwnedRef::borrow(member.get())};
        reached.held.reserve(parts.size());
        for (PyObject* part : parts) reached.held.push_back(OwnedRef::borrow(part));
        walk.reached.emplace(std::move(parts), std::move(reached));
        return member.release();
    }
    OwnedRef rest(trace_of_parts(parts, first));
    if (!rest) return nullptr;
    return worth_recording(container, OwnedRef(deepest_by_find(container, rest.get())));
}

PyObject* member_used_in_walk(UseWalk& walk, const AttributeChain& chain) {
    NameEntry* entry = entry_of(walk, chain.name.get());
    if (entry == nullptr) return nullptr;
    if (entry->chains == NameEntry::Chains::unknown &&
        resolve_chains(walk, *entry, chain.name.get()) < 0) {
        return nullptr;
    }
    switch (entry->chains) {
        case NameEntry::Chains::reach_nothing:
            Py_RETURN_NONE;
        case NameEntry::Chains::follow:
            return followed_member(walk, *entry, chain);
        default:
            break;
    }
    OwnedRef trace(trace_of_chain(chain));
    return trace ? used_member_of_trace(walk.root.get(), walk.info.get(), trace.get()) : nullptr;
}

int ask_was_moved(PyObject* member) {
    static PyObject* was_moved_name = interned("was_moved");
    OwnedRef moved(PyObject_CallMethodNoArgs(member, was_moved_name));
    return moved ? PyObject_IsTrue(moved.get()) : -1;
}

}  // namespace

PyObject* member_used_by_chain(PyObject* visitor, PyObject* node) {
    PyObject* root = root_of(visitor);  // Borrowed reference
    PyObject* info = info_of(visitor);  // Borrowed reference
    if (root == nullptr || info == nullptr) return nullptr;
    AttributeChain chain;
    int rooted = read_chain(node, chain);
    if (rooted <= 0) return rooted < 0 ? nullptr : Py_NewRef(Py_None);
    UseWalk* walk = chain.plain ? walk_of(visitor) : nullptr;
    if (walk != nullptr) return member_used_in_walk(*walk, chain);
    OwnedRef trace(trace_of_chain(chain));
    return trace ? used_member_of_trace(root, info, trace.get()) : nullptr;
}

int moved_member_named(PyObject* visitor, PyObject* identifier, PyObject** member) {
    PyObject* root = root_of(visitor);  // Borrowed reference
    if (root == nullptr) return -1;
    UseWalk* walk = PyUnicode_CheckExact(identifier) ? walk_of(visitor) : nullptr;
    if (walk == nullptr) {
        OwnedRef key(new_member_key(identifier));
        if (!key) return -1;
        bool failed = false;
        OwnedRef top = OwnedRef::borrow(top_level_member(root, key.get(), &failed));
        if (failed) return -1;
        if (!top) return 0;
        int moved = ask_was_moved(top.get());
        if (moved > 0) *member = top.release();
        return moved;
    }
    NameEntry* entry = entry_of(*walk, identifier);
    if (entry == nullptr) return -1;
    if (!entry->top) return 0;
    if (entry->moved < 0) {
        entry->moved = ask_was_moved(entry->top.get());
        if (entry->moved < 0) return -1;
    }
    if (entry->moved > 0) *member = Py_NewRef(entry->top.get());
    return entry->moved;
}

UseWalkScope::UseWalkScope(PyObject* visitor) : interrupted_(active_walk) {
    auto* fields = reinterpret_cast<SourceVisitorObject*>(visitor);
    if (use_collector_class == nullptr || !Py_IS_TYPE(visitor, use_collector_class) ||
        fields->root == nullptr || fields->info == nullptr) {
        return;
    }
    walk_ = std::make_unique<UseWalk>();
    walk_->visitor = visitor;
    walk_->root = OwnedRef::borrow(fields->root);
    walk_->info = OwnedRef::borrow(fields->info);
    active_walk = walk_.get();
}

UseWalkScope::~UseWalkScope() {
    active_walk = interrupted_;
}

void set_use_collector_class(PyTypeObject* cls) {
    use_collector_class = cls;
}

}  // namespace tamberlox::fast::source_processor::collectors
