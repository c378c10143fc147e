#include "fast/ast_tools/node_dispatch.hpp"

#include "fast/native/compiled_types.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tamberlox::fast {

using common::OwnedRef;

namespace {

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox_fast_native: cannot create a method name");
    return name;
}

struct HandlerNameEntry {
    PyObject* class_name;    // the class's name object when built (identity marks a rename)
    PyObject* handler_name;  // interned
};

// Keyed by node class, holding a reference to each class so no address is ever reused. Only
// touched with the GIL held; leaked at exit with the other process-wide references.
std::unordered_map<PyTypeObject*, HandlerNameEntry>& handler_names() {
    static auto* names = new std::unordered_map<PyTypeObject*, HandlerNameEntry>();
    return *names;
}

// A direct-mapped front of the map, so the common case costs no hashing. Entries borrow the
// map's references and are rewritten whenever the map entry of their class changes.
struct RecentHandlerName {
    PyTypeObject* node_class = nullptr;
    PyObject* class_name = nullptr;
    PyObject* handler_name = nullptr;
};
constexpr std::size_t kRecentSlots = 256;
RecentHandlerName recent_names[kRecentSlots];

RecentHandlerName& recent_slot(PyTypeObject* node_class) {
    return recent_names[(reinterpret_cast<std::uintptr_t>(node_class) >> 4) % kRecentSlots];
}

// The class's __name__ as a new reference.
PyObject* class_name_of(PyTypeObject* node_class) {
    if (PyType_HasFeature(node_class, Py_TPFLAGS_HEAPTYPE)) {
        return Py_NewRef(reinterpret_cast<PyHeapTypeObject*>(node_class)->ht_name);
    }
    return PyUnicode_FromString(_PyType_Name(node_class));
}

// Borrowed reference: the name object that __name__ reads right now, for static classes null.
PyObject* current_name_object(PyTypeObject* node_class) {
    if (!PyType_HasFeature(node_class, Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<PyHeapTypeObject*>(node_class)->ht_name;
}

int bind_descriptor(descrgetfunc get, PyObject* descriptor, PyObject* self, FoundMethod& found) {
    PyObject* bound = get(descriptor, self, reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (bound == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    found = FoundMethod{OwnedRef(bound), false};
    return 1;
}

// Counts registrations, so that answers kept per visitor class follow a change of operations.
unsigned int operations_registered = 0;

// Few entries (one per native handler of the library), so a scan beats hashing.
std::vector<std::pair<PyCFunction, NodeOperation>>& node_operations() {
    static auto* operations = new std::vector<std::pair<PyCFunction, NodeOperation>>();
    return *operations;
}

// A method found on the class (borrowed from it), with what native_method_of and
// node_operation_of answer for the receiver: both depend only on its class.
struct KeptMethod {
    PyObject* callable = nullptr;
    PyCFunction native = nullptr;
    NodeOperation operation = nullptr;
};

// The class-level answers of a dispatch's two lookups, kept for a visitor class that has not
// changed since: generic_visit found on the class as a method, the handler found as a method or
// not at all. Such answers depend on nothing but the class (its version tag changes with any
// change to it or a base, and is never given to another class), so the descriptors may be
// borrowed from it; the instance dict, which can shadow both, is still read on each dispatch.
struct ClassOperations {
    PyTypeObject* visitor_class = nullptr;
    unsigned int version = 0;
    unsigned int registrations = 0;  // operations_registered when kept
    // Interned, compared by identity; a strong reference, so that no other name can take its
    // address while it is kept (a renamed node class lets go of its old name).
    PyObject* handler_name = nullptr;
    KeptMethod generic;
    KeptMethod handler;  // no callable: the class has no handler of that name

    bool key_is(PyTypeObject* cls, PyObject* name) const {
        return visitor_class == cls && handler_name == name;
    }
};

void let_go(ClassOperations& known) {
    Py_CLEAR(known.handler_name);
    known = ClassOperations{};
}

// The set of a table of `sets` sets that a pair of objects is kept in.
std::size_t pair_slot(const void* first, const void* second, std::size_t sets) {
    auto key = (reinterpret_cast<std::uintptr_t>(first) >> 4) * 31u ^
               (reinterpret_cast<std::uintptr_t>(second) >> 4);
    return key % sets;
}

// Two entries per set: two pairs whose keys meet in one set are both kept, where a single slot
// would be refilled on every dispatch that goes from one to the other.
template <typename Entry>
struct Ways {
    Entry way[2];
};

// The way whose entry is kept for the key, or null.
template <typename Entry, typename First, typename Second>
Entry* way_keyed(Ways<Entry>& set, First first, Second second) {
    for (Entry& entry : set.way) {
        if (entry.key_is(first, second)) return &entry;
    }
    return nullptr;
}

// The way to refill for the key: the one kept for it, else an empty one, else the first, whose
// entry moves to the second in place of the older one (let go).
template <typename Entry, typename First, typename Second>
Entry& way_to_fill(Ways<Entry>& set, First first, Second second) {
    if (Entry* kept = way_keyed(set, first, second)) return *kept;
    for (Entry& entry : set.way) {
        if (entry.visitor_class == nullptr) return entry;
    }
    let_go(set.way[1]);
    set.way[1] = set.way[0];
    set.way[0] = Entry{};  // its references now belong to the second way
    return set.way[0];
}

constexpr std::size_t kClassOperationSets = 512;
Ways<ClassOperations> class_operations[kClassOperationSets];

Ways<ClassOperations>& class_operations_set(PyTypeObject* visitor_class, PyObject* name) {
    return class_operations[pair_slot(visitor_class, name, kClassOperationSets)];
}

bool has_version(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

bool is_current(const ClassOperations& known, PyTypeObject* visitor_class, PyObject* name) {
    return known.visitor_class == visitor_class && known.handler_name == name &&
           known.registrations == operations_registered &&
           visitor_class->tp_getattro == PyObject_GenericGetAttr && has_version(visitor_class) &&
           visitor_class->tp_version_tag == known.version;
}

bool is_method(PyObject* descriptor) {
    return PyType_HasFeature(Py_TYPE(descriptor), Py_TPFLAGS_METHOD_DESCRIPTOR);
}

KeptMethod kept_method(PyObject* method, PyObject* self) {
    if (method == nullptr) return {};
    FoundMethod found{OwnedRef::borrow(method), true};
    return KeptMethod{method, native_method_of(found, self), node_operation_of(found, self)};
}

// Keeps the class-level answers when they are of the kinds above; lookups never raise.
void remember_operations(ClassOperations& known, PyObject* self, PyObject* name) {
    let_go(known);
    PyTypeObject* visitor_class = Py_TYPE(self);
    if (visitor_class->tp_getattro != PyObject_GenericGetAttr) return;
    PyObject* generic = _PyType_Lookup(visitor_class, dispatch_names().generic_visit);
    PyObject* handler = _PyType_Lookup(visitor_class, name);
    if (generic == nullptr || !is_method(generic)) return;
    if (handler != nullptr && !is_method(handler)) return;
    if (!has_version(visitor_class)) return;
    known.visitor_class = visitor_class;
    known.version = visitor_class->tp_version_tag;
    known.registrations = operations_registered;
    known.handler_name = Py_NewRef(name);
    known.generic = kept_method(generic, self);
    known.handler = kept_method(handler, self);
}

FoundMethod found_from(const KeptMethod& kept) {
    if (kept.callable == nullptr) return {};
    return FoundMethod{OwnedRef::borrow(kept.callable), true, true, kept.native, kept.operation};
}

// What the instance dict holds under `name` (found stays as it is when nothing): 0, or -1 with
// an error set.
int shadowed_by_instance(PyObject* dict, PyObject* name, FoundMethod& found) {
    PyObject* own = PyDict_GetItemWithError(dict, name);  // Borrowed reference
    if (own != nullptr) {
        found = FoundMethod{OwnedRef::borrow(own), false};
        return 0;
    }
    return PyErr_Occurred() ? -1 : 0;
}

int use_class_operations(const ClassOperations& known, PyObject* self, FoundMethod& generic,
                         FoundMethod& handler) {
    generic = found_from(known.generic);
    handler = found_from(known.handler);
    PyObject** dict_slot = _PyObject_GetDictPtr(self);
    if (dict_slot == nullptr || *dict_slot == nullptr || PyDict_GET_SIZE(*dict_slot) == 0) {
        return 0;
    }
    // Held: a key's own equality may run code that replaces the dict.
    OwnedRef dict = OwnedRef::borrow(*dict_slot);
    if (shadowed_by_instance(dict.get(), dispatch_names().generic_visit, generic) < 0) return -1;
    return shadowed_by_instance(dict.get(), known.handler_name, handler);
}

// The whole answer of a dispatch for one visitor class and one node class, when only C
// functions are run: kept once the class-level answers above have held twice, and used while
// the visitor class, the node class's name and the registrations stay as they were. What the
// instance dict last checked answered is remembered with its version tag, which every change of
// any dict renews, so an unchanged dict is not looked into again.
//
// What a dispatch of a receiver without an instance dict reads fills the entry's first cache
// line: after a collection has evicted the tables, each pair costs one miss.
struct alignas(64) DirectDispatch {
    PyTypeObject* visitor_class = nullptr;
    // Borrowed: find_operations has entered the class in handler_names() before this is
    // filled, and that map holds every class it keys for the life of the process.
    PyTypeObject* node_class = nullptr;
    PyObject* node_class_name = nullptr;  // strong, compared by identity; null for static types
    unsigned int version = 0;
    unsigned int registrations = 0;
    NodeOperation generic_operation = nullptr;
    PyObject* handler = nullptr;  // only tested: null when the class has no such handler
    PyCFunction handler_native = nullptr;
    NodeOperation handler_operation = nullptr;
    // Read for a receiver with an instance dict.
    PyObject* handler_name = nullptr;  // strong
    PyObject* checked_dict = nullptr;  // only compared
    std::uint64_t checked_dict_version = 0;
    bool checked_dict_leaves_methods = false;

    bool key_is(PyTypeObject* cls, PyTypeObject* node_cls) const {
        return visitor_class == cls && node_class == node_cls;
    }
};

static_assert(offsetof(DirectDispatch, handler_name) <= 64,
              "what every dispatch reads must fit in the first cache line");

void let_go(DirectDispatch& direct) {
    Py_CLEAR(direct.node_class_name);
    Py_CLEAR(direct.handler_name);
    direct = DirectDispatch{};
}

constexpr std::size_t kDirectSets = 512;
Ways<DirectDispatch> direct_dispatches[kDirectSets];

Ways<DirectDispatch>& direct_set(PyTypeObject* visitor_class, PyTypeObject* node_class) {
    return direct_dispatches[pair_slot(visitor_class, node_class, kDirectSets)];
}

// Whether running the kept C functions is all a dispatch would do: a generic_visit with an
// operation, and a handler that is missing or a C function.
bool runs_only_c_functions(const ClassOperations& known) {
    return known.generic.operation != nullptr &&
           (known.handler.callable == nullptr || known.handler.native != nullptr);
}

bool is_current(const DirectDispatch& direct, PyTypeObject* visitor_class,
                PyTypeObject* node_class) {
    return direct.visitor_class == visitor_class && direct.node_class == node_class &&
           direct.registrations == operations_registered &&
           visitor_class->tp_getattro == PyObject_GenericGetAttr && has_version(visitor_class) &&
           visitor_class->tp_version_tag == direct.version &&
           current_name_object(node_class) == direct.node_class_name;
}

void remember_direct(const ClassOperations& known, PyObject* self, PyObject* node) {
    PyTypeObject* visitor_class = Py_TYPE(self);
    PyTypeObject* node_class = Py_TYPE(node);
    DirectDispatch& direct =
        way_to_fill(direct_set(visitor_class, node_class), visitor_class, node_class);
    if (is_current(direct, visitor_class, node_class)) return;  // keeps its checked dict
    let_go(direct);
    if (!runs_only_c_functions(known)) return;
    direct.visitor_class = known.visitor_class;
    direct.version = known.version;
    direct.registrations = known.registrations;
    direct.node_class = node_class;
    direct.node_class_name = Py_XNewRef(current_name_object(node_class));
    direct.handler_name = Py_NewRef(known.handler_name);
    direct.generic_operation = known.generic.operation;
    direct.handler = known.handler.callable;
    direct.handler_native = known.handler.native;
    direct.handler_operation = known.handler.operation;
}

// True when every key is an exact str: looking such a dict up runs no code and cannot fail.
bool has_only_str_keys(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;    // Borrowed reference
    PyObject* value = nullptr;  // Borrowed reference
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// Whether a dict of only str keys holds neither kept name.
bool holds_neither_name(const DirectDispatch& direct, PyObject* dict) {
    return PyDict_GetItemWithError(dict, dispatch_names().generic_visit) == nullptr &&
           PyDict_GetItemWithError(dict, direct.handler_name) == nullptr;
}

// Whether the receiver's instance dict leaves both kept methods in force. A "no" is kept as
// well, so a shadowing dict costs the general lookup alone on every later dispatch.
bool instance_leaves_methods(DirectDispatch& direct, PyObject* self) {
    PyObject** dict_slot = _PyObject_GetDictPtr(self);
    PyObject* dict = dict_slot != nullptr ? *dict_slot : nullptr;
    if (dict == nullptr || PyDict_GET_SIZE(dict) == 0) return true;
    std::uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    if (dict != direct.checked_dict || version != direct.checked_dict_version) {
        direct.checked_dict = dict;
        direct.checked_dict_version = version;
        direct.checked_dict_leaves_methods =
            has_only_str_keys(dict) && holds_neither_name(direct, dict);
    }
    return direct.checked_dict_leaves_methods;
}

}  // namespace

const DispatchNames& dispatch_names() {
    static const DispatchNames names{interned("generic_visit"), interned("_fields")};
    return names;
}

OwnedRef handler_name(PyTypeObject* node_class) {
    PyObject* current = current_name_object(node_class);
    RecentHandlerName& recent = recent_slot(node_class);
    if (recent.node_class == node_class && recent.class_name == current) {
        return OwnedRef::borrow(recent.handler_name);
    }
    auto& names = handler_names();
    auto entry = names.find(node_class);
    if (entry != names.end() && entry->second.class_name == current) {
        recent = {node_class, current, entry->second.handler_name};
        return OwnedRef::borrow(entry->second.handler_name);
    }
    OwnedRef class_name(class_name_of(node_class));
    if (!class_name) return {};
    if (!PyUnicode_Check(class_name.get())) {
        PyErr_Format(PyExc_TypeError, "a node class's __name__ must be a str, not %.200s",
                     Py_TYPE(class_name.get())->tp_name);
        return {};
    }
    PyObject* built = PyUnicode_FromFormat("visit_%U", class_name.get());
    if (built == nullptr) return {};
    PyUnicode_InternInPlace(&built);
    OwnedRef name(built);
    if (entry == names.end()) {
        Py_INCREF(node_class);
        names.emplace(node_class, HandlerNameEntry{Py_XNewRef(current), Py_NewRef(built)});
    } else {
        Py_XSETREF(entry->second.class_name, Py_XNewRef(current));
        Py_XSETREF(entry->second.handler_name, Py_NewRef(built));
    }
    recent = {node_class, current, built};
    return name;
}

// Follows the interpreter's generic attribute lookup (data descriptors on the class, then the
// instance dict, then other class attributes), stopping short of binding plain methods.
int find_method(PyObject* self, PyObject* name, FoundMethod& found) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        PyObject* attribute = nullptr;
        int result = _PyObject_LookupAttr(self, name, &attribute);
        found = FoundMethod{OwnedRef(attribute), false};
        return result;
    }
    OwnedRef descriptor = OwnedRef::borrow(_PyType_Lookup(type, name));
    descrgetfunc get = nullptr;
    bool method = false;
    if (descriptor) {
        PyTypeObject* kind = Py_TYPE(descriptor.get());
        method = PyType_HasFeature(kind, Py_TPFLAGS_METHOD_DESCRIPTOR);
        if (!method) {
            get = kind->tp_descr_get;
            if (get != nullptr && kind->tp_descr_set != nullptr) {
                return bind_descriptor(get, descriptor.get(), self, found);
            }
        }
    }
    PyObject** dict_slot = _PyObject_GetDictPtr(self);
    if (dict_slot != nullptr && *dict_slot != nullptr) {
        OwnedRef dict = OwnedRef::borrow(*dict_slot);
        PyObject* attribute = PyDict_GetItemWithError(dict.get(), name);  // Borrowed reference
        if (attribute != nullptr) {
            found = FoundMethod{OwnedRef::borrow(attribute), false};
            return 1;
        }
        if (PyErr_Occurred()) return -1;
    }
    if (method) {
        found = FoundMethod{std::move(descriptor), true};
        return 1;
    }
    if (get != nullptr) return bind_descriptor(get, descriptor.get(), self, found);
    if (descriptor) {
        found = FoundMethod{std::move(descriptor), false};
        return 1;
    }
    return 0;
}

PyObject* call_found(const FoundMethod& found, PyObject* self, PyObject* node) {
    if (found.unbound) {
        PyObject* args[] = {self, node};
        return PyObject_Vectorcall(found.callable.get(), args, 2, nullptr);
    }
    // The slot before the argument may be borrowed by the callee (a bound method puts self
    // there), which saves it a copy of the arguments.
    PyObject* args[] = {nullptr, node};
    return PyObject_Vectorcall(found.callable.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

int find_generic_visit(PyObject* self, FoundMethod& generic) {
    int found = find_method(self, dispatch_names().generic_visit, generic);
    if (found == 0) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'generic_visit'",
                     _PyType_Name(Py_TYPE(self)));
    }
    return found > 0 ? 0 : -1;
}

int find_operations(PyObject* self, PyObject* node, FoundMethod& generic, FoundMethod& handler) {
    OwnedRef name = handler_name(Py_TYPE(node));
    if (!name) return -1;
    PyTypeObject* visitor_class = Py_TYPE(self);
    Ways<ClassOperations>& set = class_operations_set(visitor_class, name.get());
    ClassOperations* known = way_keyed(set, visitor_class, name.get());
    if (known != nullptr && is_current(*known, visitor_class, name.get())) {
        remember_direct(*known, self, node);
        return use_class_operations(*known, self, generic, handler);
    }
    // The fallback is looked up first and on every call, as the walk's contract says.
    if (find_generic_visit(self, generic) < 0) return -1;
    if (find_method(self, name.get(), handler) < 0) return -1;
    // The way is chosen after the lookups, which may have run code that dispatched.
    remember_operations(way_to_fill(set, visitor_class, name.get()), self, name.get());
    return 0;
}

PyCFunction native_method_of(const FoundMethod& found, PyObject* self) {
    if (found.resolved) return found.native;
    PyObject* callable = found.callable.get();
    if (!found.unbound || !Py_IS_TYPE(callable, &PyMethodDescr_Type)) return nullptr;
    auto* descriptor = reinterpret_cast<PyMethodDescrObject*>(callable);
    // A descriptor copied onto a class outside its own tree: the call would refuse the receiver,
    // and the work must never see an object of another layout.
    if (!PyObject_TypeCheck(self, descriptor->d_common.d_type)) return nullptr;
    return descriptor->d_method->ml_meth;
}

void register_node_operation(_PyCFunctionFastWithKeywords method, NodeOperation operation) {
    ++operations_registered;
    PyCFunction function = as_c_function(method);
    for (auto& [known, registered] : node_operations()) {
        // A module imported again after a failed import declares its operations again.
        if (known == function) {
            registered = operation;
            return;
        }
    }
    node_operations().emplace_back(function, operation);
}

NodeOperation node_operation_of(const FoundMethod& found, PyObject* self) {
    if (found.resolved) return found.operation;
    PyCFunction method = native_method_of(found, self);
    if (method == nullptr) return nullptr;
    for (const auto& [known, operation] : node_operations()) {
        if (known == method) return operation;
    }
    return nullptr;
}

PyObject* run_found(const FoundMethod& found, PyObject* self, PyObject* node) {
    if (NodeOperation operation = node_operation_of(found, self)) return operation(self, node);
    return call_found(found, self, node);
}

PyTypeObject* create_walker_type(const char* name, const char* doc, PyMethodDef* methods,
                                 _PyCFunctionFastWithKeywords generic, NodeOperation operation) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, reinterpret_cast<void*>(new_compiled_without_arguments)},
        {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    PyType_Spec spec = {name, sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type == nullptr) return nullptr;
    register_compiled_type(type);
    register_node_operation(generic, operation);
    return type;
}

NodeOperation direct_operation(PyObject* self, PyObject* node, PyCFunction base_handler,
                               bool& walks_through) {
    PyTypeObject* visitor_class = Py_TYPE(self);
    PyTypeObject* node_class = Py_TYPE(node);
    DirectDispatch* kept =
        way_keyed(direct_set(visitor_class, node_class), visitor_class, node_class);
    if (kept == nullptr || !is_current(*kept, visitor_class, node_class)) return nullptr;
    DirectDispatch& direct = *kept;
    if (!instance_leaves_methods(direct, self)) return nullptr;
    walks_through = false;
    if (direct.handler == nullptr) return direct.generic_operation;
    if (direct.handler_native != base_handler) return direct.handler_operation;
    walks_through = true;
    return direct.generic_operation;
}

}  // namespace tamberlox::fast
