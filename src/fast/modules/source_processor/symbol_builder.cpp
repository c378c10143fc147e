// SymbolBuilder: turns the tree of one file into the member tree of its module model. Only the
// statements of the module body and of class bodies, the plain functions directly inside
// function bodies and the dictionary displays assigned to names are walked, so a build costs
// what the file's definitions cost, not what the code inside its functions does.
#include <pybind11/gil_safe_call_once.h>

#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/modules/member_keys/member_keys.hpp"
#include "fast/modules/source_processor/collector_support.hpp"
#include "fast/modules/source_processor/source_processor.hpp"
#include "fast/native_types/call_args.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast::source_processor {

using collectors::node_method;
using collectors::skip_node;
using common::interned;
using common::OwnedRef;

namespace {

constexpr const char* kModuleModelModule = "tamberlox.keldro.source_analysis.module_model";

// The member kinds the builder creates, and the container base it tests for.
struct MemberKinds {
    py::object class_member;
    // Also serves as a test in visit_function: a function visited while the current container is
    // an instance of this class goes down the nested path.
    py::object function;
    py::object method;
    py::object accessor;
    py::object lambda;
    py::object dictionary;
    py::object item;
    py::object variable;
    // Nothing is created from this one. assign_name tests a new member against it to decide
    // whether the assigned value is walked for items.
    py::object container;
};

// The syntax-tree classes the handlers tell apart.
struct NodeClasses {
    py::object name;
    py::object attribute;
    py::object tuple;
    py::object lambda;
    py::object dict;
    py::object function_def;
};

// Imported on first use: the module model loads after this module. Held for the process.
const MemberKinds* member_kinds() {
    // pybind11's once-store is used instead of a plain static because the import can release the
    // GIL: a second thread waiting on a static's guard while holding the GIL could deadlock with
    // the importing one. A callback that throws leaves the store empty, so the next call tries the
    // import again.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<MemberKinds> store;
    try {
        return &store
                    .call_once_and_store_result([] {
                        py::module_ model = py::module_::import(kModuleModelModule);
                        // The initializers are matched to the fields of MemberKinds by position.
                        // All of them are py::object, so a swapped pair would compile and silently
                        // create members of the wrong kind; keep both lists in the same order.
                        return MemberKinds{
                            model.attr("ClassMember"),
                            model.attr("FunctionMember"),
                            model.attr("MethodMember"),
                            model.attr("PropertyAccessorMember"),
                            model.attr("LambdaMember"),
                            model.attr("DictionaryMember"),
                            model.attr("DictionaryItemMember"),
                            model.attr("VariableMember"),
                            model.attr("ContainerMember"),
                        };
                    })
                    .get_stored();
    } catch (py::error_already_set& error) {
        // The callers follow the C API convention, so the C++ exception is turned back into a
        // pending Python error and null is returned. No exception may leave a handler, because the
        // interpreter calls it through a C function pointer.
        error.restore();
        return nullptr;
    }
}

const NodeClasses* node_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NodeClasses> store;
    try {
        return &store
                    .call_once_and_store_result([] {
                        py::module_ ast = py::module_::import("ast");
                        // Positional as well: the order must stay that of the fields in
                        // NodeClasses. FunctionDef and AsyncFunctionDef are sibling classes in
                        // ast, so a test against function_def does not match an async function.
                        return NodeClasses{ast.attr("Name"),  ast.attr("Attribute"),
                                           ast.attr("Tuple"), ast.attr("Lambda"),
                                           ast.attr("Dict"),  ast.attr("FunctionDef")};
                    })
                    .get_stored();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    }
}

bool is_a(PyObject* object, const py::object& cls) {
    // Accepts the class itself and its subclasses by looking at the type alone. It runs no Python
    // code and cannot fail, so callers use the result without an error check. cls must hold a type
    // object, which is true of the ast classes kept in NodeClasses.
    return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

// 1, 0, or -1 with an error set: member classes are tested as the interpreter would.
int is_instance(PyObject* object, const py::object& cls) {
    // May run a metaclass's __instancecheck__ and so may raise. Callers have to handle the
    // negative result before treating the value as a yes or no.
    return PyObject_IsInstance(object, cls.ptr());
}

// A node's list and identifier attributes, checked (new references, or null with TypeError set).
using collectors::list_attribute;
using collectors::text_attribute;

PyObject* key_of_text(PyObject* text) {
    // For keys that are plain text. visit_dict calls new_member_key directly, since its keys are
    // expression nodes and not strings.
    return new_member_key(text);
}

// The key of a definition: its name.
PyObject* name_key(PyObject* node) {
    PyObject* name_name = interned<"name">().ptr();
    OwnedRef name(text_attribute(node, name_name, "a definition's name"));
    return name ? key_of_text(name.get()) : nullptr;
}

// Files the member under the container that is current now.
int add_to_current(PyObject* self, PyObject* member) {
    // The scope is looked up at the moment of the call, so a member has to be added before its own
    // scope is pushed; otherwise it would be filed under itself.
    OwnedRef container(current_scope(self));
    if (!container) return -1;
    return collectors::add_member(container.get(), member);
}

// --- Functions -------------------------------------------------------------------------------

int add_nested_function(PyObject* self, PyObject* node);

// With the member open: every plain function statement directly in the node's body, in order.
int add_nested_functions_of(PyObject* self, PyObject* member, PyObject* node) {
    PyObject* body_name = interned<"body">().ptr();
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return -1;
    OwnedRef body(list_attribute(node, body_name, "a function body"));
    if (!body) return -1;
    // A scope opened and closed with nothing in between leaves the stack as it was.
    bool any = false;
    // Stops at the first plain function. Only direct statements count: a def inside an if or a
    // with block of the body is not found, and neither is an async def.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()) && !any; ++i) {
        any = is_a(PyList_GET_ITEM(body.get(), i), nodes->function_def);
    }
    if (!any) return 0;
    // While this scope is open, add_to_current files what it is given under member. For a body
    // holding b and then c, both become children of member, in that order.
    if (push_scope(self, member) < 0) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body.get()); ++i) {
        // The statement is owned for the length of the call, and the list size is read again each
        // round, because creating members can run Python code that might change the list.
        OwnedRef statement = OwnedRef::borrow(PyList_GET_ITEM(body.get(), i));
        if (!is_a(statement.get(), nodes->function_def)) continue;
        if (add_nested_function(self, statement.get()) < 0) return -1;
    }
    return pop_scope(self);
}

int add_nested_function(PyObject* self, PyObject* node) {
    const MemberKinds* kinds = member_kinds();
    if (kinds == nullptr) return -1;
    // Deeply nested definitions end in a RecursionError instead of exhausting the C stack. A
    // failed enter is not counted, so this return needs no matching leave; after a successful
    // enter, every path has to reach Py_LeaveRecursiveCall, which is why the failures below fall
    // through to a single exit.
    if (Py_EnterRecursiveCall(" while building the symbols of nested functions")) return -1;
    OwnedRef key(name_key(node));
    // A null key skips the creation and leaves the error of name_key pending, so the null member
    // stands for either failure.
    OwnedRef member(key ? create_keyed_member(self, kinds->function.ptr(), node, nullptr, key.get())
                        : nullptr);
    int result = -1;
    // Adding comes first and descending second. For a function a holding b, which holds c: b is
    // added while a is current, then add_nested_functions_of pushes b, and the recursive call adds
    // c under b. Decorators are not looked at on this path, so the member is a plain function.
    if (member && add_to_current(self, member.get()) == 0) {
        result = add_nested_functions_of(self, member.get(), node);
    }
    Py_LeaveRecursiveCall();
    return result;
}

// "get", "set" or "del" (a new reference) when a decorator makes the function a property
// accessor; None when none does. The forms are tried in that order over all decorators.
PyObject* accessor_of(PyObject* node) {
    PyObject* decorators_name = interned<"decorator_list">().ptr();
    PyObject* id_name = interned<"id">().ptr();
    PyObject* attr_name = interned<"attr">().ptr();
    PyObject* property_text = interned<"property">().ptr();
    PyObject* accessor_words[] = {interned<"get">().ptr(), interned<"set">().ptr(),
                                  interned<"del">().ptr()};
    // Entry i belongs to accessor_words[i + 1]: "setter" gives "set" and "deleter" gives "del".
    // Word 0, "get", belongs to the bare-name form handled in the first loop.
    static const char* const attribute_forms[] = {"setter", "deleter"};
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return nullptr;
    OwnedRef decorators(list_attribute(node, decorators_name, "a decorator list"));
    if (!decorators) return nullptr;
    Py_ssize_t count = PyList_GET_SIZE(decorators.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        OwnedRef decorator = OwnedRef::borrow(PyList_GET_ITEM(decorators.get(), i));
        // Only bare names such as @property are considered in this pass. Dotted decorators wait
        // for the loops below, and a decorator that is called, such as @wraps(f), is a Call node
        // that matches neither form.
        if (!is_a(decorator.get(), nodes->name)) continue;
        OwnedRef identifier(text_attribute(decorator.get(), id_name, "a name's id"));
        if (!identifier) return nullptr;
        // On two strings this is a substring test, not equality: @cached_property contains
        // "property" and yields "get" too.
        int found = PySequence_Contains(identifier.get(), property_text);
        if (found < 0) return nullptr;
        if (found > 0) return Py_NewRef(accessor_words[0]);
    }
    // The form is the outer loop, so a setter anywhere in the list wins over a deleter, whatever
    // their order: @x.deleter written above @x.setter still gives "set". Other attributes, such as
    // @x.getter or @functools.cached_property, match neither form.
    for (int form = 0; form < 2; ++form) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(decorators.get()); ++i) {
            OwnedRef decorator = OwnedRef::borrow(PyList_GET_ITEM(decorators.get(), i));
            if (!is_a(decorator.get(), nodes->attribute)) continue;
            OwnedRef attribute(text_attribute(decorator.get(), attr_name, "an attribute's name"));
            if (!attribute) return nullptr;
            // This comparison does not raise, so a nonzero result simply means a different name
            // and needs no error check.
            if (PyUnicode_CompareWithASCIIString(attribute.get(), attribute_forms[form]) == 0) {
                return Py_NewRef(accessor_words[form + 1]);
            }
        }
    }
    // None is an answer and null is an error; visit_function relies on telling the two apart.
    Py_RETURN_NONE;
}

PyObject* visit_function(PyObject* self, PyObject* node) {
    const MemberKinds* kinds = member_kinds();
    if (kinds == nullptr) return nullptr;
    OwnedRef container(current_scope(self));
    if (!container) return nullptr;
    // The container's kind picks the path. Inside a function member the work goes to
    // add_nested_function; anywhere else the decorators are read, and the member becomes an
    // accessor, a method or a function.
    int nested = is_instance(container.get(), kinds->function);
    if (nested < 0) return nullptr;
    if (nested > 0) {
        if (add_nested_function(self, node) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    OwnedRef accessor(accessor_of(node));
    if (!accessor) return nullptr;
    OwnedRef key(name_key(node));
    if (!key) return nullptr;
    // The container stays the current one until the member is added to it.
    OwnedRef member;
    // The decorator outranks the container: an accessor is created without asking whether the
    // container is a class. The getter and setter of one property share a name and therefore get
    // equal key text, so the accessor word is what distinguishes them when the member is created.
    if (accessor.get() != Py_None) {
        member = OwnedRef(create_keyed_member(self, kinds->accessor.ptr(), node, container.get(),
                                              key.get(), accessor.get()));
    } else {
        // Only reached without an accessor decorator. A def directly in a class body becomes a
        // method, and one in the module body becomes a function.
        int in_class = is_instance(container.get(), kinds->class_member);
        if (in_class < 0) return nullptr;
        const py::object& kind = in_class > 0 ? kinds->method : kinds->function;
        member = OwnedRef(create_keyed_member(self, kind.ptr(), node, container.get(), key.get()));
    }
    if (!member || collectors::add_member(container.get(), member.get()) < 0) return nullptr;
    // Runs after the member is filed, and opens the member's scope itself if the body holds a
    // plain function.
    if (add_nested_functions_of(self, member.get(), node) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* add_nested_function_operation(PyObject* self, PyObject* node) {
    if (add_nested_function(self, node) < 0) return nullptr;
    Py_RETURN_NONE;
}

// --- Classes and the module ------------------------------------------------------------------

PyObject* visit_module(PyObject* self, PyObject* node) {
    // No scope is pushed: the top-level members go to whatever container is current when the walk
    // starts.
    return walk_node_children(self, node);
}

PyObject* visit_class(PyObject* self, PyObject* node) {
    const MemberKinds* kinds = member_kinds();
    if (kinds == nullptr) return nullptr;
    OwnedRef key(name_key(node));
    if (!key) return nullptr;
    OwnedRef member(create_keyed_member(self, kinds->class_member.ptr(), node, nullptr, key.get()));
    // The class is filed in the enclosing container before it becomes the current one. With class
    // A holding class B, A is added and pushed, the walk reaches B and adds it under A, and the
    // pops then restore the outer container.
    if (!member || add_to_current(self, member.get()) < 0) return nullptr;
    if (push_scope(self, member.get()) < 0) return nullptr;
    OwnedRef walked(walk_node_children(self, node));
    if (!walked || pop_scope(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

// --- Assignments and dictionary displays -----------------------------------------------------

// A lambda, dictionary or variable member named `name` for the statement, by the value.
PyObject* create_value_member(PyObject* self, PyObject* name, PyObject* node, PyObject* value) {
    const MemberKinds* kinds = member_kinds();
    const NodeClasses* nodes = node_classes();
    if (kinds == nullptr || nodes == nullptr) return nullptr;
    // assign_name passes text that was already checked, but the Python-level create_value_member
    // accepts any object as name, so the check has to be here.
    if (!PyUnicode_Check(name)) return raise_expected_type("a target's name", "a str", name);
    // The choice rests on the syntax of the value, not on what it evaluates to: f = lambda: 0
    // gives a lambda member, d = {} a dictionary member, and n = 3 a variable. d = dict(a=1) is a
    // variable as well, because its value is a Call node.
    const py::object& kind = is_a(value, nodes->lambda) ? kinds->lambda
                             : is_a(value, nodes->dict) ? kinds->dictionary
                                                        : kinds->variable;
    OwnedRef key(key_of_text(name));
    return key ? create_keyed_member(self, kind.ptr(), node, nullptr, key.get()) : nullptr;
}

// One name of an assignment: its member, and below a dictionary its items.
int assign_name(PyObject* self, PyObject* target, PyObject* statement, PyObject* value) {
    PyObject* id_name = interned<"id">().ptr();
    const MemberKinds* kinds = member_kinds();
    if (kinds == nullptr) return -1;
    OwnedRef identifier(text_attribute(target, id_name, "a name's id"));
    if (!identifier) return -1;
    OwnedRef member(create_value_member(self, identifier.get(), statement, value));
    if (!member || add_to_current(self, member.get()) < 0) return -1;
    int container = is_instance(member.get(), kinds->container);
    // Passes both outcomes on as they are: 0 means the member holds nothing and the name is done,
    // -1 means the test raised.
    if (container <= 0) return container;
    if (push_scope(self, member.get()) < 0) return -1;
    // With the new member as the current container, a dictionary display is dispatched to
    // visit_dict, which adds its items there.
    OwnedRef visited(visit_node(self, value));
    return visited ? pop_scope(self) : -1;
}

// The pairs of one target: element by element against a tuple display, every element against
// any other value, else the target itself. Only plain names get a member.
int assign_target(PyObject* self, PyObject* target, PyObject* statement, PyObject* value) {
    PyObject* elements_name = interned<"elts">().ptr();
    const NodeClasses* nodes = node_classes();
    if (nodes == nullptr) return -1;
    if (!is_a(target, nodes->tuple)) {
        // Targets such as obj.x, d[k] or a list display [a, b] are neither a tuple nor a name;
        // they are skipped with 0, which is success.
        return is_a(target, nodes->name) ? assign_name(self, target, statement, value) : 0;
    }
    OwnedRef names(list_attribute(target, elements_name, "a tuple's elements"));
    if (!names) return -1;
    // Stays null when the value is not a tuple display, and the loop reads that as "pair every
    // name with the whole value". So a, b = 1, {} gives a variable a and a dictionary b, while a,
    // b = f() gives two variables.
    OwnedRef values;
    if (is_a(value, nodes->tuple)) {
        values = OwnedRef(list_attribute(value, elements_name, "a tuple's elements"));
        if (!values) return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        // Names beyond the last value get no member: a, b, c = 1, 2 parses, and yields only a and
        // b here.
        if (values && i >= PyList_GET_SIZE(values.get())) break;
        OwnedRef name = OwnedRef::borrow(PyList_GET_ITEM(names.get(), i));
        OwnedRef paired =
            values ? OwnedRef::borrow(PyList_GET_ITEM(values.get(), i)) : OwnedRef::borrow(value);
        // Elements are not taken apart further. In a, (b, c) = 1, (2, 3) only a gets a member, and
        // a starred element such as *rest is passed over too. The index still advances, so later
        // names keep their own values.
        if (!is_a(name.get(), nodes->name)) continue;
        if (assign_name(self, name.get(), statement, paired.get()) < 0) return -1;
    }
    return 0;
}

PyObject* visit_assign(PyObject* self, PyObject* node) {
    PyObject* targets_name = interned<"targets">().ptr();
    PyObject* value_name = interned<"value">().ptr();
    OwnedRef targets(list_attribute(node, targets_name, "an assignment's targets"));
    if (!targets) return nullptr;
    OwnedRef value(PyObject_GetAttr(node, value_name));
    if (!value) return nullptr;
    // A chained assignment has one target per equals sign. x = y = {"k": 1} creates two separate
    // dictionary members from the same statement, and the display is walked once for each, so both
    // have an item k.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(targets.get()); ++i) {
        OwnedRef target = OwnedRef::borrow(PyList_GET_ITEM(targets.get(), i));
        if (assign_target(self, target.get(), node, value.get()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// A variable whatever the value: an annotated name is not taken apart.
PyObject* visit_annotated_assign(PyObject* self, PyObject* node) {
    PyObject* target_name = interned<"target">().ptr();
    PyObject* value_name = interned<"value">().ptr();
    PyObject* id_name = interned<"id">().ptr();
    const MemberKinds* kinds = member_kinds();
    const NodeClasses* nodes = node_classes();
    if (kinds == nullptr || nodes == nullptr) return nullptr;
    OwnedRef target(PyObject_GetAttr(node, target_name));
    if (!target) return nullptr;
    // An annotated attribute or subscript, such as self.x: int = 0, adds nothing.
    if (!is_a(target.get(), nodes->name)) Py_RETURN_NONE;
    OwnedRef value(PyObject_GetAttr(node, value_name));
    if (!value) return nullptr;
    // None here means that the statement has no value, as in x: int, and a bare annotation gets no
    // member. A written x: int = None carries a Constant node instead and does get one.
    if (value.get() == Py_None) Py_RETURN_NONE;
    OwnedRef identifier(text_attribute(target.get(), id_name, "a name's id"));
    if (!identifier) return nullptr;
    OwnedRef key(key_of_text(identifier.get()));
    if (!key) return nullptr;
    // The value was only needed to see that one exists. It is not walked, so d: dict = {"k": 1}
    // gets no items.
    OwnedRef member(create_keyed_member(self, kinds->variable.ptr(), node, nullptr, key.get()));
    if (!member || add_to_current(self, member.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Each keyed entry becomes an item of the current container; a display as value holds items.
PyObject* visit_dict(PyObject* self, PyObject* node) {
    PyObject* keys_name = interned<"keys">().ptr();
    PyObject* values_name = interned<"values">().ptr();
    const MemberKinds* kinds = member_kinds();
    const NodeClasses* nodes = node_classes();
    if (kinds == nullptr || nodes == nullptr) return nullptr;
    OwnedRef keys(list_attribute(node, keys_name, "a dictionary's keys"));
    if (!keys) return nullptr;
    OwnedRef values(list_attribute(node, values_name, "a dictionary's values"));
    if (!values) return nullptr;
    // Keys and values are parallel lists. The parser makes them equally long; testing both lengths
    // keeps the index in range for a tree built or edited by hand.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()) && i < PyList_GET_SIZE(values.get());
         ++i) {
        OwnedRef entry_key = OwnedRef::borrow(PyList_GET_ITEM(keys.get(), i));
        if (entry_key.get() == Py_None) continue;  // a ** expansion
        OwnedRef entry_value = OwnedRef::borrow(PyList_GET_ITEM(values.get(), i));
        // The key is made from the key's expression node, so it need not be a string literal.
        OwnedRef key(new_member_key(entry_key.get()));
        if (!key) return nullptr;
        // The item's node is the value expression, not the key or the whole display.
        OwnedRef item(
            create_keyed_member(self, kinds->item.ptr(), entry_value.get(), nullptr, key.get()));
        if (!item || add_to_current(self, item.get()) < 0) return nullptr;
        if (!is_a(entry_value.get(), nodes->dict)) continue;
        // Nested displays repeat the pattern of assign_name: add, push, visit, pop. For {"a":
        // {"b": 1}, **c}, the item a is added and pushed, the inner display adds b under a, the
        // pop restores the outer container, and the expansion is skipped.
        if (push_scope(self, item.get()) < 0) return nullptr;
        OwnedRef visited(visit_node(self, entry_value.get()));
        if (!visited || pop_scope(self) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// --- Methods -----------------------------------------------------------------------------------

// The module's logger as it is now, so a replaced logger is the one told.
int log_building() {
    // Looked up on the module at each call and not cached. A missing logger, or one whose debug
    // raises, makes run fail before anything is walked.
    OwnedRef logger(PyObject_GetAttr(source_processor_module(), interned<"logger">().ptr()));
    if (!logger) return -1;
    OwnedRef done(PyObject_CallMethodOneArg(logger.get(), interned<"debug">().ptr(),
                                            interned<"Building symbols">().ptr()));
    return done ? 0 : -1;
}

PyObject* run(PyObject* self, PyObject* node) {
    if (log_building() < 0) return nullptr;
    // Dispatch by node starts here; for a Module node it leads to visit_module. The visit's result
    // is only checked for failure, since the handlers leave their work in the member tree.
    OwnedRef visited(visit_node(self, node));
    if (!visited) return nullptr;
    Py_RETURN_NONE;
}

PyObject* create_value_member_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    common::assert_gil_held();
    static const char* keywords[] = {"name", "node", "value", nullptr};
    PyObject* name = nullptr;
    PyObject* node = nullptr;
    PyObject* value = nullptr;
    // The three pointers are borrowed from args and kwargs, which the caller keeps alive during
    // the call, so nothing is released here on either path.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:create_value_member",
                                     const_cast<char**>(keywords), &name, &node, &value)) {
        return nullptr;
    }
    // The new member is handed to the caller without touching the current container; filing it is
    // up to the caller.
    return create_value_member(self, name, node, value);
}

constexpr const char* kHandlerDoc = "Adds the members this statement defines.";

// The table has static storage because the method objects built from it keep pointers to its
// entries. In the docs that start with a signature, the line "--" followed by a blank line is what
// lets CPython split off __text_signature__, so that layout has to be kept. Sync and async
// definitions share visit_function: an async def in a module or class body gets a member, although
// add_nested_functions_of passes over one in a function body.
PyMethodDef builder_methods[] = {
    {"run", as_c_function(node_method<run>), kFastCall,
     "run($self, /, node)\n--\n\nBuilds the member tree of the parsed module into the model."},
    {"generic_visit", as_c_function(node_method<skip_node>), kFastCall,
     "generic_visit($self, /, node)\n--\n\nDoes nothing: nodes without a handler are not "
     "walked."},
    {"visit_Module", as_c_function(node_method<visit_module>), kFastCall,
     "Visits the statements of the module body."},
    {"visit_ClassDef", as_c_function(node_method<visit_class>), kFastCall,
     "Adds the class and, inside it, the members of its body."},
    {"visit_FunctionDef", as_c_function(node_method<visit_function>), kFastCall, kHandlerDoc},
    {"visit_AsyncFunctionDef", as_c_function(node_method<visit_function>), kFastCall, kHandlerDoc},
    {"visit_Assign", as_c_function(node_method<visit_assign>), kFastCall, kHandlerDoc},
    {"visit_AnnAssign", as_c_function(node_method<visit_annotated_assign>), kFastCall, kHandlerDoc},
    {"visit_Dict", as_c_function(node_method<visit_dict>), kFastCall,
     "Adds an item per keyed entry to the current container."},
    {"add_nested_function", as_c_function(node_method<add_nested_function_operation>), kFastCall,
     "add_nested_function($self, /, node)\n--\n\n"
     "Adds a function found in a function body, and the functions in its own body."},
    {"create_value_member",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(create_value_member_method)),
     METH_VARARGS | METH_KEYWORDS,
     "create_value_member($self, /, name, node, value)\n--\n\n"
     "A new lambda, dictionary or variable member for the name, by its value; not added."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* create_symbol_builder_type(PyTypeObject* base) {
    // All that is supplied here is the name, the doc text and the method table; everything else
    // about the type comes from base and create_source_visitor_type. A new node kind is supported
    // by adding a visit_ entry to the table, since generic_visit skips whatever has no handler.
    PyTypeObject* type = create_source_visitor_type(
        base, "tamberlox.fast.modules.source_processor.SymbolBuilder",
        "SymbolBuilder(root, info, node_directives)\n--\n\n"
        "Builds the member tree of one file's module model from its syntax tree.",
        builder_methods);
    if (type == nullptr) return nullptr;
    return type;
}

}  // namespace tamberlox::fast::source_processor
