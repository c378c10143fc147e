// How an attribute chain such as `config.Settings.timeout` is resolved: its first name leads to a
// member of this file (whatever that member now represents) or to the model of the longest
// module name the chain starts with, and the rest of the chain is followed down that member's
// tree as far as it goes.
//
// A walk of a use collector only records uses: the model's members and the registry stay as
// they are while it runs. So within one walk each first name is looked up once and each chain
// is resolved once; most chains of a file repeat (`self.x`, `config.X` in every function).
#include "fast/modules/source_processor/use_resolution.hpp"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/modules/source_processor/collector_support.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast::source_processor::collectors {

using common::OwnedRef;

namespace {

// --- Reading a chain ---------------------------------------------------------------------------

// `a.b.c`: the name `a` and the attribute names as read, outermost first (`c`, `b`).
struct AttributeChain {
    OwnedRef name;
    std::vector<OwnedRef> attributes;
};

// 1 for a chain of attributes that ends in a plain name, 0 for any other expression, -1 with an
// error set.
int read_chain(PyObject* node, AttributeChain& chain) {
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return -1;
    OwnedRef current = OwnedRef::borrow(node);
    for (;;) {
        OwnedRef attribute(
            text_attribute(current.get(), interned<"attr">().ptr(), "an attribute's name"));
        if (!attribute) return -1;
        chain.attributes.push_back(std::move(attribute));
        OwnedRef value(PyObject_GetAttr(current.get(), interned<"value">().ptr()));
        if (!value) return -1;
        if (is_a(value.get(), nodes->attribute)) {
            current = std::move(value);
            continue;
        }
        if (!is_a(value.get(), nodes->name)) return 0;
        chain.name = OwnedRef(text_attribute(value.get(), interned<"id">().ptr(), "a name's id"));
        return chain.name ? 1 : -1;
    }
}

// The chain's parts in the order of its trace, the name first (borrowed, owned by the chain).
std::vector<PyObject*> trace_parts(const AttributeChain& chain) {
    std::vector<PyObject*> parts;
    parts.reserve(chain.attributes.size() + 1);
    parts.push_back(chain.name.get());
    for (auto part = chain.attributes.rbegin(); part != chain.attributes.rend(); ++part) {
        parts.push_back(part->get());
    }
    return parts;
}

// MemberTrace.from_dotted of the parts joined with dots (new reference): a key for each text
// between two dots, which is a key for each part, or for each piece of a part that holds dots.
PyObject* trace_of_parts(const std::vector<PyObject*>& parts) {
    PyObject* dot = interned<".">().ptr();
    OwnedRef keys(PyList_New(0));
    if (!keys) return nullptr;
    auto add_key = [&keys](PyObject* text) {
        OwnedRef key(new_member_key(text));
        return key && PyList_Append(keys.get(), key.get()) == 0;
    };
    for (PyObject* part : parts) {
        Py_ssize_t found = PyUnicode_FindChar(part, '.', 0, PyUnicode_GET_LENGTH(part), 1);
        if (found == -2) return nullptr;
        if (found == -1) {
            if (!add_key(part)) return nullptr;
            continue;
        }
        OwnedRef pieces(PyUnicode_Split(part, dot, -1));
        if (!pieces) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); ++i) {
            if (!add_key(PyList_GET_ITEM(pieces.get(), i))) return nullptr;
        }
    }
    return new_member_trace(member_trace_type(), keys.get());
}

// --- Resolving a trace -------------------------------------------------------------------------

Py_ssize_t trace_length(PyObject* trace) {
    if (!is_member_trace(trace)) {
        raise_expected_type("a trace", "a MemberTrace", trace);
        return -1;
    }
    return PyObject_Length(trace);
}

// How many keys of a chain's trace the member that its first name reaches accounts for: the
// length of a member's relative trace in this file, of a model's trace elsewhere. -1 on error.
Py_ssize_t keys_named_by(PyObject* member, bool in_file) {
    OwnedRef prefix(PyObject_GetAttr(
        member, in_file ? interned<"relative_trace">().ptr() : interned<"trace">().ptr()));
    return prefix ? trace_length(prefix.get()) : -1;
}

// The top-level member of the file named by the trace's first key (new reference), None when
// there is none.
PyObject* top_level_member(PyObject* root, PyObject* trace) {
    OwnedRef first(trace_from_to(trace, 0, 1));
    if (!first) return nullptr;
    return PyObject_CallMethodOneArg(root, interned<"find">().ptr(), first.get());
}

// 1 when the member belongs to another module, 0 for this file's own, -1 on error.
int belongs_elsewhere(PyObject* root, PyObject* member) {
    OwnedRef module(PyObject_GetAttr(member, interned<"module">().ptr()));
    if (!module) return -1;
    OwnedRef theirs(PyObject_GetAttr(module.get(), interned<"trace">().ptr()));
    if (!theirs) return -1;
    OwnedRef ours(PyObject_GetAttr(root, interned<"trace">().ptr()));
    if (!ours) return -1;
    int same = PyObject_RichCompareBool(theirs.get(), ours.get(), Py_EQ);
    return same < 0 ? -1 : !same;
}

// What the holder represents now (new reference), when that is a container of another module
// whose members are worth following; None otherwise.
PyObject* followed_container(PyObject* root, PyObject* holder) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return nullptr;
    OwnedRef member(PyObject_CallMethodNoArgs(holder, interned<"current">().ptr()));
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
    Py_ssize_t length = trace_length(rest);
    if (length < 0) return nullptr;
    for (Py_ssize_t leading = length; leading >= 0; --leading) {
        OwnedRef part(trace_from_to(rest, 0, leading));
        if (!part) return nullptr;
        OwnedRef found(PyObject_CallMethodOneArg(container, interned<"find">().ptr(), part.get()));
        if (!found || found.get() != Py_None) return found.release();
    }
    Py_RETURN_NONE;
}

// The member found below the container along `rest`, unless that is nothing worth recording:
// the container itself, or a function. New reference.
PyObject* used_below(PyObject* container, PyObject* rest) {
    const ModelKinds* kinds = model_kinds();
    if (kinds == nullptr) return nullptr;
    OwnedRef found(deepest_by_find(container, rest));
    if (!found || found.get() == Py_None) return found.release();
    int same = PyObject_RichCompareBool(found.get(), container, Py_EQ);
    if (same != 0) return same < 0 ? nullptr : Py_NewRef(Py_None);
    int function = is_instance(found.get(), kinds->function);
    if (function != 0) return function < 0 ? nullptr : Py_NewRef(Py_None);
    return found.release();
}

// The use that a holder reached by the trace's first `consumed` keys leads to.
PyObject* used_through(PyObject* root, PyObject* holder, PyObject* trace, Py_ssize_t consumed) {
    OwnedRef container(followed_container(root, holder));
    if (!container || container.get() == Py_None) return container.release();
    OwnedRef rest(trace_from(trace, consumed));
    return rest ? used_below(container.get(), rest.get()) : nullptr;
}

// The use that a trace whose first key names no member of this file leads to: through the model
// of the longest module name the trace starts with.
PyObject* used_in_module(PyObject* root, PyObject* info, PyObject* trace) {
    OwnedRef model(PyObject_CallMethodOneArg(info, interned<"find_module_model">().ptr(), trace));
    if (!model || model.get() == Py_None) return model.release();
    Py_ssize_t consumed = keys_named_by(model.get(), false);
    return consumed < 0 ? nullptr : used_through(root, model.get(), trace, consumed);
}

PyObject* used_member_of_trace(PyObject* root, PyObject* info, PyObject* trace) {
    OwnedRef top(top_level_member(root, trace));
    if (!top) return nullptr;
    if (top.get() == Py_None) return used_in_module(root, info, trace);
    Py_ssize_t consumed = keys_named_by(top.get(), true);
    return consumed < 0 ? nullptr : used_through(root, top.get(), trace, consumed);
}

// --- Resolving once per walk -------------------------------------------------------------------

// What the first name of the chains resolves to: this file's top-level member of that name, and
// what the chains through it reach.
struct NameEntry {
    OwnedRef top;  // None when the file has no top-level member of the name
    bool followed = false;
    OwnedRef container;       // once followed: the container the chains go on into, or None
    Py_ssize_t consumed = 0;  // once followed: the keys of a chain's trace the name accounts for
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

// What a chain reached, with its parts held so that no other str takes their addresses while
// the walk keeps the answer.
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

NameEntry* entry_of(UseWalk& walk, PyObject* name, PyObject* trace) {
    auto found = walk.names.find(name);
    if (found != walk.names.end()) return &found->second.second;
    NameEntry entry;
    entry.top = OwnedRef(top_level_member(walk.root.get(), trace));
    if (!entry.top) return nullptr;
    auto placed =
        walk.names.emplace(name, std::make_pair(OwnedRef::borrow(name), std::move(entry)));
    return &placed.first->second.second;
}

// The container that the chains through the top-level member go on into.
int follow(UseWalk& walk, NameEntry& entry) {
    entry.consumed = keys_named_by(entry.top.get(), true);
    if (entry.consumed < 0) return -1;
    entry.container = OwnedRef(followed_container(walk.root.get(), entry.top.get()));
    if (!entry.container) return -1;
    entry.followed = true;
    return 0;
}

PyObject* resolved_in_walk(UseWalk& walk, const ChainParts& parts) {
    OwnedRef trace(trace_of_parts(parts));
    if (!trace) return nullptr;
    NameEntry* entry = entry_of(walk, parts.front(), trace.get());
    if (entry == nullptr) return nullptr;
    if (entry->top.get() == Py_None) {
        return used_in_module(walk.root.get(), walk.info.get(), trace.get());
    }
    if (!entry->followed && follow(walk, *entry) < 0) return nullptr;
    if (entry->container.get() == Py_None) Py_RETURN_NONE;
    OwnedRef rest(trace_from(trace.get(), entry->consumed));
    return rest ? used_below(entry->container.get(), rest.get()) : nullptr;
}

PyObject* member_used_in_walk(UseWalk& walk, const AttributeChain& chain) {
    ChainParts parts = trace_parts(chain);
    auto known = walk.reached.find(parts);
    if (known != walk.reached.end()) return Py_NewRef(known->second.member.get());
    OwnedRef member(resolved_in_walk(walk, parts));
    if (!member) return nullptr;
    ReachedMember reached{{}, OwnedRef::borrow(member.get())};
    reached.held.reserve(parts.size());
    for (PyObject* part : parts) reached.held.push_back(OwnedRef::borrow(part));
    walk.reached.emplace(std::move(parts), std::move(reached));
    return member.release();
}

int ask_was_moved(PyObject* member) {
    OwnedRef moved(PyObject_CallMethodNoArgs(member, interned<"was_moved">().ptr()));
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
    if (UseWalk* walk = walk_of(visitor)) return member_used_in_walk(*walk, chain);
    OwnedRef trace(trace_of_parts(trace_parts(chain)));
    return trace ? used_member_of_trace(root, info, trace.get()) : nullptr;
}

int moved_member_named(PyObject* visitor, PyObject* identifier, PyObject** member) {
    PyObject* root = root_of(visitor);  // Borrowed reference
    if (root == nullptr) return -1;
    OwnedRef trace(one_key_trace(identifier));
    if (!trace) return -1;
    UseWalk* walk = walk_of(visitor);
    if (walk == nullptr) {
        OwnedRef top(top_level_member(root, trace.get()));
        if (!top) return -1;
        if (top.get() == Py_None) return 0;
        int moved = ask_was_moved(top.get());
        if (moved > 0) *member = top.release();
        return moved;
    }
    NameEntry* entry = entry_of(*walk, identifier, trace.get());
    if (entry == nullptr) return -1;
    if (entry->top.get() == Py_None) return 0;
    if (entry->moved < 0) {
        entry->moved = ask_was_moved(entry->top.get());
        if (entry->moved < 0) return -1;
    }
    if (entry->moved > 0) *member = Py_NewRef(entry->top.get());
    return entry->moved;
}

UseWalkScope::UseWalkScope(PyObject* visitor) : interrupted_(active_walk) {
    auto* fields = reinterpret_cast<SourceVisitorObject*>(visitor);
    if (fields->root == nullptr || fields->info == nullptr) return;
    walk_ = std::make_unique<UseWalk>();
    walk_->visitor = visitor;
    walk_->root = OwnedRef::borrow(fields->root);
    walk_->info = OwnedRef::borrow(fields->info);
    active_walk = walk_.get();
}

UseWalkScope::~UseWalkScope() {
    active_walk = interrupted_;
}

}  // namespace tamberlox::fast::source_processor::collectors
