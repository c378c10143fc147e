// The native walk of DirectiveVisitor.run: the visits that ast.NodeVisitor's dispatch to the
// visitor's methods makes, in the same order and with the same effects, but without a Python
// call per node. The lines that can give a node options are found once, up front, so a node on
// any other line reads no comment at all; a file without option comments costs one scan of its
// lines and the walk.
//
// It applies to a visitor of exactly the class built here whose methods are still the built
// ones; a node whose class reads its attributes in a way of its own goes through self.visit.
#include <pybind11/gil_safe_call_once.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/ast_node_fields.hpp"
#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/dict_entries.hpp"
#include "common/interned.hpp"
#include "common/node_kinds.hpp"
#include "common/pyref.hpp"
#include "common/recursion_guard.hpp"
#include "keldro/analysis/directive_walk.hpp"
#include "keldro/analysis/directives.hpp"

namespace tamberlox::keldro::analysis {

namespace {

using common::OwnedRef;

struct Names {
    PyObject* visit = common::interned_string("visit");
    PyObject* update = common::interned_string("update");
    PyObject* lineno = common::interned_string("lineno");
    PyObject* value = common::interned_string("value");
    PyObject* fields = common::interned_string("_fields");
    PyObject* dunder_class = common::interned_string("__class__");
    PyObject* dunder_name = common::interned_string("__name__");
    PyObject* lines = common::interned_string("lines");
    PyObject* node_directives = common::interned_string("node_directives");
    PyObject* errors = common::interned_string("errors");
    PyObject* active = common::interned_string("active");
    PyObject* group_stack = common::interned_string("group_stack");
};

const Names& names() {
    static const Names* held = new Names();  // Interned names live as long as the interpreter.
    return *held;
}

// --- the visitor class ---------------------------------------------------------------------

constexpr const char* kVisitorMethods[] = {
    "generic_visit", "visit_FunctionDef", "visit_Expr",    "visit_If",
    "visit_node",    "get_directives",    "is_main_guard", "run"};
constexpr const char* kNodeVisitorMethods[] = {"visit", "generic_visit", "visit_Constant"};

struct VisitorClass {
    PyTypeObject* type = nullptr;
    PyObject* node_visitor = nullptr;
    PyObject* ast_base = nullptr;
    std::vector<std::pair<PyObject*, PyObject*>> methods;       // name, object as built
    std::vector<std::pair<PyObject*, PyObject*>> base_methods;  // the same for ast.NodeVisitor
    std::optional<unsigned int> checked_version;
};

// Leaked on purpose: the classes live as long as the interpreter.
VisitorClass& visitor_class() {
    static VisitorClass* held = new VisitorClass();
    return *held;
}

bool starts_with_visit(PyObject* key) {
    return PyUnicode_Check(key) &&
           PyUnicode_Tailmatch(key, py::str("visit").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

bool holds_exactly(PyObject* dict, const std::vector<std::pair<PyObject*, PyObject*>>& methods) {
    for (const auto& [name, built] : methods)
        if (PyDict_GetItemWithError(dict, name) != built) return false;
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!starts_with_visit(key)) continue;
        bool known = false;
        for (const auto& entry : methods) known = known || PyUnicode_Compare(key, entry.first) == 0;
        if (!known) return false;
    }
    return !PyErr_Occurred();
}

std::optional<unsigned int> valid_version(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return std::nullopt;
    return type->tp_version_tag;
}

// The class and ast.NodeVisitor hold the methods as built and no other visit_ method; the
// type's version tag then tells cheaply that neither has changed since.
bool class_is_as_built(PyTypeObject* type) {
    VisitorClass& built = visitor_class();
    if (type != built.type) return false;
    if (built.checked_version && valid_version(type) == built.checked_version) return true;
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || PyTuple_GET_SIZE(mro) != 3 ||
        PyTuple_GET_ITEM(mro, 1) != built.node_visitor)
        return false;
    auto* base = reinterpret_cast<PyTypeObject*>(built.node_visitor);
    if (!holds_exactly(type->tp_dict, built.methods) ||
        !holds_exactly(base->tp_dict, built.base_methods))
        return false;
    _PyType_Lookup(type, names().visit);  // Gives the type a version tag where it has none.
    built.checked_version = valid_version(type);
    return true;
}

// The fields walk_natively reads from the visitor's own dict (borrowed), or null.
struct VisitorFields {
    PyObject* dict = nullptr;
    PyObject* lines = nullptr;
    PyObject* active = nullptr;
    PyObject* group_stack = nullptr;
    PyObject* node_directives = nullptr;
};

// A visitor's own attributes are its fields, none of which shadows a method.
bool instance_is_plain(PyObject* self) {
    PyObject** slot = _PyObject_GetDictPtr(self);
    if (slot == nullptr || *slot == nullptr) return false;
    const Names& n = names();
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(*slot, &position, &key, &value)) {
        if (key != n.lines && key != n.node_directives && key != n.errors && key != n.active &&
            key != n.group_stack)
            return false;
    }
    return true;
}

// --- node classes --------------------------------------------------------------------------

enum class Visit { generic, constant, function_def, expr, if_statement, through_python };

// The key order of the class's shared key table as it was when the class was read. A split
// instance dict holds its values densely, at the positions of its first keys, and a shared table
// only ever grows at its end; so a split dict whose keys are the first ones of this order holds
// exactly these keys, and each attribute the walk reads is found by its position, without a
// lookup. Any other dict is looked up as before.
struct KeyLayout {
    static constexpr int kAbsent = -1;
    std::vector<PyObject*> keys;  // exact str, held by the NodeClass
    int fields = kAbsent;         // the position of `_fields`
    int lineno = kAbsent;
    int value = kAbsent;
    std::vector<int> field_positions;  // the position of each field
};

// How the walk reads a node class: its visit method, its fields and where a missing attribute
// comes from. Valid while the class keeps the version tag it had when read.
struct NodeClass {
    OwnedRef type;
    unsigned int version = 0;
    Visit visit = Visit::through_python;
    OwnedRef fields;                      // the class's _fields, a tuple of str
    std::vector<PyObject*> field_values;  // the class's value for each field, or null
    PyObject* class_lineno = nullptr;     // the class's value for `lineno`, or null
    PyObject* class_value = nullptr;      // the same for `value`
    // isinstance(node, ast.AST) holds for every instance, whatever its __class__ says.
    bool ast_node = false;
    int value_field = -1;  // the index of `value` among the fields, or -1
    KeyLayout layout;
    // Holds the values above: Python code run by a visit may replace them on the class while
    // the visit still reads this entry.
    std::vector<OwnedRef> held;
};

Visit visit_by_name(PyObject* type_name) {
    if (!PyUnicode_Check(type_name)) return Visit::through_python;
    if (PyUnicode_CompareWithASCIIString(type_name, "FunctionDef") == 0) return Visit::function_def;
    if (PyUnicode_CompareWithASCIIString(type_name, "Expr") == 0) return Visit::expr;
    if (PyUnicode_CompareWithASCIIString(type_name, "If") == 0) return Visit::if_statement;
    // NodeVisitor.visit_Constant ends in generic_visit when no visit_Num & co. are defined.
    if (PyUnicode_CompareWithASCIIString(type_name, "Constant") == 0) return Visit::constant;
    return Visit::generic;
}

// The value a class gives an attribute that the instance does not hold; false when the class
// has a descriptor there, whose reading the walk does not follow.
bool plain_class_value(PyTypeObject* type, PyObject* name, PyObject** value) {
    *value = _PyType_Lookup(type, name);
    return *value == nullptr || Py_TYPE(*value)->tp_descr_get == nullptr;
}

int position_in(const std::vector<PyObject*>& keys, PyObject* name) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == name || PyUnicode_Compare(keys[i], name) == 0) return static_cast<int>(i);
    return KeyLayout::kAbsent;
}

// The keys of the class's shared table, when each is an exact str: an equal str is then the one
// key a lookup could find. None otherwise, so that only an empty dict follows the layout.
std::vector<PyObject*> shared_keys(PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return {};
    auto* shared = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
    if (shared == nullptr) return {};
    namespace entries = common::dict_entries::layout;
    const auto* head = reinterpret_cast<const entries::KeysHead*>(shared);
    const entries::Entry* entry = entries::entries_of(head);
    std::vector<PyObject*> keys;
    for (Py_ssize_t i = 0; i < head->nentries; ++i) {
        if (entry[i].key == nullptr || !PyUnicode_CheckExact(entry[i].key)) return {};
        keys.push_back(entry[i].key);
    }
    return keys;
}

KeyLayout read_key_layout(PyTypeObject* type, const NodeClass& read) {
    const Names& n = names();
    KeyLayout layout;
    layout.keys = shared_keys(type);
    layout.fields = position_in(layout.keys, n.fields);
    layout.lineno = position_in(layout.keys, n.lineno);
    layout.value = position_in(layout.keys, n.value);
    PyObject* fields = read.fields.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i)
        layout.field_positions.push_back(position_in(layout.keys, PyTuple_GET_ITEM(fields, i)));
    return layout;
}

NodeClass read_node_class(PyTypeObject* type) {
    const Names& n = names();
    NodeClass read;
    read.type = OwnedRef::borrow(reinterpret_cast<PyObject*>(type));
    read.ast_node =
        Py_IS_TYPE(visitor_class().ast_base, &PyType_Type) &&
        PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(visitor_class().ast_base));
    static PyObject* object_class_attribute = _PyType_Lookup(&PyBaseObject_Type, n.dunder_class);
    if (Py_TYPE(type) != &PyType_Type || type->tp_getattro != PyObject_GenericGetAttr ||
        _PyType_Lookup(type, n.dunder_class) != object_class_attribute ||
        !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(visitor_class().ast_base)))
        return read;
    PyObject* fields = _PyType_Lookup(type, n.fields);
    if (fields == nullptr || !PyTuple_CheckExact(fields)) return read;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* field = PyTuple_GET_ITEM(fields, i);
        PyObject* value = nullptr;
        if (!PyUnicode_CheckExact(field) || !plain_class_value(type, field, &value)) return read;
        read.field_values.push_back(value);
    }
    if (!plain_class_value(type, n.lineno, &read.class_lineno) ||
        !plain_class_value(type, n.value, &read.class_value))
        return read;
    OwnedRef type_name(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), n.dunder_name));
    if (!type_name) throw py::error_already_set();
    for (PyObject* value : read.field_values) {
        if (value != nullptr) read.held.push_back(OwnedRef::borrow(value));
    }
    for (PyObject* value : {read.class_lineno, read.class_value}) {
        if (value != nullptr) read.held.push_back(OwnedRef::borrow(value));
    }
    read.fields = OwnedRef::borrow(fields);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i)
        if (PyTuple_GET_ITEM(fields, i) == n.value) read.value_field = static_cast<int>(i);
    read.visit = visit_by_name(type_name.get());
    read.layout = read_key_layout(type, read);
    for (PyObject* key : read.layout.keys) read.held.push_back(OwnedRef::borrow(key));
    return read;
}

using SharedNodeClass = std::shared_ptr<const NodeClass>;

// Leaked on purpose, with the classes it holds.
std::unordered_map<PyTypeObject*, SharedNodeClass>& node_classes() {
    static auto* held = new std::unordered_map<PyTypeObject*, SharedNodeClass>();
    return *held;
}

// A visit reads its class's entry without holding a count on it, one atomic step less per node:
// an entry replaced while any walk runs, as a class changed by Python code the walk ran is read
// again, is kept here until the outermost walk ends. Leaked on purpose, like the map.
struct RetiredClasses {
    int walks = 0;
    std::vector<SharedNodeClass> entries;
};

RetiredClasses& retired_classes() {
    static auto* held = new RetiredClasses();
    return *held;
}

void replace_entry(SharedNodeClass& slot, const SharedNodeClass& entry) {
    RetiredClasses& retired = retired_classes();
    // Only the last count on an entry would release it.
    if (retired.walks > 0 && slot && slot != entry && slot.use_count() == 1)
        retired.entries.push_back(slot);
    slot = entry;
}

class WalkInProgress {
  public:
    WalkInProgress() { ++retired_classes().walks; }
    ~WalkInProgress() {
        RetiredClasses& retired = retired_classes();
        // The entries go only once no walk can still read them; the interpreter may run while
        // they are released, so they are taken out first.
        if (--retired.walks == 0 && !retired.entries.empty()) {
            std::vector<SharedNodeClass> released = std::move(retired.entries);
            retired.entries.clear();
        }
    }
    WalkInProgress(const WalkInProgress&) = delete;
    WalkInProgress& operator=(const WalkInProgress&) = delete;
};

// A direct-mapped front of the map, so that the common case costs no hashing; its entries are
// checked against the class like the map's. Leaked on purpose, like the map.
constexpr std::size_t kRecentClasses = 128;
// Made as the module loads, so that no read pays for a first-use guard.
SharedNodeClass* const recent_classes = new SharedNodeClass[kRecentClasses];

SharedNodeClass& recent_class_slot(PyTypeObject* type) {
    return recent_classes[(reinterpret_cast<std::uintptr_t>(type) >> 6) % kRecentClasses];
}

bool is_current_class(const SharedNodeClass& entry, PyTypeObject* type) {
    return entry && entry->type.get() == reinterpret_cast<PyObject*>(type) &&
           valid_version(type) == entry->version;
}

// Valid until the outermost walk ends.
const NodeClass& node_class(PyTypeObject* type) {
    SharedNodeClass& recent = recent_class_slot(type);
    if (is_current_class(recent, type)) return *recent;
    auto& known = node_classes();
    auto found = known.find(type);
    if (found != known.end() && valid_version(type) == found->second->version) {
        replace_entry(recent, found->second);
        return *found->second;
    }
    auto read = std::make_shared<NodeClass>(read_node_class(type));
    _PyType_Lookup(type, names().fields);  // Gives the type a version tag where it has none.
    std::optional<unsigned int> version = valid_version(type);
    // A class that cannot hold a version tag is read anew each time, through Python.
    if (!version) read->visit = Visit::through_python;
    read->version = version.value_or(0);
    replace_entry(known[type], read);
    replace_entry(recent_class_slot(type), read);
    return *read;
}

// Values that are never syntax-tree nodes, told apart without isinstance's __class__ lookup.
bool is_plain_value(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return value == Py_None || type == &PyUnicode_Type || type == &PyLong_Type ||
           type == &PyBool_Type || type == &PyFloat_Type || type == &PyBytes_Type ||
           type == &PyComplex_Type || value == Py_Ellipsis;
}

PyObject* instance_dict(PyObject* node) {
    PyObject** slot = _PyObject_GetDictPtr(node);
    return slot == nullptr ? nullptr : *slot;
}

// getattr as the generic lookup gives it for a class without descriptors there: the instance's
// value, else the class's; null when neither has one.
PyObject* plain_attribute(PyObject* dict, PyObject* name, PyObject* class_value) {
    if (dict != nullptr && PyDict_GET_SIZE(dict) != 0) {
        PyObject* own = PyDict_GetItemWithError(dict, name);
        if (own != nullptr) return own;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return class_value;
}

// A node's instance dict as the walk reads it: matched against its class's key layout once,
// and again only after the walk has run code, which may have changed the dict.
struct NodeDict {
    NodeDict(PyObject* node, const KeyLayout& of_class)
        : dict(instance_dict(node)), layout(of_class) {}

    PyObject* dict;  // borrowed
    const KeyLayout& layout;
    PyObject** values = nullptr;  // its split values, while they follow the class's key layout
    Py_ssize_t used = 0;          // how many of them it holds
    std::uint64_t calls_out = 0;  // the walk's count of call-outs when last matched
    bool matched = false;
};

// The split values of `dict`, or null when its keys are not the first ones of `layout`.
PyObject** values_in_layout(PyObject* dict, const KeyLayout& layout) {
    auto* held = reinterpret_cast<PyDictObject*>(dict);
    if (held->ma_values == nullptr || static_cast<std::size_t>(held->ma_used) > layout.keys.size())
        return nullptr;
    namespace entries = common::dict_entries::layout;
    const entries::Entry* entry = entries::entries_of(entries::keys_of(dict));
    for (Py_ssize_t i = 0; i < held->ma_used; ++i)
        if (entry[i].key != layout.keys[static_cast<std::size_t>(i)]) return nullptr;
    return held->ma_values;
}

// --- the walk ------------------------------------------------------------------------------

// A field of a node as the walk last read it, still the node's own while the walk has run no
// code since.
struct ReadValue {
    PyObject* value = nullptr;  // borrowed
    std::uint64_t calls_out = 0;
    bool read = false;
};

class NativeWalk {
  public:
    NativeWalk(py::handle self, py::object lines, py::set active, py::object group_stack,
               py::object node_directives)
        : self_(py::reinterpret_borrow<py::object>(self)),
          lines_(std::move(lines)),
          active_(std::move(active)),
          group_stack_(std::move(group_stack)),
          node_directives_(std::move(node_directives)),
          reading_(lines_reading_options(lines_)) {
        walk_classes();  // imported up front, so that no node's visit runs an import
        static PyObject* deque = common::cached_import<"collections", "deque">().ptr();
        stack_is_deque_ = Py_IS_TYPE(group_stack_.ptr(), reinterpret_cast<PyTypeObject*>(deque));
    }

    void visit(PyObject* node) { visit_as(node, node_class(Py_TYPE(node))); }

  private:
    void visit_as(PyObject* node, const NodeClass& kind) {
        NodeDict dict(node, kind.layout);
        ReadValue value_read;
        if (kind.visit == Visit::through_python ||
            (kind.visit == Visit::constant && value_of(kind, dict, value_read) == nullptr)) {
            call_out();
            OwnedRef done(PyObject_CallMethodOneArg(self_.ptr(), names_.visit, node));
            if (!done) throw py::error_already_set();
            return;
        }
        common::RecursionLevel level(thread_, " while reading reload options");
        switch (kind.visit) {
            case Visit::function_def:
                visit_node(node, kind, dict, value_read, false);
                return;
            case Visit::expr:
                if (may_mark_group(value_of(kind, dict, value_read))) {
                    call_out();
                    follow_group_marker(self_, py::reinterpret_borrow<py::object>(node));
                }
                visit_node(node, kind, dict, value_read, true);
                return;
            case Visit::if_statement:
                visit_if(node, kind, dict, value_read);
                return;
            default:
                visit_node(node, kind, dict, value_read, true);
        }
    }

    // Marks that the walk runs, or may run, code that could change any node or class.
    void call_out() { ++calls_out_; }

    // plain_attribute, by position while the dict follows its class's key layout.
    PyObject* attribute(NodeDict& node, int position, PyObject* name, PyObject* class_value) const {
        if (node.dict == nullptr) return class_value;
        if (!node.matched || node.calls_out != calls_out_) {
            node.values = values_in_layout(node.dict, node.layout);
            node.used = node.values == nullptr ? 0 : PyDict_GET_SIZE(node.dict);
            node.calls_out = calls_out_;
            node.matched = true;
        }
        if (node.values == nullptr) return plain_attribute(node.dict, name, class_value);
        return position != KeyLayout::kAbsent && position < node.used ? node.values[position]
                                                                      : class_value;
    }

    bool is_current(const ReadValue& read) const {
        return read.read && read.calls_out == calls_out_;
    }

    // The node's `value`, read once while no code runs between the reads.
    PyObject* value_of(const NodeClass& kind, NodeDict& dict, ReadValue& read) const {
        if (!is_current(read)) {
            read.value = attribute(dict, kind.layout.value, names_.value, kind.class_value);
            read.read = true;
            read.calls_out = calls_out_;
        }
        return read.value;
    }

    // False when follow_group_marker would return at its first test: the statement's value is
    // of an exact class of the `_ast` module other than Call, so isinstance can only say no.
    static bool may_mark_group(PyObject* value) {
        if (value == nullptr || common::fast_node_shape(value) == nullptr) return true;
        return PyObject_TypeCheck(value,
                                  reinterpret_cast<PyTypeObject*>(walk_classes().call.ptr()));
    }

    void visit_if(PyObject* node, const NodeClass& kind, NodeDict& dict, ReadValue& value_read) {
        call_out();
        py::object held = py::reinterpret_borrow<py::object>(node);
        if (!is_main_guard(held)) {
            visit_node(node, kind, dict, value_read, true);
            return;
        }
        ActiveOptions scope(active_, main_guard_options(held));
        visit_node(node, kind, dict, value_read, true);
    }

    // No option in force, no group open, no line that reads an option: a node visited now
    // records nothing.
    bool quiet() const {
        return reading_.empty() && PySet_GET_SIZE(active_.ptr()) == 0 && stack_is_deque_ &&
               Py_SIZE(group_stack_.ptr()) == 0;
    }

    // No Python code runs to tell an exact deque's length.
    bool groups_open() {
        if (stack_is_deque_) return Py_SIZE(group_stack_.ptr()) > 0;
        call_out();
        Py_ssize_t groups = PyObject_Size(group_stack_.ptr());
        if (groups < 0) throw py::error_already_set();
        return groups > 0;
    }

    void visit_node(PyObject* node, const NodeClass& kind, NodeDict& dict, ReadValue& value_read,
                    bool visit_children) {
        py::object options = own_options(kind, dict);
        if (groups_open()) {
            call_out();
            if (!options) options = py::set();
            py::set all = options;
            for (py::handle group : group_stack_)
                for (py::handle option : group) all.add(option);
        }
        std::optional<ActiveOptions> scope;
        if (options) {
            call_out();
            scope.emplace(active_, options);
        }
        if (PySet_GET_SIZE(active_.ptr()) > 0) record_active(node);
        if (!visit_children) return;
        try {
            visit_children_of(node, kind, dict, value_read);
        } catch (py::error_already_set& error) {
            call_out();
            if (!is_option_error(error)) throw;
            record_error(self_, error.value());
        }
    }

    void record_active(PyObject* node) {
        call_out();
        OwnedRef entry(PyObject_GetItem(node_directives_.ptr(), node));
        if (!entry) throw py::error_already_set();
        OwnedRef done(PyObject_CallMethodOneArg(entry.get(), names_.update, active_.ptr()));
        if (!done) throw py::error_already_set();
    }

    // get_directives and own_options; null for a node that reads no comment.
    py::object own_options(const NodeClass& kind, NodeDict& dict) {
        if (reading_.empty()) return py::object();  // no line of the file reads an option
        PyObject* line = attribute(dict, kind.layout.lineno, names_.lineno, kind.class_lineno);
        if (line == nullptr || !PyLong_Check(line)) return py::object();
        Py_ssize_t number = py::reinterpret_borrow<py::object>(line).cast<Py_ssize_t>();
        if (number <= 0 || static_cast<size_t>(number) > reading_.size() ||
            !reading_[static_cast<size_t>(number - 1)])
            return py::object();
        call_out();
        try {
            return parse_comment(walk_classes().parser, lines_, number);
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_IndexError)) return py::set();
            if (!is_option_error(error)) throw;
            record_error(self_, error.value());
            return py::set();
        }
    }

    // ast.NodeVisitor.generic_visit.
    void visit_children_of(PyObject* node, const NodeClass& kind, NodeDict& dict,
                           const ReadValue& value) {
        PyObject* own_fields = attribute(dict, kind.layout.fields, names_.fields, nullptr);
        if (own_fields != nullptr) {
            visit_fields_read_generically(node, own_fields);
            return;
        }
        PyObject* fields = kind.fields.get();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
            const auto at = static_cast<size_t>(i);
            PyObject* field = i == kind.value_field && is_current(value)
                                  ? value.value
                                  : attribute(dict, kind.layout.field_positions[at],
                                              PyTuple_GET_ITEM(fields, i), kind.field_values[at]);
            if (field != nullptr) visit_value(OwnedRef::borrow(field));
        }
    }

    void visit_fields_read_generically(PyObject* node, PyObject* fields) {
        call_out();
        py::object held = py::reinterpret_borrow<py::object>(fields);
        for (py::handle field : held) {
            PyObject* value = nullptr;
            if (_PyObject_LookupAttr(node, field.ptr(), &value) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
            }
            if (value != nullptr) visit_value(OwnedRef(value));
        }
    }

    void visit_value(const OwnedRef& value) {
        if (PyList_CheckExact(value.get())) {
            // Read the length anew each step, as iterating a list does.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.get()); ++i)
                visit_if_node(OwnedRef::borrow(PyList_GET_ITEM(value.get(), i)));
        } else if (PyList_Check(value.get())) {
            call_out();
            py::object held = py::reinterpret_borrow<py::object>(value.get());
            for (py::handle item : held) visit_if_node(OwnedRef::borrow(item.ptr()));
        } else {
            visit_if_node(value);
        }
    }

    void visit_if_node(const OwnedRef& value) {
        if (is_plain_value(value.get())) return;
        // While no option is in force and no line reads one, only a statement can bring one
        // (a group marker, a main guard), and a parsed node that holds no statement has none.
        if (quiet() && common::holds_no_statement(value.get())) return;
        PyTypeObject* type = Py_TYPE(value.get());
        const SharedNodeClass& recent = recent_class_slot(type);
        if (is_current_class(recent, type) && recent->ast_node) {
            visit_as(value.get(), *recent);
            return;
        }
        call_out();  // isinstance may read a __class__ of the value's own
        int is_node = PyObject_IsInstance(value.get(), visitor_class().ast_base);
        if (is_node < 0) throw py::error_already_set();
        if (is_node) visit(value.get());
    }

    py::object self_;
    py::object lines_;
    py::set active_;
    py::object group_stack_;
    py::object node_directives_;
    std::vector<bool> reading_;
    const Names& names_ = names();
    bool stack_is_deque_ = false;
    std::uint64_t calls_out_ = 0;
    PyThreadState* thread_ = PyThreadState_Get();  // the walk holds the GIL on its own thread
};

PyObject* field_of(PyObject* self, PyObject* name) {
    PyObject* dict = instance_dict(self);
    return dict == nullptr ? nullptr : PyDict_GetItemWithError(dict, name);
}

bool lines_are_texts(PyObject* lines) {
    if (!PyList_CheckExact(lines)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(lines, i))) return false;
    return true;
}

}  // namespace

void remember_visitor_class(py::handle visitor) {
    VisitorClass& built = visitor_class();
    built.type = reinterpret_cast<PyTypeObject*>(visitor.inc_ref().ptr());
    py::module_ ast = py::module_::import("ast");
    built.node_visitor = py::object(ast.attr("NodeVisitor")).release().ptr();
    built.ast_base = py::object(ast.attr("AST")).release().ptr();
    auto remember = [](PyObject* dict, auto& into, const auto& method_names) {
        for (const char* name : method_names) {
            PyObject* key = common::interned_string(name);
            PyObject* value = PyDict_GetItemString(dict, name);
            into.emplace_back(key, value == nullptr ? nullptr : Py_NewRef(value));
        }
    };
    remember(built.type->tp_dict, built.methods, kVisitorMethods);
    remember(reinterpret_cast<PyTypeObject*>(built.node_visitor)->tp_dict, built.base_methods,
             kNodeVisitorMethods);
}

bool groups_left_open(py::handle self) {
    if (!class_is_as_built(Py_TYPE(self.ptr())) || !instance_is_plain(self.ptr())) return true;
    PyObject* group_stack = field_of(self.ptr(), names().group_stack);
    if (group_stack == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    static PyObject* deque = common::cached_import<"collections", "deque">().ptr();
    return !Py_IS_TYPE(group_stack, reinterpret_cast<PyTypeObject*>(deque)) ||
           Py_SIZE(group_stack) != 0;
}

namespace {

// True with the fields read when the visitor's own attributes are its fields only. A split
// dict's keys are exact str, so its lookups run no code and the count of fields found tells
// that it holds no other key; any other dict is first scanned key by key.
bool read_plain_fields(PyObject* self, VisitorFields& fields) {
    PyObject* dict = instance_dict(self);
    if (dict == nullptr) return false;
    bool split = reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
    if (!split && !instance_is_plain(self)) return false;
    const Names& n = names();
    fields.dict = dict;
    fields.lines = PyDict_GetItemWithError(dict, n.lines);
    fields.active = PyDict_GetItemWithError(dict, n.active);
    fields.group_stack = PyDict_GetItemWithError(dict, n.group_stack);
    fields.node_directives = PyDict_GetItemWithError(dict, n.node_directives);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!split) return true;
    Py_ssize_t found = PyDict_GetItemWithError(dict, n.errors) != nullptr;
    for (PyObject* field :
         {fields.lines, fields.active, fields.group_stack, fields.node_directives})
        found += field != nullptr;
    return found == PyDict_GET_SIZE(dict);
}

// groups_left_open's answer from the fields the walk started with, while neither the class nor
// the visitor's dict has changed since; the full test otherwise.
bool groups_left_open_after(py::handle self, const VisitorFields& fields,
                            std::uint64_t dict_version) {
    const std::optional<unsigned int>& checked = visitor_class().checked_version;
    if (!checked || valid_version(Py_TYPE(self.ptr())) != checked ||
        instance_dict(self.ptr()) != fields.dict ||
        common::dict_version(fields.dict) != dict_version)
        return groups_left_open(self);
    static PyObject* deque = common::cached_import<"collections", "deque">().ptr();
    return !Py_IS_TYPE(fields.group_stack, reinterpret_cast<PyTypeObject*>(deque)) ||
           Py_SIZE(fields.group_stack) != 0;
}

}  // namespace

std::optional<bool> walk_natively(py::handle self, py::handle tree) {
    VisitorFields fields;
    if (!class_is_as_built(Py_TYPE(self.ptr())) || !read_plain_fields(self.ptr(), fields))
        return std::nullopt;
    if (fields.lines == nullptr || fields.active == nullptr || fields.group_stack == nullptr ||
        fields.node_directives == nullptr || !PySet_CheckExact(fields.active) ||
        !lines_are_texts(fields.lines))
        return std::nullopt;
    // Held, with its version, so that the answer after the walk can tell the dict unchanged.
    OwnedRef dict = OwnedRef::borrow(fields.dict);
    std::uint64_t dict_version = common::dict_version(fields.dict);
    {
        NativeWalk walk(self, py::reinterpret_borrow<py::object>(fields.lines),
                        py::reinterpret_borrow<py::set>(fields.active),
                        py::reinterpret_borrow<py::object>(fields.group_stack),
                        py::reinterpret_borrow<py::object>(fields.node_directives));
        WalkInProgress in_progress;
        walk.visit(tree.ptr());
    }
    return groups_left_open_after(self, fields, dict_version);
}

}  // namespace tamberlox::keldro::analysis
