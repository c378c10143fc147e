// The member tree: every named definition of a source file as a member bound to its block and
// to its path from the module down. Here the five base classes and the operations of a single
// member; the container operations are in member_containers.cpp.
#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <vector>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_model/model_methods.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"
#include "keldro/utils/ast_utils/ast_utils.hpp"

namespace tamberlox::keldro::analysis::model {

using common::interned;

namespace {

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<MemberClasses> stored_member_classes;

// a + b, as the interpreter adds them.
py::object added(py::handle a, py::handle b) {
    return common::steal(PyNumber_Add(a.ptr(), b.ptr()));
}

py::object member_name(py::handle self) {
    return py::str(self.attr(interned<"key">()));
}

// The names of the member and of its ancestors, the root's first and the member's last. The
// root's own name is read only where it takes part.
std::vector<py::object> names_downward(py::handle member, bool with_root) {
    std::vector<py::object> names;
    py::object current = py::reinterpret_borrow<py::object>(member);
    for (;;) {
        py::object parent = attribute(current, interned<"parent">());
        if (parent.is_none() && !with_root) break;
        names.push_back(attribute(current, interned<"name">()));
        if (parent.is_none()) break;
        current = std::move(parent);
    }
    std::reverse(names.begin(), names.end());
    return names;
}

// Whether every name is a plain str, whose + is concatenation.
bool all_texts(const std::vector<py::object>& names) {
    return std::all_of(names.begin(), names.end(),
                       [](const py::object& name) { return PyUnicode_CheckExact(name.ptr()); });
}

// The names joined by ".": what adding them one after another with "." between gives.
py::object dotted(const std::vector<py::object>& names, std::size_t first) {
    py::list parts(names.size() - first);
    for (std::size_t i = first; i < names.size(); ++i) parts[i - first] = names[i];
    return common::steal(PyUnicode_Join(interned<".">().ptr(), parts.ptr()));
}

// The parent's full name, ".", the member's name, built in one pass up the tree.
py::object full_name(py::handle self) {
    std::vector<py::object> names = names_downward(self, true);
    if (all_texts(names)) return dotted(names, 0);
    py::object text = names.front();
    for (auto name = names.begin() + 1; name != names.end(); ++name) {
        text = added(added(text, interned<".">()), *name);
    }
    return text;
}

// The parent's relative name, ".", the member's name, leading dots removed at every step; the
// root's own name takes no part.
py::object relative_name(py::handle self) {
    std::vector<py::object> names = names_downward(self, false);
    if (names.empty()) return py::str("");
    if (all_texts(names)) {
        // Dots lead only while the text is empty: up to the first name that is not all dots.
        std::size_t first = 0;
        auto stripped = [](const py::object& name) {
            return name.attr(interned<"lstrip">())(interned<".">());
        };
        py::object head = stripped(names[0]);
        while (PyUnicode_GET_LENGTH(head.ptr()) == 0 && first + 1 < names.size()) {
            head = stripped(names[++first]);
        }
        names[first] = head;
        return dotted(names, first);
    }
    py::object text = py::str("");
    for (const py::object& name : names) {
        text = added(added(text, interned<".">()), name).attr(interned<"lstrip">())(".");
    }
    return text;
}

py::dict describe(py::handle self) {
    py::dict record;
    record["fullname"] = current_sanitizer().attr("full_name")(self.attr(interned<"full_name">()));
    return record;
}

bool was_moved(py::handle self) {
    py::object original = self.attr(interned<"original_trace">());
    return !original.equal(self.attr(interned<"trace">()));
}

void add_redefinition(py::handle self, py::handle other) {
    self.attr(interned<"redefinitions">()).attr(interned<"append">())(other);
}

// A member re-created elsewhere leads back to whatever is now defined where it was first built.
py::object current(py::handle self) {
    py::object held = py::reinterpret_borrow<py::object>(self);
    if (!was_moved(self)) return held;
    py::object original = self.attr(interned<"original_trace">());
    py::object info = member_module(self).attr(interned<"info">());
    py::object holder = info.attr(interned<"member_for_prefix">())(original);
    if (holder.is_none()) return held;
    py::object rest = trace_from(original, py::len(holder.attr(interned<"trace">())));
    py::object found = holder.attr(interned<"find">())(rest);
    return found.is_none() ? held : found;
}

// The new member gets a plain block: import members, the only ones re-created, need nothing
// more of their block than its node and lines.
py::object create(py::handle self, py::handle node, py::handle parent, py::handle member_type,
                  py::handle name) {
    py::object block_class = py::module_::import(kModuleModelModule).attr("SourceBlock");
    py::object block =
        block_class(node, parent.attr(interned<"block">()).attr(interned<"lines">()));
    bool named = !name.is_none() && common::checked(PyObject_IsTrue(name.ptr())) == 1;
    py::object key = named ? member_key_classes().key(name) : self.attr(interned<"key">());
    py::object member = member_type(py::arg("key") = key, py::arg("source_block") = block,
                                    py::arg("parent") = parent);
    member.attr(interned<"original_trace">()) = self.attr(interned<"original_trace">());
    member.attr(interned<"original_type">()) = self.attr(interned<"original_type">());
    return member;
}

bool has_directive(py::handle self, py::handle directive_type) {
    return member_has_directive(self, directive_type);
}

bool is_no_reload(py::handle self) {
    return has_no_reload_directive(self);
}

void rebind_lines(py::handle self, py::handle lines) {
    self.attr(interned<"block">()).attr(interned<"lines">()) = lines;
}

// The uses of the member's name in its parent's tree.
void collect_dependencies(py::handle self) {
    py::object parent = self.attr(interned<"parent">());
    assert_that(!parent.is_none());
    py::object tree = parent.attr(interned<"block">()).attr(interned<"node">());
    py::object name = self.attr(interned<"key">()).attr(interned<"name">());
    self.attr(interned<"dependencies">()) = name_uses(tree, name);
}

}  // namespace

// The trace below the parent's, the trace relative to the module, the original trace and kind,
// then the member's own dependency collection.
void member_post_init(py::handle self) {
    py::object parent = attribute(self, interned<"parent">());
    assert_that(!parent.is_none());
    py::object trace =
        added(attribute(parent, interned<"trace">()), attribute(self, interned<"key">()));
    store(self, interned<"trace">(), trace);
    // The parent's module is the member's: the walk up starts above the member.
    Py_ssize_t module_depth =
        PyObject_Length(attribute(member_module(parent), interned<"trace">()).ptr());
    if (module_depth < 0) throw py::error_already_set();
    store(self, interned<"relative_trace">(), trace_from(trace, module_depth));
    store(self, interned<"original_trace">(), trace);
    store(self, interned<"original_type">(), reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    call_own_method(self, interned<"collect_dependencies">());
}

namespace {

// A saved member leaves out its empty fields; the first read makes them again.
py::dict member_state(py::handle self) {
    py::dict state = common::steal(PyDict_Copy(self.attr(interned<"__dict__">()).ptr()));
    drop_empty_fields(state);
    return state;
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
        .attr("__post_init__", raw_method<"__post_init__", &member_post_init>(model_module_name()))
        .method("__repr__",
                [](py::handle self) { return py::repr(self.attr(interned<"trace">())); })
        .method("__str__", [](py::handle self) { return py::str(self.attr(interned<"trace">())); })
        .method("__getstate__", &member_state)
        .attr("block", block_property())
        .method("describe", &describe)
        .method("was_moved", &was_moved)
        .method("add_redefinition", &add_redefinition, py::arg("other"))
        .method("current", &current)
        .method("create", &create, py::arg("node"), py::arg("parent"), py::arg("member_type"),
                py::arg("name") = py::none())
        .attr("is_no_reload", raw_method<"is_no_reload", &is_no_reload>(model_module_name()))
        .attr("has_directive",
              raw_method<"has_directive", &has_directive, "directive_type">(model_module_name()));
    add_member_identity(builder, false)
        .method("rebind_lines", &rebind_lines, py::arg("lines"))
        .property("module", [](py::handle self) { return member_module(self); })
        .attr("full_name", raw_property<"full_name", &full_name>(model_module_name()))
        .attr("relative_name", raw_property<"relative_name", &relative_name>(model_module_name()))
        .attr("name", raw_property<"name", &member_name>(model_module_name()))
        .attr("collect_dependencies",
              raw_method<"collect_dependencies", &collect_dependencies>(model_module_name()));
    py::object member = model_dataclass(builder);
    read_empty_fields_lazily(member, {"redefinitions", "dependencies"});
    return member;
}

py::object make_code_member(py::module_& m) {
    common::ClassBuilder builder(m, "CodeMember", py::make_tuple(m.attr("Member")));
    add_member_identity(builder, true);
    return model_dataclass(builder);
}

py::object make_code_container(py::module_& m) {
    py::tuple bases = py::make_tuple(m.attr("ContainerMember"), m.attr("CodeMember"));
    common::ClassBuilder builder(m, "CodeContainerMember", bases);
    builder.field("block_type", block_type_annotation(m.attr("BodyBlock")), m.attr("BodyBlock"))
        .attr("__post_init__", raw_method<"__post_init__", &member_post_init>(model_module_name()))
        .attr("block", block_property());
    add_member_identity(builder, true);
    return model_dataclass(builder);
}

py::object make_definition_member(py::module_& m) {
    common::ClassBuilder builder(m, "DefinitionMember",
                                 py::make_tuple(m.attr("CodeContainerMember")));
    builder
        .field("block_type", block_type_annotation(m.attr("DefinitionBlock")),
               m.attr("DefinitionBlock"))
        .attr("block", block_property());
    add_member_identity(builder, true);
    return model_dataclass(builder);
}

}  // namespace

py::object current_sanitizer() {
    return py::module_::import("tamberlox.keldro.telemetry.sanitizer").attr("sanitizer");
}

bool member_has_directive(py::handle member, py::handle directive_type) {
    py::object directives =
        attribute(attribute(member, interned<"block">()), interned<"directives">());
    // A plain set without options, as most are, has nothing to go through.
    if (PyAnySet_CheckExact(directives.ptr()) && PySet_GET_SIZE(directives.ptr()) == 0) {
        return false;
    }
    for (py::handle directive : directives) {
        if (py::isinstance(directive, directive_type)) return true;
    }
    return false;
}

bool has_no_reload_directive(py::handle member) {
    return member_has_directive(
        member, common::cached_import<"tamberlox.keldro.source_analysis.directives", "NoReload">());
}

const MemberClasses& member_classes() {
    return stored_member_classes.get_stored();
}

bool is_member(py::handle value) {
    return py::isinstance(value, member_classes().member);
}

bool is_container(py::handle value) {
    return py::isinstance(value, member_classes().container);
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
    py::object eq = raw_method<"__eq__", &member_equal, "other">(model_module_name());
    py::object hash = raw_method<"__hash__", &member_hash>(model_module_name());
    if (hash_first) return builder.attr("__hash__", hash).attr("__eq__", eq);
    return builder.attr("__eq__", eq).attr("__hash__", hash);
}

py::handle model_module_name() {
    return interned<"tamberlox.keldro.source_analysis.module_model">();
}

py::object block_property() {
    return field_property("source_block");
}

void assert_that(bool condition) {
    if (condition) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

py::object member_module(py::handle self) {
    py::object member = py::reinterpret_borrow<py::object>(self);
    for (py::object parent = attribute(member, interned<"parent">()); !parent.is_none();
         parent = attribute(member, interned<"parent">())) {
        member = std::move(parent);
    }
    return member;
}

py::object trace_from(py::handle trace, Py_ssize_t first) {
    py::object start = common::steal(PyLong_FromSsize_t(first));
    py::object rest = common::steal(PySlice_New(start.ptr(), Py_None, Py_None));
    return common::steal(PyObject_GetItem(trace.ptr(), rest.ptr()));
}

// Traces are compared first: they tell most members apart at once, and two trees are compared
// only for members at the same path. A tree is equal to itself.
bool member_equal(py::handle self, py::handle other) {
    if (!is_member(other)) return false;
    py::object theirs = other.attr(interned<"block">()).attr(interned<"node">());
    py::object ours = self.attr(interned<"block">()).attr(interned<"node">());
    py::object our_trace = self.attr(interned<"trace">());
    if (!our_trace.equal(other.attr(interned<"trace">()))) return false;
    if (theirs.is(ours)) return true;
    return utils::ast_nodes::ast_equal(theirs, ours);
}

Py_ssize_t member_hash(py::handle self) {
    return py::hash(self.attr(interned<"trace">()));
}

void bind_member_tree(py::module_& m) {
    bind_member_walk(m);
    m.attr("Member") = make_member(m);
    m.attr("ContainerMember") = make_container_member(m);
    stored_member_classes.call_once_and_store_result(
        [&] { return MemberClasses{m.attr("Member"), m.attr("ContainerMember")}; });
    m.attr("CodeMember") = make_code_member(m);
    m.attr("CodeContainerMember") = make_code_container(m);
    m.attr("DefinitionMember") = make_definition_member(m);
}

}  // namespace tamberlox::keldro::analysis::model
