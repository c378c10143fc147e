// ClassObject: the view of a live class, defined in a module or in another class. It keeps the
// class object itself: a change of the class statement is refused when it changes the bases and
// is otherwise nothing of its own (its body's members have their own changes), members added to
// the body are put into the live class by its nested Add, and its namespace is rewritten
// attribute by attribute, with the class told of each write, because a class's __dict__ is a
// read-only view.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/base/base_internal.hpp"
#include "keldro/objects/class_kinds/class_kinds_internal.hpp"

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::object current_core() {
    return common::cached_import<"tamberlox.keldro.core.core_handle", "core_handle">().attr(
        interned<"core">());
}

py::dict copy_of(py::handle mapping) {
    py::dict copy(common::steal(PyDict_New()));
    common::checked(PyDict_Update(copy.ptr(), mapping.ptr()));
    return copy;
}

[[noreturn]] void raise_lookup_error(py::handle self, py::handle key) {
    py::object error = base_module().attr("ObjectLookupError")(key, py::arg("parent") = self);
    PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
    throw py::error_already_set();
}

// ClassObject

py::list parent_types(py::object) {
    py::list types;
    types.append(class_kinds_module().attr(interned<"ClassObject">()));
    types.append(common::import_attr("tamberlox.keldro.objects.module_object", "ModuleObject"));
    return types;
}

// A name bound to a class defined under another name is an alias, not the class's definition;
// a class made by a call (namedtuple, the functional Enum) is bound by an assignment, whose
// change has no class header to compare.
bool matches(py::object, py::object member, py::object py_obj, py::object) {
    if (!truthy(common::cached_import<"inspect">().attr("isclass")(py_obj))) return false;
    if (!is_instance(member, model_kind("ClassMember"))) return false;
    py::object name = py_obj.attr(interned<"__name__">());
    return name.equal(py::str(member.attr(interned<"key">())));
}

// Reformatting the bases, or moving them to other lines, is no change: the trees are compared
// without their positions. Anything else in the header (decorators, keywords) is left alone.
py::object on_update(py::object self, py::object change) {
    py::object new_member = change.attr(interned<"new">());
    py::object old_bases =
        self.attr(interned<"member">()).attr(interned<"block">()).attr("node").attr("bases");
    py::object new_bases = new_member.attr(interned<"block">()).attr("node").attr("bases");
    py::object trees_equal = common::import_attr("tamberlox.keldro.utils.ast_utils", "trees_equal");
    if (truthy(trees_equal(old_bases, new_bases))) {
        py::object cls = class_kinds_module().attr(interned<"ClassObject">());
        return builtin("super")(cls, self).attr("on_update")(change);
    }
    py::object notices = common::import_attr("tamberlox.keldro.foundation.constants", "messages")
                             .attr("reload_notices");
    py::object message = notices.attr("base_class_changed")(
        self.attr(interned<"member">()).attr(interned<"full_name">()));
    py::object error_type =
        common::import_attr("tamberlox.keldro.foundation.errors", "ReloaderMessageError");
    py::object error = error_type(py::arg("message") = message);
    PyErr_SetObject(error_type.ptr(), error.ptr());
    throw py::error_already_set();
}

// The class is made equal to the mapping by its delta: only names whose binding differs are
// written and only names the mapping lacks are deleted, so another thread's write to an
// untouched attribute stays, and a metaclass that refuses some writes (an enumeration's members)
// is asked only for what changed. Every write goes through setattr and delattr on the class,
// which tell the class and its subclasses (their attribute caches and slots), so instances see
// the new values at once.
void apply_namespace(py::object self, py::object namespace_) {
    py::dict mapping(builtin("dict")(namespace_));
    py::object cls = self.attr(interned<"py_obj">());
    py::dict live(builtin("dict")(cls.attr(interned<"__dict__">())));
    py::tuple never_copied = py::make_tuple("__module__", "__doc__", "__dict__", "__weakref__");
    for (auto [name, value] : live) {
        if (never_copied.contains(name) || mapping.contains(name)) continue;
        py::delattr(cls, name);
    }
    for (auto [name, value] : mapping) {
        if (never_copied.contains(name)) continue;
        if (live.contains(name) && py::object(live[name]).is(value)) continue;
        py::setattr(cls, name, value);
    }
}

// A property accessor's key is not a name of the class: the accessor is the fget, fset or fdel
// of the property bound under the property's name.
py::object lookup_child(py::object self, py::object member) {
    if (!is_instance(member, model_kind("PropertyAccessorMember"))) {
        py::object cls = class_kinds_module().attr(interned<"ClassObject">());
        return builtin("super")(cls, self).attr(interned<"lookup_child">())(member);
    }
    py::object name = member.attr(interned<"name">());
    py::object live = call(self, interned<"namespace_dict">());
    if (common::checked(PySequence_Contains(live.ptr(), name.ptr())) == 0) {
        raise_lookup_error(self, name);
    }
    py::str accessor = py::str("f") + py::str(member.attr("accessor"));
    py::object function = py::getattr(live[name], accessor, py::none());
    // A name that no longer holds a property has no accessor to update.
    if (function.is_none()) raise_lookup_error(self, name);
    return py::make_tuple(name, function);
}

py::object to_public(py::object self) {
    return self.attr(interned<"build_public">())(
        common::import_attr("tamberlox.keldro.public", "Class"));
}

// ClassObject.Add

// Writes into `working` what the statement bound, rebound or unbound in its copy of `before`.
void adopt_statement(py::dict working, py::dict before, py::handle after) {
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(after)) {
        PyObject* old = PyDict_GetItemWithError(before.ptr(), name.ptr());
        if (old == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (old != value.ptr()) working[name] = value;
    }
    for (auto [name, value] : before) {
        if (common::checked(PyDict_Contains(after.ptr(), name.ptr())) == 1) continue;
        if (common::checked(PyDict_Contains(working.ptr(), name.ptr())) == 1) {
            common::checked(PyDict_DelItem(working.ptr(), name.ptr()));
        }
    }
}

// Each member is compiled or run against the class as it was before the action, and the class
// is written once, after all of them succeeded: a failing member leaves the class untouched.
// The snapshot for the rollback was taken in prepare, right before.
void add_execute(py::object self) {
    py::object obj = self.attr(interned<"obj">());
    py::object module = obj.attr(interned<"module">());
    py::object registry = current_core().attr(interned<"code_registry">());
    py::dict before = copy_of(call(obj, interned<"namespace_dict">()));
    py::dict working = copy_of(before);
    py::object method_member = model_kind("MethodMember");
    py::object accessor_member = model_kind("PropertyAccessorMember");
    // Read at the call, so a method kind that replaces it in the module is the one used.
    py::object method_kind = class_kinds_module().attr(interned<"MethodObject">());
    for (py::handle member : self.attr(interned<"added">())) {
        // A property's accessors are compiled in the class like methods, so each has the
        // __class__ cell that its later updates, compiled the same way, bring.
        if (is_instance(member, method_member) || is_instance(member, accessor_member)) {
            py::object compiled = method_kind.attr("compile_in_class")(obj, member);
            registry.attr("register")(compiled[py::int_(0)], module);
            working[member.attr(interned<"name">())] = compiled[py::int_(1)];
            continue;
        }
        py::object node = member.attr(interned<"block">()).attr("node");
        py::object result = obj.attr(interned<"exec_stmt">())(node);
        registry.attr("register_module_code")(result.attr(interned<"code">()), module);
        adopt_statement(working, before, result.attr(interned<"namespace">()));
    }
    obj.attr(interned<"apply_namespace">())(working);
}

py::object make_add(py::module_& m) {
    py::object container = base_module().attr(interned<"ContainerObject">());
    return common::ClassBuilder(m, "Add", py::make_tuple(container.attr(interned<"Add">())),
                                "ClassObject.Add")
        .field("obj", py::str("ClassObject"))
        .field("added", common::import_attr("typing", "List")[py::str("Member")])
        .method("execute", &add_execute)
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

}  // namespace

void define_class_kind(py::module_& m) {
    py::object container = base_module().attr(interned<"ContainerObject">());
    m.attr("ClassObject") =
        common::ClassBuilder(m, "ClassObject", py::make_tuple(container))
            .attr("Add", make_add(m))
            .field("member", py::str("ClassMember"))
            .field("type_name", class_var_of(builtin("str")), py::str("Class"))
            .class_method("priority", [](py::object) { return 30; })
            .class_method("parent_types", &parent_types)
            .class_method("matches", &matches, py::arg("member"), py::arg("py_obj"),
                          py::arg("container"))
            .method("on_update", &on_update, py::arg("change"))
            .method("apply_namespace", &apply_namespace, py::arg("namespace"))
            .method("lookup_child", &lookup_child, py::arg("member"))
            .method("to_public", &to_public)
            .build_dataclass(py::dict(base_module().attr("OBJECT_DATACLASS_OPTIONS")));
}

}  // namespace tamberlox::keldro::objects
