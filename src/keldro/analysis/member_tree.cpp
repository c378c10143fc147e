// The member tree: every named definition of a source file as a member bound to its block and
// to its path from the module down. Here the five base classes and the operations of a single
// member; the container operations are in member_containers.cpp.
#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "common/kept_class_tag.hpp"
#include "common/pyclass.hpp"
#include "common/recursion_guard.hpp"
#include "keldro/analysis/directives.hpp"
#include "keldro/analysis/member_block_read.hpp"
#include "keldro/analysis/member_equality.hpp"
#include "keldro/analysis/member_post_init.hpp"
#include "keldro/analysis/member_sanitizer.hpp"
#include "keldro/analysis/model_stock.hpp"
#include "keldro/analysis/module_model.hpp"
#include "keldro/analysis/parsed_source_equality.hpp"
#include "keldro/analysis/plain_isinstance.hpp"
#include "keldro/analysis/raw_methods.hpp"
#include "keldro/utils/ast_utils.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<MemberClasses> stored_member_classes;

const char* const kSanitizerModule = "tamberlox.keldro.telemetry.sanitizer";

py::object no_reload_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return common::import_attr(kDirectivesModule, "NoReload"); })
        .get_stored();
}

py::object sanitizer() {
    return current_sanitizer();
}

// a + b, as the interpreter adds them.
py::object added(py::handle a, py::handle b) {
    PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
    if (sum == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

py::object member_name(py::object self) {
    return py::str(self.attr("key"));
}

// The names of the member and of its ancestors, the member's first; the root's last.
std::vector<py::object> names_upward(py::object member) {
    std::vector<py::object> names;
    for (;;) {
        names.push_back(member.attr("name"));
        py::object parent = member.attr("parent");
        if (parent.is_none()) return names;
        member = parent;
    }
}

// The parent's full name, ".", the member's name, built in one pass up the tree.
py::object full_name(py::object self) {
    std::vector<py::object> names = names_upward(self);
    py::object text = names.back();
    for (auto name = names.rbegin() + 1; name != names.rend(); ++name) {
        text = added(added(text, py::str(".")), *name);
    }
    return text;
}

// The parent's relative name, ".", the member's name, leading dots removed at every step; the
// root's own name takes no part.
py::object relative_name(py::object self) {
    if (self.attr("parent").is_none()) return py::str("");
    std::vector<py::object> names = names_upward(self);
    py::object text = py::str("");
    for (auto name = names.rbegin() + 1; name != names.rend(); ++name) {
        text = added(added(text, py::str(".")), *name).attr("lstrip")(".");
    }
    return text;
}

py::dict describe(py::object self) {
    py::dict record;
    record["fullname"] = sanitizer().attr("full_name")(self.attr("full_name"));
    return record;
}

bool was_moved(py::object self) {
    return !self.attr("original_trace").equal(self.attr("trace"));
}

void add_redefinition(py::object self, py::object other) {
    self.attr("redefinitions").attr("append")(other);
}

// A member re-created elsewhere leads back to whatever now stands where it was first built.
py::object current(py::object self) {
    if (!was_moved(self)) return self;
    py::object original = self.attr("original_trace");
    py::object info = member_module(self).attr("info");
    py::object holder = info.attr("member_for_prefix")(original);
    if (holder.is_none()) return self;
    py::object rest = trace_from(original, py::len(holder.attr("trace")));
    py::object found = holder.attr("find")(rest);
    return found.is_none() ? self : found;
}

// The new member gets a plain block: import members, the only ones re-created, need nothing
// more of their block than its node and lines.
py::object create(py::object self, py::object node, py::object parent, py::object member_type,
                  py::object name) {
    py::object block_class = py::module_::import(kModuleModelModule).attr("SourceBlock");
    py::object block = block_class(node, parent.attr("block").attr("lines"));
    bool named = !name.is_none() && PyObject_IsTrue(name.ptr()) == 1;
    py::object key = named ? member_key_classes().key(name) : self.attr("key");
    py::object member = member_type(py::arg("key") = key, py::arg("source_block") = block,
                                    py::arg("parent") = parent);
    member.attr("original_trace") = self.attr("original_trace");
    member.attr("original_type") = self.attr("original_type");
    return member;
}

// Most blocks carry no directive: an empty set of them answers without an iteration. The block
// and its directives are read as the attribute reads would find them.
bool carries_directive(py::handle self, py::handle directive_type) {
    static PyObject* const directives_name = interned_name("directives");
    py::object directives = plain_read(member_block_read(self), directives_name);
    if (PyAnySet_CheckExact(directives.ptr()) && PySet_GET_SIZE(directives.ptr()) == 0) {
        return false;
    }
    for (py::handle directive : directives) {
        if (py::isinstance(directive, directive_type)) return true;
    }
    return false;
}

bool has_directive(py::object self, py::object directive_type) {
    return carries_directive(self, directive_type);
}

bool is_no_reload(py::object self) {
    return has_no_reload_directive(self);
}

void rebind_lines(py::object self, py::object lines) {
    self.attr("block").attr("lines") = lines;
}

constexpr char kCollectName[] = "collect_dependencies";

void post_init_body(py::handle self) {
    member_post_init(self);
}

PyObject* eq_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind_arguments("__eq__", {"self", "other"}, args, nargsf, kwnames, bound)) return nullptr;
    return guarded([&] { return PyBool_FromLong(member_equal(bound[0], bound[1])); });
}

using RawMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A class attribute that add_member_identity stores: the raw function inside an instance
// method, which binds as a plain function does.
bool is_stock_identity_method(PyObject* found, RawMethod method) {
    if (found == nullptr || !Py_IS_TYPE(found, &PyInstanceMethod_Type)) return false;
    PyObject* function = PyInstanceMethod_GET_FUNCTION(found);
    return PyCFunction_CheckExact(function) &&
           reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(function)) ==
               reinterpret_cast<void (*)()>(method);
}

bool is_stock_eq(PyObject* found) {
    return is_stock_identity_method(found, eq_method);
}

PyObject* hash_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

bool hashes_as_stock(PyTypeObject* type) {
    static PyObject* const hash_name = interned_name("__hash__");
    return is_stock_identity_method(_PyType_Lookup(type, hash_name), hash_method);
}

// The slot the interpreter gives a class whose __hash__ is a class attribute: it looks the
// attribute up, binds it and calls it. Taken from Member once the class is built.
hashfunc looked_up_hash = nullptr;

// What hashing a member of a class needs to know of it: whether its __hash__ is the library's
// own, and whether a read of `trace` takes the instance dict's entry when there is one.
struct HashingClass {
    bool stock = false;
    bool trace_stored = false;
};

HashingClass hashing_class(PyTypeObject* type) {
    static PyObject* const trace_name = interned_name("trace");
    HashingClass found{hashes_as_stock(type), false};
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* declared = _PyType_Lookup(type, trace_name);
        found.trace_stored = declared == nullptr || Py_TYPE(declared)->tp_descr_set == nullptr;
    }
    return found;
}

// hashing_class, answered once per class: members are hashed into every set and dict of
// members, and the class lookups miss the interpreter's cache often on a cold run. An answer
// holds while the class's tag stands.
HashingClass hashing_class_for_now(PyTypeObject* type) {
    struct Answer {
        common::KeptClassTag tag;
        HashingClass hashing;
    };
    static Answer answers[16];
    Answer& known = answers[(reinterpret_cast<std::uintptr_t>(type) >> 6) % std::size(answers)];
    if (known.tag.stands_for(type)) return known.hashing;
    known.hashing = hashing_class(type);
    // The lookups give the class a tag where it can have one.
    known.tag.keep(type);
    return known.hashing;
}

// member_hash for a class whose `trace` reads from the instance dict: the entry read directly.
Py_ssize_t stored_trace_hash(PyObject* self) {
    static PyObject* const trace_name = interned_name("trace");
    PyObject** dict = _PyObject_GetDictPtr(self);
    if (dict == nullptr || *dict == nullptr) return member_hash(self);
    PyObject* trace = PyDict_GetItemWithError(*dict, trace_name);  // Borrowed reference
    if (trace == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return member_hash(self);
    }
    py::object held = py::reinterpret_borrow<py::object>(trace);
    Py_ssize_t hash = PyObject_Hash(held.ptr());
    if (hash == -1) throw py::error_already_set();
    return hash;
}

// hash(member) while the class's __hash__ is the library's own: the member's hash without the
// bound method and the call; whatever else the class holds is looked up and called as usual.
Py_hash_t direct_member_hash(PyObject* self) {
    HashingClass hashing = hashing_class_for_now(Py_TYPE(self));
    if (!hashing.stock) return looked_up_hash(self);
    try {
        // The depth check of the call that the looked-up method would make, with its message.
        common::RecursionGuard call(" while calling a Python object");
        return hashing.trace_stored ? stored_trace_hash(self) : member_hash(self);
    } catch (...) {
        py::detail::try_translate_exceptions();
        return -1;
    }
}

// Once a class is seen hashing with the library's own __hash__, hash() of its instances skips
// the lookup and the call. Assigning __hash__ on the class or a base puts the interpreter's slot
// back, and each hash checks the class's __hash__ again.
void hash_directly_from_now(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (looked_up_hash == nullptr || type->tp_hash != looked_up_hash) return;
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !hashes_as_stock(type)) return;
    type->tp_hash = direct_member_hash;
}

PyObject* hash_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* self = nullptr;
    if (!bind_arguments("__hash__", {nullptr}, args, nargsf, kwnames, &self)) return nullptr;
    hash_directly_from_now(self);
    return guarded([&] { return PyLong_FromSsize_t(member_hash(self)); });
}

PyObject* stored_block(PyObject*, PyObject* self) {
    static PyObject* const source_block_name = interned_name("source_block");
    return PyObject_GetAttr(self, source_block_name);
}

// The `block` properties that block_property made, kept for the process.
std::vector<PyObject*>& built_block_properties() {
    static auto* properties = new std::vector<PyObject*>();
    return *properties;
}

bool is_built_block_property(PyObject* found) {
    const std::vector<PyObject*>& properties = built_block_properties();
    return found != nullptr &&
           std::find(properties.begin(), properties.end(), found) != properties.end();
}

py::object post_init_method_object() {
    return raw_post_init<post_init_body>();
}

py::object make_member(py::module_& m) {
    py::object self_type = py::str("Member");
    py::object container_type = py::str("ContainerMember");
    py::object trace_type = py::str("MemberTrace");
    common::ClassBuilder builder(m, "Member");
    builder.field("block_type", block_type_annotation(m.attr("SourceBlock")), m.attr("SourceBlock"))
        .field("source_block", m.attr("SourceBlock"))
        .field("key", py::str("MemberKey"))
        .field("trace", trace_type, unset_field())
        .field("relative_trace", trace_type, unset_field())
        .field("parent", typing_of("Optional", container_type))
        .field("redefinitions", typing_of("List", self_type), fresh_field(builtin("list")))
        .field("kind", builtin("str"), unset_field())
        .field("original_trace", trace_type, unset_field())
        .field("original_type", typing_of("Type", self_type), unset_field())
        .field("dependencies", typing_of("Set", ast_class("AST")), fresh_field(builtin("set")))
        .attr("__post_init__", post_init_method_object())
        .method("__repr__", [](py::object self) { return py::repr(self.attr("trace")); })
        .method("__str__", [](py::object self) { return py::str(self.attr("trace")); })
        .attr("block", block_property(kBlockDoc))
        .method("describe", &describe)
        .method("was_moved", &was_moved)
        .method("add_redefinition", &add_redefinition, py::arg("other"))
        .method("current", &current)
        .method("create", &create, py::arg("node"), py::arg("parent"), py::arg("member_type"),
                py::arg("name") = py::none())
        .method("is_no_reload", &is_no_reload)
        .method("has_directive", &has_directive, py::arg("directive_type"));
    add_member_identity(builder, false)
        .method("rebind_lines", &rebind_lines, py::arg("lines"))
        .property("module", [](py::object self) { return member_module(self); })
        .property("full_name", &full_name)
        .property("relative_name", &relative_name)
        .property("name", &member_name)
        .attr("collect_dependencies", raw_self_method<kCollectName, collect_dependencies>(
                                          "collect_dependencies(arg0: object) -> None\n"));
    return builder.build_dataclass(model_options(false));
}

py::object make_code_member(py::module_& m) {
    common::ClassBuilder builder(m, "CodeMember", py::make_tuple(m.attr("Member")));
    add_member_identity(builder, true);
    return builder.build_dataclass(model_options(false));
}

py::object make_code_container(py::module_& m) {
    py::tuple bases = py::make_tuple(m.attr("ContainerMember"), m.attr("CodeMember"));
    common::ClassBuilder builder(m, "CodeContainerMember", bases);
    builder.field("block_type", block_type_annotation(m.attr("BodyBlock")), m.attr("BodyBlock"))
        .attr("__post_init__", post_init_method_object())
        .attr("block", block_property(kBlockDoc));
    add_member_identity(builder, true);
    return builder.build_dataclass(model_options(false));
}

py::object make_definition_member(py::module_& m) {
    common::ClassBuilder builder(m, "DefinitionMember",
                                 py::make_tuple(m.attr("CodeContainerMember")));
    builder
        .field("block_type", block_type_annotation(m.attr("DefinitionBlock")),
               m.attr("DefinitionBlock"))
        .attr("block", block_property(kBlockDoc));
    add_member_identity(builder, true);
    return builder.build_dataclass(model_options(false));
}

}  // namespace

py::object current_sanitizer() {
    static PyObject* const module_name = interned_name(kSanitizerModule);
    static PyObject* const sanitizer_name = interned_name("sanitizer");
    PyObject* module = PyImport_GetModule(module_name);
    if (module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return common::import_attr(kSanitizerModule, "sanitizer");
    }
    return attribute(owned(module), sanitizer_name);
}

bool has_no_reload_directive(py::handle member) {
    return carries_directive(member, no_reload_class());
}

const MemberClasses& member_classes() {
    return stored_member_classes.get_stored();
}

bool is_member(py::handle value) {
    return is_instance(value, member_classes().member);
}

bool is_container(py::handle value) {
    return is_instance(value, member_classes().container);
}

const MemberKeyClasses& member_key_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<MemberKeyClasses> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ keys = py::module_::import("tamberlox.fast.modules.member_keys");
            return MemberKeyClasses{keys.attr("MemberKey"), keys.attr("MemberTrace")};
        })
        .get_stored();
}

py::object block_type_annotation(py::object block_class) {
    return typing_of("ClassVar", typing_of("Type", std::move(block_class)));
}

// Where a base writes equality and hashing by hand, each class declares both again and
// delegates, so one equality holds through the tree.
common::ClassBuilder& add_member_identity(common::ClassBuilder& builder, bool hash_first) {
    py::object eq =
        raw_method("__eq__", eq_method, "__eq__(self: object, other: object) -> bool\n");
    py::object hash = raw_method("__hash__", hash_method, "__hash__(arg0: object) -> int\n");
    if (hash_first) return builder.attr("__hash__", hash).attr("__eq__", eq);
    return builder.attr("__eq__", eq).attr("__hash__", hash);
}

py::object block_property(const char* doc) {
    py::object property = raw_property("block", stored_block, doc);
    built_block_properties().push_back(property.inc_ref().ptr());
    return property;
}

py::object member_block_read(py::handle member) {
    bool plain = true;
    return member_block_read(member, PyThreadState_Get(), plain);
}

py::object member_block_read(py::handle member, PyThreadState* thread, bool& plain) {
    static PyObject* const block_name = interned_name("block");
    static PyObject* const source_block_name = interned_name("source_block");
    if (!is_built_block_property(answering_descriptor(member, block_name))) {
        plain = false;
        return attribute(member, block_name);
    }
    // The depth check of the call to the property's getter, with its message.
    common::RecursionLevel call(thread, " while calling a Python object");
    if (PyObject* block = stored_field(member, source_block_name)) {
        return py::reinterpret_borrow<py::object>(block);
    }
    plain = false;
    return attribute(member, source_block_name);
}

void assert_that(bool condition) {
    if (condition) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

py::object member_module(py::handle self) {
    static PyObject* const parent_name = interned_name("parent");
    py::object member = py::reinterpret_borrow<py::object>(self);
    for (py::object parent = plain_read(member, parent_name); !parent.is_none();
         parent = plain_read(member, parent_name)) {
        member = std::move(parent);
    }
    return member;
}

namespace {

// The depth check that member_block_read takes for a read of `block` through the members' own
// property, taken for a read that a known node stands for.
void check_block_read_depth(PyThreadState* thread) {
    common::RecursionLevel call(thread, " while calling a Python object");
}

// The block stored in a member whose class answers `block` with a property the library built,
// read without running code (borrowed); null otherwise.
PyObject* stock_block(py::handle member) {
    static PyObject* const block_name = interned_name("block");
    static PyObject* const source_block_name = interned_name("source_block");
    if (!is_built_block_property(answering_descriptor(member, block_name))) return nullptr;
    return stored_field(member, source_block_name);
}

// Whether the two members' nodes are the same text at the same place in their blocks, which
// the parser makes equal trees of. Asked only where no code has run since the nodes were read,
// and it runs none.
bool same_source(py::handle self, const py::object& ours, py::handle other,
                 const py::object& theirs) {
    PyObject* our_block = stock_block(self);
    PyObject* their_block = stock_block(other);
    if (our_block == nullptr || their_block == nullptr) return false;
    return same_parsed_source(our_block, ours.ptr(), their_block, theirs.ptr());
}

// member_equal; `known`, where given, holds the nodes that member_node would read, so that
// only the depth checks of those reads are taken again.
bool member_equal_with(PyThreadState* thread, py::handle self, py::handle other,
                       const KnownNodes* known) {
    static PyObject* const trace_name = interned_name("trace");
    bool plain = true;
    if (!is_instance_noting(other, member_classes().member, plain)) return false;
    // A check that may have run code leaves the nodes to be read again.
    if (!plain) known = nullptr;
    py::object theirs;
    py::object ours;
    if (known != nullptr) {
        check_block_read_depth(thread);
        theirs = py::reinterpret_borrow<py::object>(known->other);
        check_block_read_depth(thread);
        ours = py::reinterpret_borrow<py::object>(known->self);
    } else {
        theirs = member_node(other, thread, plain);
        ours = member_node(self, thread, plain);
    }
    int same_path = PyObject_RichCompareBool(attribute(self, trace_name).ptr(),
                                             attribute(other, trace_name).ptr(), Py_EQ);
    if (same_path < 0) throw py::error_already_set();
    if (same_path == 0) return false;
    if (theirs.is(ours)) return true;
    if (plain && same_source(self, ours, other, theirs)) return true;
    return utils::ast_nodes::ast_equal(theirs, ours);
}

}  // namespace

// Traces are compared first: they tell most members apart at once, and two trees are compared
// only for members at the same path. A tree is equal to itself.
bool member_equal(py::handle self, py::handle other) {
    return member_equal_with(PyThreadState_Get(), self, other, nullptr);
}

std::optional<bool> stock_member_equality(py::handle a, py::handle b) {
    return stock_member_equality(a, b, nullptr);
}

std::optional<bool> stock_member_equality(py::handle a, py::handle b, const KnownNodes* known) {
    static PyObject* const eq_name = interned_name("__eq__");
    PyTypeObject* type = Py_TYPE(a.ptr());
    // The same object is equal before any method runs; another class may be asked first.
    if (a.is(b) || Py_TYPE(b.ptr()) != type) return std::nullopt;
    // The slot that looks `__eq__` up on the class and calls it, as Member's own does.
    auto* member_type = reinterpret_cast<PyTypeObject*>(member_classes().member.ptr());
    if (type->tp_richcompare == nullptr || type->tp_richcompare != member_type->tp_richcompare) {
        return std::nullopt;
    }
    if (!is_stock_eq(_PyType_Lookup(type, eq_name))) return std::nullopt;
    // The depth checks of the comparison and of the call it makes, with their messages.
    PyThreadState* thread = PyThreadState_Get();
    common::RecursionLevel comparison(thread, " in comparison");
    common::RecursionLevel call(thread, " while calling a Python object");
    return member_equal_with(thread, a, b, known);
}

Py_ssize_t member_hash(py::handle self) {
    static PyObject* const trace_name = interned_name("trace");
    Py_ssize_t hash = PyObject_Hash(plain_read(self, trace_name).ptr());
    if (hash == -1) throw py::error_already_set();
    return hash;
}

void bind_member_tree(py::module_& m) {
    bind_member_walk(m);
    m.attr("Member") = make_member(m);
    m.attr("ContainerMember") = make_container_member(m);
    stored_member_classes.call_once_and_store_result([&] {
        return MemberClasses{m.attr("Member"), m.attr("ContainerMember")};
    });
    looked_up_hash = reinterpret_cast<PyTypeObject*>(m.attr("Member").ptr())->tp_hash;
    m.attr("CodeMember") = make_code_member(m);
    m.attr("CodeContainerMember") = make_code_container(m);
    m.attr("DefinitionMember") = make_definition_member(m);
    remember_stock_attributes(m);
}

}  // namespace tamberlox::keldro::analysis::model
