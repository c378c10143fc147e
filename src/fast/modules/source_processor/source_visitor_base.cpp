// SourceVisitorBase: what the visitors that fill one file's module model share: the model, the
// source registry, the reload options per node, the stack of open containers, and the factory
// that makes a member with its block and options.
#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/modules/source_processor/source_processor.hpp"
#include "fast/native_types/call_args.hpp"
#include "fast/native_types/native_types.hpp"
#include "fast/native_types/object_fields.hpp"

namespace tamberlox::fast::source_processor {

using common::interned;
using common::OwnedRef;

namespace {

constexpr const char* kVisitorsModule = "tamberlox.fast.ast_tools.visitors";

// --- Process-wide objects, held for the life of the process -----------------------------------

PyTypeObject* deque_class() {
    try {
        return reinterpret_cast<PyTypeObject*>(
            common::cached_import<"collections", "deque">().ptr());
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

// Filled by bind_source_visitors before it makes any class. check_info and source_processor_module
// read it without testing for it, so neither may run before that.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> processor_module;

// The registry class is looked up in the module at each check: it joins the module after the
// visitors do.
int check_info(PyObject* value) {
    PyObject* namespace_dict = PyModule_GetDict(processor_module.get_stored().ptr());
    PyObject* registry =  // Borrowed reference
        PyDict_GetItemWithError(namespace_dict, interned<"SourceRegistry">().ptr());
    // A missing name gives null without an error, and then any value passes; only a failed lookup
    // counts as an error.
    if (registry == nullptr) return PyErr_Occurred() ? -1 : 0;
    // The match is on the exact class: an instance of a subclass of the registry is refused.
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == registry) return 0;
    raise_expected_type("info", "a SourceRegistry", value);
    return -1;
}

// Only the outer dict is checked here. The value stored for a node is checked in member_block,
// when that node gets its member.
int check_directives(PyObject* value) {
    if (PyDict_Check(value)) return 0;
    raise_expected_type("node_directives", "a dict", value);
    return -1;
}

int check_stack(PyObject* value) {
    PyTypeObject* deque = deque_class();
    if (deque == nullptr) return -1;
    // Subclasses of deque pass as well, which is why push_scope and pop_scope call append and pop
    // by name.
    if (PyObject_TypeCheck(value, deque)) return 0;
    raise_expected_type("scope_stack", "a collections.deque", value);
    return -1;
}

// --- Fields -------------------------------------------------------------------------------------

using VisitorField = ObjectField;

// Fields of a visitor stay for its life: none can be deleted.
constexpr std::array<VisitorField, 4> kFields = {{
    {"root", offsetof(SourceVisitorObject, root), nullptr, false},
    {"info", offsetof(SourceVisitorObject, info), check_info, false},
    {"node_directives", offsetof(SourceVisitorObject, node_directives), check_directives, false},
    {"scope_stack", offsetof(SourceVisitorObject, scope_stack), check_stack, false},
}};

// Borrowed; null with AttributeError set when the stack was never set.
PyObject* stack_of(PyObject* self) {
    // The index is the position in kFields. The reference belongs to the visitor, so it lasts only
    // until the scope_stack attribute is set again.
    return object_field_value(self, kFields[3]);
}

PyObject* root_of(PyObject* self) {
    return object_field_value(self, kFields[0]);
}

// --- Construction and the slots of the class ---------------------------------------------------

PyObject* visitor_new(PyTypeObject* type, PyObject*, PyObject*) {
    common::assert_gil_held();
    return allocate_compiled(type);
}

// The order of kFields matters here: its first three entries line up with the three arguments, and
// the fourth is the stack, which the caller cannot pass. Running __init__ again replaces the stack
// with a new one that holds only the root.
int visitor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    common::assert_gil_held();
    static const char* keywords[] = {"root", "info", "node_directives", nullptr};
    PyObject* values[3] = {nullptr, nullptr, nullptr};
    // The parsed values are borrowed from args and kwargs. They stay valid through the loop below,
    // where each goes through the setter that the Python attributes use too.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__init__", const_cast<char**>(keywords),
                                     &values[0], &values[1], &values[2])) {
        return -1;
    }
    PyTypeObject* deque = deque_class();
    if (deque == nullptr) return -1;
    OwnedRef stack(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(deque)));
    if (!stack) return -1;
    for (std::size_t i = 0; i < 3; ++i) {
        if (set_object_field(self, values[i], const_cast<VisitorField*>(&kFields[i])) < 0)
            return -1;
    }
    if (set_object_field(self, stack.get(), const_cast<VisitorField*>(&kFields[3])) < 0) return -1;
    // The root goes in as the bottom entry, so current_scope has an answer before any container is
    // opened. This must follow the line that sets the stack, because push_scope finds the stack
    // through the field.
    return push_scope(self, values[0]);
}

int visitor_traverse(PyObject* self, visitproc visit, void* arg) {
    common::assert_gil_held();
    // An instance of a heap type owns a reference to its type, so the collector has to be told
    // about it along with the fields.
    Py_VISIT(Py_TYPE(self));
    for (const VisitorField& field : kFields) Py_VISIT(object_field_slot(self, field));
    return 0;
}

int visitor_clear(PyObject* self) {
    common::assert_gil_held();
    // The slot is used as an lvalue: Py_CLEAR sets it to null before it drops the reference, so
    // code run by that release finds the field unset and not a dying object.
    for (const VisitorField& field : kFields) Py_CLEAR(object_field_slot(self, field));
    return 0;
}

void visitor_dealloc(PyObject* self) {
    common::assert_gil_held();
    // Untracking comes first, so that a collection started while the fields are released does not
    // traverse a half-cleared object.
    PyObject_GC_UnTrack(self);
    visitor_clear(self);
    free_instance(self);
}

// The fields in order, read as attributes; null with an error set.
PyObject* field_tuple(PyObject* self) {
    OwnedRef values(PyTuple_New(static_cast<Py_ssize_t>(kFields.size())));
    if (!values) return nullptr;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        // Going through the attributes means that a field that was never set raises
        // AttributeError, and that a subclass which overrides one is respected.
        PyObject* value = PyObject_GetAttrString(self, kFields[i].name);
        if (value == nullptr) return nullptr;
        // The tuple takes over the reference to the value. If a later field fails, releasing the
        // partly filled tuple also releases the values already in it.
        PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), value);
    }
    return values.release();
}

// As a data class compares: the very same class, fields equal in order.
PyObject* visitor_compare(PyObject* self, PyObject* other, int op) {
    common::assert_gil_held();
    // Ordering operators and objects of another class get NotImplemented, so Python tries the
    // other operand and then falls back to its default. A visitor and an instance of its subclass
    // therefore do not compare equal through this method.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    OwnedRef mine(field_tuple(self));
    if (!mine) return nullptr;
    OwnedRef theirs(field_tuple(other));
    if (!theirs) return nullptr;
    // The result is 1, 0 or -1 for an error. The stacks take part: two visitors with equal root,
    // info and options still differ if one has a container open that the other has not.
    int equal = PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ);
    if (equal < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* visitor_repr(PyObject* self) {
    common::assert_gil_held();
    // A positive result means that this visitor's repr is already running further up, as when one
    // of its fields leads back to it. The inner call then answers with "..." and does not recurse
    // without end.
    int entered = Py_ReprEnter(self);
    if (entered != 0) return entered > 0 ? PyUnicode_FromString("...") : nullptr;
    OwnedRef text(PyUnicode_FromFormat("%s(", common::type_short_name(Py_TYPE(self))));
    // The text is rebuilt at each step: "Name(" becomes "Name(root=...", then "Name(root=...,
    // info=...", and the closing bracket comes last. A null text means that an error is set and
    // ends the loop.
    for (std::size_t i = 0; text && i < kFields.size(); ++i) {
        OwnedRef value(PyObject_GetAttrString(self, kFields[i].name));
        if (!value) {
            // The loop is left with break and not with return, because Py_ReprLeave below has to
            // run for each successful Py_ReprEnter. Otherwise later calls would take the visitor
            // for one still being printed.
            text = OwnedRef();
            break;
        }
        text = OwnedRef(PyUnicode_FromFormat("%U%s%s=%R", text.get(), i == 0 ? "" : ", ",
                                             kFields[i].name, value.get()));
    }
    if (text) text = OwnedRef(PyUnicode_FromFormat("%U)", text.get()));
    Py_ReprLeave(self);
    return text.release();
}

// --- enter_scope: the context manager ----------------------------------------------------------

struct ScopeEntryObject {
    PyObject_HEAD PyObject* visitor;
    PyObject* member;
};

PyTypeObject* scope_entry_type = nullptr;  // a strong reference, held for the process

ScopeEntryObject* as_entry(PyObject* self) {
    return reinterpret_cast<ScopeEntryObject*>(self);
}

int entry_traverse(PyObject* self, visitproc visit, void* arg) {
    common::assert_gil_held();
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_entry(self)->visitor);
    Py_VISIT(as_entry(self)->member);
    return 0;
}

int entry_clear(PyObject* self) {
    common::assert_gil_held();
    Py_CLEAR(as_entry(self)->visitor);
    Py_CLEAR(as_entry(self)->member);
    return 0;
}

void entry_dealloc(PyObject* self) {
    common::assert_gil_held();
    PyObject_GC_UnTrack(self);
    entry_clear(self);
    // The type is read before the memory is freed, and its reference is dropped after, since
    // freeing still needs the type.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* entry_enter(PyObject* self, PyObject*) {
    common::assert_gil_held();
    // The container is opened here and not when enter_scope is called: an entry that is made but
    // never entered leaves the stack alone. The method returns None, so an "as" clause gets no
    // container.
    if (push_scope(as_entry(self)->visitor, as_entry(self)->member) < 0) return nullptr;
    Py_RETURN_NONE;
}

// A block that raised leaves its container open: the visitor is not used after a failure.
PyObject* entry_exit(PyObject* self, PyObject* args) {
    common::assert_gil_held();
    PyObject* error_type = Py_None;
    PyObject* error = Py_None;
    PyObject* traceback = Py_None;
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &error_type, &error, &traceback)) {
        return nullptr;
    }
    // On a normal exit all three arguments are None. The pop takes whatever is innermost and does
    // not compare it with the entry's member, so the blocks have to nest and pushes inside a block
    // have to be balanced by its end.
    if (error_type == Py_None && pop_scope(as_entry(self)->visitor) < 0) return nullptr;
    // False tells Python not to swallow an exception raised in the block.
    Py_RETURN_FALSE;
}

PyMethodDef entry_methods[] = {
    {"__enter__", entry_enter, METH_NOARGS, "Opens the container: it becomes the current scope."},
    {"__exit__", entry_exit, METH_VARARGS, "Closes the container again, unless the block raised."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* create_scope_entry_type() {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("The open scope of one container, for a with block.")},
        {Py_tp_traverse, reinterpret_cast<void*>(entry_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(entry_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
        {Py_tp_methods, entry_methods},
        {0, nullptr},
    };
    // Python code cannot instantiate the class: an entry made without enter_scope would have no
    // visitor or member, and entry_enter uses both without a check.
    PyType_Spec spec = {
        "tamberlox.fast.modules.source_processor.ScopeEntry",
        static_cast<int>(sizeof(ScopeEntryObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

PyObject* enter_scope(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    common::assert_gil_held();
    PyObject* member = single_argument("enter_scope", "member", args, nargsf, kwnames);
    if (member == nullptr) return nullptr;
    // This allocation leaves the two fields uninitialised. Both are filled before the entry is
    // tracked, since the collector may traverse it from then on.
    ScopeEntryObject* entry = PyObject_GC_New(ScopeEntryObject, scope_entry_type);
    if (entry == nullptr) return nullptr;
    entry->visitor = Py_NewRef(self);
    entry->member = Py_NewRef(member);
    PyObject_GC_Track(entry);
    return reinterpret_cast<PyObject*>(entry);
}

// --- create_member from Python -----------------------------------------------------------------

// create_member(member_kind, node, parent=None, **kwargs)
PyObject* create_member_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    // Sorts the call's arguments into the three named ones and a dict of the rest. For
    // create_member(K, n, name="f") there are two positional arguments, so given becomes {K, n,
    // null}, args[2] is "f", and the dict becomes {"name": "f"}. The parent stays null, which
    // create_member reads as the current scope.
    common::assert_gil_held();
    static const char* const names[] = {"member_kind", "node", "parent"};
    Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    if (positional > 3) {
        PyErr_Format(PyExc_TypeError,
                     "create_member() takes from 2 to 3 positional arguments but %zd were given",
                     positional);
        return nullptr;
    }
    PyObject* given[3] = {nullptr, nullptr, nullptr};
    for (Py_ssize_t i = 0; i < positional; ++i) given[i] = args[i];
    OwnedRef further;
    Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        // In a vectorcall the keyword values follow the positional ones, in the order of kwnames.
        PyObject* value = args[positional + i];
        bool named = false;
        for (std::size_t j = 0; j < 3 && !named; ++j) {
            if (PyUnicode_CompareWithASCIIString(name, names[j]) != 0) continue;
            // Catches an argument passed both ways, as in create_member(K, n, node=m), where slot
            // 1 is already filled.
            if (given[j] != nullptr) {
                PyErr_Format(PyExc_TypeError,
                             "create_member() got multiple values for argument '%s'", names[j]);
                return nullptr;
            }
            given[j] = value;
            named = true;
        }
        if (named) continue;
        // The dict is made only for the first keyword that is not one of the three. Without one, a
        // null goes to create_member and stands for no further keywords.
        if (!further) further = OwnedRef(PyDict_New());
        if (!further || PyDict_SetItem(further.get(), name, value) < 0) return nullptr;
    }
    // Only member_kind and node are required; a missing parent is allowed.
    for (std::size_t j = 0; j < 2; ++j) {
        if (given[j] == nullptr) {
            PyErr_Format(PyExc_TypeError, "create_member() missing required argument '%s'",
                         names[j]);
            return nullptr;
        }
    }
    return create_member(self, given[0], given[1], given[2], further.get());
}

PyObject* current_scope_getter(PyObject* self, void*) {
    common::assert_gil_held();
    return current_scope(self);
}

PyObject* reduce_visitor(PyObject* self, PyObject*) {
    common::assert_gil_held();
    return common::at_python_boundary([self] {
        // scope_stack is listed although the constructor does not take it, so the open containers
        // belong to the pickled state.
        return reduce_to_fields(self, {"root", "info", "node_directives", "scope_stack"});
    });
}

PyObject* restore_visitor(PyObject* self, PyObject* state) {
    common::assert_gil_held();
    return common::at_python_boundary([self, state] {
        restore_fields(self, state);
        return py::none();
    });
}

// The last column hands each shared getter and setter its entry of kFields, which says where the
// field lies and how it is checked. Python keeps pointers into this table and into the method
// tables, so they must outlive the classes. current_scope has no setter and is read-only.
PyGetSetDef visitor_getset[] = {
    {"root", get_object_field, set_object_field, "The module model being filled.",
     const_cast<VisitorField*>(&kFields[0])},
    {"info", get_object_field, set_object_field, "The source registry.",
     const_cast<VisitorField*>(&kFields[1])},
    {"node_directives", get_object_field, set_object_field,
     "The reload options found per syntax-tree node (a dict of sets).",
     const_cast<VisitorField*>(&kFields[2])},
    {"scope_stack", get_object_field, set_object_field,
     "The open containers, innermost last (a collections.deque).",
     const_cast<VisitorField*>(&kFields[3])},
    {"current_scope", current_scope_getter, nullptr,
     "The innermost open container: the model when none is open.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The part of each doc string before the "--" line is the signature that Python shows as
// __text_signature__, so it has to keep this exact form.
PyMethodDef base_methods[] = {
    {"enter_scope", as_c_function(enter_scope), kFastCall,
     "enter_scope($self, /, member)\n--\n\n"
     "A context manager that opens the container for the block."},
    {"create_member", as_c_function(create_member_method), kFastCall,
     "create_member($self, /, member_kind, node, parent=None, **kwargs)\n--\n\n"
     "A new member of the kind for the node, with its block and reload options; not added."},
    {"__reduce__", reduce_visitor, METH_NOARGS, "Pickles the fields that are set."},
    {"__setstate__", restore_visitor, METH_O, "Restores the pickled fields."},
    {nullptr, nullptr, 0, nullptr},
};

template <typename Slot>
void* slot(Slot function) {
    return reinterpret_cast<void*>(function);
}

void declare_visitor_dataclass(PyTypeObject* type) {
    // scope_stack alone carries false, in step with visitor_init, which takes the other three and
    // makes the stack itself.
    declare_dataclass(type, {{"root", "object", true},
                             {"info", "object", true},
                             {"node_directives", "dict", true},
                             {"scope_stack", "object", false}});
    py::handle cls(reinterpret_cast<PyObject*>(type));
    // The stack is declared as "object" above and then given the real deque class in both places
    // that record its type. This can only happen once declare_dataclass has made the two dicts.
    py::object deque = py::module_::import("collections").attr("deque");
    cls.attr("__annotations__")["scope_stack"] = deque;
    cls.attr("__dataclass_fields__")["scope_stack"].attr("type") = deque;
}

// Takes over the new reference and turns a null into a C++ exception that carries the pending
// Python error, which is how bind_source_visitors reports failure.
py::object take(PyTypeObject* type) {
    if (type == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(type));
}

// A keyword argument of a call.
struct Keyword {
    PyObject* name;  // a str
    PyObject* value;
};

// callable(*positional, **keywords) in one vectorcall: a new reference, or null with an error set.
PyObject* call_with_keywords(PyObject* callable, std::span<PyObject* const> positional,
                             std::span<const Keyword> keywords) {
    // The array holds the positional values first and then one value per keyword, in the order of
    // the names tuple. With no positional arguments and the keywords source_block, parent and name
    // it holds three values, and the count passed to the call is 0, since that counts positional
    // ones only.
    std::vector<PyObject*> arguments(positional.begin(), positional.end());
    OwnedRef names;
    if (!keywords.empty()) {
        names = OwnedRef(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        if (!names) return nullptr;
        for (std::size_t i = 0; i < keywords.size(); ++i) {
            // PyTuple_SET_ITEM takes over a reference, so the borrowed name gets one of its own;
            // the values stay borrowed for the call.
            PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), Py_NewRef(keywords[i].name));
            arguments.push_back(keywords[i].value);
        }
    }
    return PyObject_Vectorcall(callable, arguments.data(), positional.size(), names.get());
}

// A tuple of the interned keyword names, made once and held for the process (null with an error
// set when it cannot be made).
template <common::Literal... Names>
PyObject* keyword_names() {
    // Each distinct list of names is its own instantiation with its own static, so a call site
    // gets the same tuple each time. The result is borrowed and must not be released.
    static PyObject* const names = [] {
        try {
            return PyTuple_Pack(sizeof...(Names), interned<Names>().ptr()...);
        } catch (py::error_already_set& error) {
            error.restore();
            return static_cast<PyObject*>(nullptr);
        }
    }();
    return names;
}

// The member's constructor keywords: source_block, parent, then the further keywords, where a
// further parent replaces the first. 0, or -1 with an error set.
int member_keywords(PyObject* block, PyObject* owner, PyObject* keywords,
                    std::vector<Keyword>& arguments) {
    PyObject* source_block_name = interned<"source_block">().ptr();
    // Given {"parent": p, "name": "f"}, the list starts as source_block and parent=owner; then p
    // replaces the owner in place, and name is appended as a third entry. No name appears twice,
    // which a vectorcall requires.
    arguments = {{source_block_name, block}, {interned<"parent">().ptr(), owner}};
    if (keywords == nullptr) return 0;
    if (!PyDict_Check(keywords)) {
        PyErr_SetString(PyExc_TypeError, "create_member() needs its keywords in a dict");
        return -1;
    }
    // The result is 1 if present, 0 if absent and -1 on error. The block is always the one made
    // for the node, so a caller may not supply another; -1 already has its error set.
    int given = PyDict_Contains(keywords, source_block_name);
    if (given != 0) {
        if (given > 0) {
            PyErr_SetString(PyExc_TypeError,
                            "create_member() got multiple values for argument 'source_block'");
        }
        return -1;
    }
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // The names and values are borrowed from the dict, so the dict must stay alive and unchanged
    // until the member's constructor has been called.
    while (PyDict_Next(keywords, &position, &name, &value)) {
        if (!PyUnicode_Check(name)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return -1;
        }
        bool replaced = false;
        for (Keyword& argument : arguments) {
            // Interned names usually match by pointer, which saves the comparison of characters.
            if (argument.name == name || PyUnicode_Compare(argument.name, name) == 0) {
                argument.value = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) arguments.push_back({name, value});
    }
    return 0;
}

}  // namespace

PyTypeObject* create_source_visitor_type(PyTypeObject* base, const char* qualified_name,
                                         const char* doc, PyMethodDef* methods) {
    // A class derived from a visitor class finds the fields on its base.
    bool has_fields = base->tp_init == visitor_init;
    // The getset entry has to stay last before the terminator. When the base already has the
    // fields, its slot number becomes 0, which ends the list at that point, so anything placed
    // after it would be ignored for derived classes.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, slot(visitor_new)},
        {Py_tp_init, slot(visitor_init)},
        {Py_tp_traverse, slot(visitor_traverse)},
        {Py_tp_clear, slot(visitor_clear)},
        {Py_tp_dealloc, slot(visitor_dealloc)},
        {Py_tp_repr, slot(visitor_repr)},
        {Py_tp_richcompare, slot(visitor_compare)},
        {Py_tp_hash, slot(PyObject_HashNotImplemented)},
        {Py_tp_methods, methods},
        {has_fields ? 0 : Py_tp_getset, has_fields ? nullptr : visitor_getset},
        {0, nullptr},
    };
    // Derived classes have the same instance size as the base, so the offsets in kFields hold for
    // all of them. The base type flag lets further classes derive from each one.
    PyType_Spec spec = {
        qualified_name,
        static_cast<int>(sizeof(SourceVisitorObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    OwnedRef bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base)));
    if (!bases) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
    if (type == nullptr) return nullptr;
    register_compiled_type(type);
    return type;
}

PyObject* current_scope(PyObject* visitor) {
    PyObject* stack = stack_of(visitor);  // Borrowed reference
    // Returns a new reference, unlike stack_of. Index -1 is the innermost container; an empty
    // stack raises IndexError, and a stack that was never set raises AttributeError.
    return stack != nullptr ? PySequence_GetItem(stack, -1) : nullptr;
}

int push_scope(PyObject* visitor, PyObject* container) {
    PyObject* stack = stack_of(visitor);  // Borrowed reference
    if (stack == nullptr) return -1;
    // The object whose method is called is the first element and is counted, hence 2 for one
    // argument. The offset flag allows the callee to change that first element for a while, which
    // is fine for a local array.
    PyObject* call[] = {stack, container};
    OwnedRef done(PyObject_VectorcallMethod(interned<"append">().ptr(), call,
                                            2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return done ? 0 : -1;
}

int pop_scope(PyObject* visitor) {
    PyObject* stack = stack_of(visitor);  // Borrowed reference
    if (stack == nullptr) return -1;
    PyObject* call[] = {stack};
    // Removes the innermost container and drops it. An empty stack raises IndexError and gives -1.
    // One pop too many takes away the root that visitor_init put in, after which current_scope
    // fails.
    OwnedRef done(PyObject_VectorcallMethod(interned<"pop">().ptr(), call,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return done ? 0 : -1;
}

namespace {

// The member's block for the node, its directives extended by the node's reload options: a new
// reference, or null with an error set.
PyObject* member_block(PyObject* visitor, PyObject* kind, PyObject* node) {
    PyObject* lines_name = interned<"lines">().ptr();
    // The lines come from the root's own block and not from the enclosing container, so each block
    // made here is handed the same list for the whole file.
    PyObject* root = root_of(visitor);  // Borrowed reference
    if (root == nullptr) return nullptr;
    OwnedRef root_block(PyObject_GetAttr(root, interned<"block">().ptr()));
    if (!root_block) return nullptr;
    OwnedRef lines(PyObject_GetAttr(root_block.get(), lines_name));
    if (!lines) return nullptr;
    if (!PyList_Check(lines.get()))
        return raise_expected_type("the file's lines", "a list", lines.get());

    OwnedRef block_kind(PyObject_GetAttr(kind, interned<"block_type">().ptr()));
    if (!block_kind) return nullptr;
    PyObject* lines_keyword = keyword_names<"lines">();
    if (lines_keyword == nullptr) return nullptr;
    PyObject* block_arguments[] = {node, lines.get()};
    // Amounts to block_type(node, lines=lines): one positional argument, and the second array
    // element is the value of the single keyword.
    OwnedRef block(PyObject_Vectorcall(block_kind.get(), block_arguments, 1, lines_keyword));
    if (!block) return nullptr;

    OwnedRef directives(PyObject_GetAttr(block.get(), interned<"directives">().ptr()));
    if (!directives) return nullptr;
    if (!PyAnySet_Check(directives.get())) {
        return raise_expected_type("a block's directives", "a set", directives.get());
    }
    PyObject* node_directives = object_field_value(visitor, kFields[2]);  // Borrowed reference
    if (node_directives == nullptr) return nullptr;
    // The lookup goes by the node's hash and equality. Null without an error means that the node
    // has no reload options, and the block keeps the directives it was made with.
    PyObject* options = PyDict_GetItemWithError(node_directives, node);  // Borrowed reference
    if (options == nullptr && PyErr_Occurred()) return nullptr;
    if (options != nullptr) {
        if (!PyAnySet_Check(options))
            return raise_expected_type("reload options", "a set", options);
        // Adding an option can run Python code for its hash or comparison, and that code could
        // change the dict. The extra reference keeps the set alive while it is iterated.
        OwnedRef held = OwnedRef::borrow(options);
        OwnedRef iterator(PyObject_GetIter(held.get()));
        if (!iterator) return nullptr;
        while (PyObject* option = PyIter_Next(iterator.get())) {
            OwnedRef owned(option);
            // Adds to the block's set in place: directives {a} with options {a, b} end as {a, b}.
            if (PySet_Add(directives.get(), option) < 0) return nullptr;
        }
        // PyIter_Next gives null both at the end and on an error, so the two are told apart here.
        if (PyErr_Occurred()) return nullptr;
    }
    return block.release();
}

}  // namespace

PyObject* create_member(PyObject* visitor, PyObject* kind, PyObject* node, PyObject* parent,
                        PyObject* keywords) {
    // A null or None parent means the innermost open container. current_scope returns a new
    // reference and the given parent is only borrowed, so the second case takes a reference of its
    // own and both are released alike.
    OwnedRef owner = (parent == nullptr || parent == Py_None) ? OwnedRef(current_scope(visitor))
                                                              : OwnedRef::borrow(parent);
    if (!owner) return nullptr;
    OwnedRef block(member_block(visitor, kind, node));
    if (!block) return nullptr;
    std::vector<Keyword> arguments;
    if (member_keywords(block.get(), owner.get(), keywords, arguments) < 0) return nullptr;
    // Everything is passed by keyword, so the kind must accept source_block and parent by name.
    // The owner and block locals keep the borrowed values alive during the call. The parent is
    // only handed over: putting the member into it is left to the caller.
    return call_with_keywords(kind, {}, arguments);
}

PyObject* create_keyed_member(PyObject* visitor, PyObject* kind, PyObject* node, PyObject* parent,
                              PyObject* key, PyObject* accessor) {
    // Does the work of create_member for a fixed set of keywords, so it needs neither a dict nor a
    // vector and uses a names tuple that is made once.
    OwnedRef owner = (parent == nullptr || parent == Py_None) ? OwnedRef(current_scope(visitor))
                                                              : OwnedRef::borrow(parent);
    if (!owner) return nullptr;
    OwnedRef block(member_block(visitor, kind, node));
    if (!block) return nullptr;
    PyObject* names = accessor != nullptr
                          ? keyword_names<"source_block", "parent", "key", "accessor">()
                          : keyword_names<"source_block", "parent", "key">();
    if (names == nullptr) return nullptr;
    // The order must match the names above. The number of values read follows from the names
    // tuple: without an accessor it has three names, so the null in the fourth place is never
    // looked at. The key has no such case and must not be null.
    PyObject* arguments[] = {block.get(), owner.get(), key, accessor};
    return PyObject_Vectorcall(kind, arguments, 0, names);
}

PyObject* source_processor_module() {
    // Borrowed, and only available once bind_source_visitors has run.
    return processor_module.get_stored().ptr();
}

void bind_source_visitors(py::module_& m) {
    // The module is stored before any class exists, because the check on info needs it as soon as
    // a visitor is constructed. A second call keeps the module stored first.
    processor_module.call_once_and_store_result([&] { return py::object(m); });
    // Made before the visitor classes, since enter_scope allocates from it without a check; a
    // later call reuses the type.
    if (scope_entry_type == nullptr) scope_entry_type = create_scope_entry_type();
    if (scope_entry_type == nullptr) throw py::error_already_set();

    py::object visitor = py::module_::import(kVisitorsModule).attr("FastNodeVisitor");
    py::object base = take(create_source_visitor_type(
        reinterpret_cast<PyTypeObject*>(visitor.ptr()),
        "tamberlox.fast.modules.source_processor.SourceVisitorBase",
        "SourceVisitorBase(root, info, node_directives)\n--\n\n"
        "The base of the visitors that fill one file's module model: the model, the source "
        "registry, the reload options per node and the stack of open containers.",
        base_methods));
    // The data class details are added before the class is published in the module and before
    // SymbolBuilder is derived from it.
    declare_visitor_dataclass(reinterpret_cast<PyTypeObject*>(base.ptr()));
    m.attr("SourceVisitorBase") = base;
    m.attr("SymbolBuilder") =
        take(create_symbol_builder_type(reinterpret_cast<PyTypeObject*>(base.ptr())));
}

}  // namespace tamberlox::fast::source_processor
