// IterableObject, the abstract container kind of a list or tuple bound in a module or class,
// whose namespace is the sequence keyed by position; ListObject and TupleObject. A changed list
// keeps its identity and takes the new items, so every holder of it sees them; a tuple cannot
// change, so the new one takes its place wherever a namespace binds the old one.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"

#include <cstdint>

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

bool is_instance(py::handle value, PyTypeObject* type) {
    return common::checked(PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(type))) !=
           0;
}

// IterableObject

py::list module_or_class(py::object) {
    return kinds_list({module_object_kind(), class_object_kind()});
}

py::dict positions(py::object self) {
    py::dict items;
    std::size_t position = 0;
    for (py::handle item : self.attr(interned<"py_obj">())) {
        items[py::int_(position++)] = item;
    }
    return items;
}

py::list on_update(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr(interned<"Update">())(self, change.attr(interned<"new">())));
    return actions;
}

py::object make_iterable_object(py::module_& m) {
    py::object base = base_module();
    return common::ClassBuilder(
               m, "IterableObject",
               py::make_tuple(base.attr("ContainerObject"), common::cached_import<"abc", "ABC">()))
        .field("type_name", class_var_of(builtin("str")), py::str("Iterable"))
        .class_method("parent_types", &module_or_class)
        .method("to_public", [](py::object self) { return public_view(self, "Iterable"); })
        .method("namespace_dict", &positions)
        // Nothing inside a list or tuple is an object of its own.
        .method(
            "child_for", [](py::object, py::object) { return py::none(); }, py::arg("member"))
        .method(
            "find_child",
            [](py::object self, py::object member) {
                return self.attr(interned<"child_for">())(member);
            },
            py::arg("member"))
        .method("on_update", &on_update, py::arg("change"))
        .method(
            "on_add", [](py::object, py::object) { return py::list(); }, py::arg("change"))
        .build_dataclass(py::dict(base.attr("OBJECT_DATACLASS_OPTIONS")));
}

// ListObject

py::object right_hand_side(py::handle action) {
    return action.attr(interned<"new">())
        .attr(interned<"block">())
        .attr(interned<"node">())
        .attr(interned<"value">());
}

// The snapshot is the list's items, keyed by position, as they are just before the update runs.
void list_update_prepare(py::object self) {
    call(kind_steps(self, {"ListObject", "Update"}), interned<"prepare">());
    py::object items = call(self.attr(interned<"obj">()), interned<"namespace_dict">());
    self.attr(interned<"namespace_snapshot">()) = take_snapshot(self, items);
}

// The name's binding in the list's container: where a name that no longer holds a list is bound.
void bind_in_parent(py::handle obj, py::handle value) {
    py::setattr(obj.attr(interned<"parent">()).attr(interned<"py_obj">()),
                obj.attr(interned<"key">()), value);
}

// A new value of any iterable kind becomes the items of the same list, so whoever holds the
// list sees them; a value that is no sequence of items (a number, None, a text, whose
// characters were never meant as items) is a new binding of the name.
bool fills_a_list(py::handle value) {
    if (PyList_Check(value.ptr())) return true;
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        PyByteArray_Check(value.ptr())) {
        return false;
    }
    return py::isinstance<py::iterable>(value);
}

void list_update_execute(py::object self) {
    py::object value =
        self.attr(interned<"parent">()).attr(interned<"eval_expr">())(right_hand_side(self));
    py::object obj = self.attr(interned<"obj">());
    if (!fills_a_list(value)) {
        // The name now holds another kind of value: it is bound as a fresh import binds it, and
        // the list, which others may hold, is left as it was.
        bind_in_parent(obj, value);
        self.attr("rebound") = true;
        return;
    }
    obj.attr(interned<"update">())(value);
    self.attr("applied") = true;
}

// An update whose new value failed has not touched the list, so there is nothing to put back.
void list_update_rollback(py::object self) {
    if (truthy(self.attr("rebound"))) {
        py::object obj = self.attr(interned<"obj">());
        bind_in_parent(obj, obj.attr(interned<"py_obj">()));
        self.attr("rebound") = false;
        return;
    }
    py::object snapshot = self.attr(interned<"namespace_snapshot">());
    if (snapshot.is_none() || !truthy(self.attr("applied"))) return;
    py::list items(snapshot.attr("values")());
    self.attr(interned<"obj">()).attr(interned<"update">())(items);
    self.attr("applied") = false;
}

// The new items are all produced before the list is touched, and then take the place of the old
// ones in one step: a reader never sees the list empty, and a value that fails to iterate
// leaves it as it was.
void list_update(py::object self, py::object new_items) {
    py::list items(new_items);
    common::checked(
        PySequence_SetSlice(self.attr(interned<"py_obj">()).ptr(), 0, PY_SSIZE_T_MAX, items.ptr()));
}

py::dict not_applied() {
    py::dict options;
    options["init"] = false;
    options["compare"] = false;
    options["default"] = false;
    return options;
}

py::object make_list_update(py::module_& m, py::handle iterable) {
    py::object base = base_module();
    return common::ClassBuilder(m, "Update", py::make_tuple(iterable.attr("Update")),
                                "ListObject.Update")
        .field("obj", py::str("ListObject"))
        .field("new", py::str("VariableMember"))
        .field("applied", builtin("bool"), field_options(not_applied()))
        .field("rebound", builtin("bool"), field_options(not_applied()))
        .method("prepare", &list_update_prepare)
        .method("execute", &list_update_execute)
        .method("rollback", &list_update_rollback)
        .build_dataclass(py::dict(base.attr("ACTION_DATACLASS_OPTIONS")));
}

py::object make_list_object(py::module_& m, py::handle iterable) {
    py::object base = base_module();
    return common::ClassBuilder(m, "ListObject", py::make_tuple(iterable))
        .attr("Update", make_list_update(m, iterable))
        .field("py_obj", common::import_attr("typing", "List")[any_type()])
        .field("type_name", class_var_of(builtin("str")), py::str("List"))
        .class_method(
            "matches",
            [](py::object, py::object, py::object py_obj, py::object) {
                return is_instance(py_obj, &PyList_Type);
            },
            py::arg("member"), py::arg("py_obj"), py::arg("container"))
        .method("to_public", [](py::object self) { return public_view(self, "List"); })
        .method("update", &list_update, py::arg("new"))
        .build_dataclass(py::dict(base.attr("OBJECT_DATACLASS_OPTIONS")));
}

// TupleObject

// The whole statement runs in a copy of the parent's namespace; the new tuple then replaces the
// old one in every namespace that binds it, the parent's own among them.
void tuple_deep_update_execute(py::object self) {
    py::object obj = self.attr(interned<"obj">());
    py::object node =
        self.attr(interned<"new">()).attr(interned<"block">()).attr(interned<"node">());
    py::object result = self.attr(interned<"parent">()).attr(interned<"exec_stmt">())(node);
    py::object name = obj.attr(interned<"member">()).attr(interned<"name">());
    py::object new_value = result.attr(interned<"namespace">())[name];
    self.attr(interned<"replace_references">())(obj.attr(interned<"py_obj">()), new_value);
}

py::object make_tuple_deep_update(py::module_& m) {
    py::object base = base_module();
    return common::ClassBuilder(m, "DeepUpdate",
                                py::make_tuple(base.attr("ReloadableObject").attr("DeepUpdate")),
                                "TupleObject.DeepUpdate")
        .field("obj", py::str("TupleObject"))
        .field("new", py::str("VariableMember"))
        .method("execute", &tuple_deep_update_execute)
        .build_dataclass(py::dict(base.attr("ACTION_DATACLASS_OPTIONS")));
}

py::list tuple_on_update(py::object self, py::object change) {
    py::list actions;
    actions.append(self.attr(interned<"DeepUpdate">())(self, change.attr(interned<"new">())));
    return actions;
}

py::object make_tuple_object(py::module_& m, py::handle iterable) {
    py::object base = base_module();
    return common::ClassBuilder(m, "TupleObject", py::make_tuple(iterable))
        .attr("DeepUpdate", make_tuple_deep_update(m))
        .field("py_obj", any_type())
        .field("type_name", class_var_of(builtin("str")), py::str("Tuple"))
        .class_method(
            "matches",
            [](py::object, py::object, py::object py_obj, py::object) {
                return is_instance(py_obj, &PyTuple_Type);
            },
            py::arg("member"), py::arg("py_obj"), py::arg("container"))
        .method("on_update", &tuple_on_update, py::arg("change"))
        .method("to_public", [](py::object self) { return public_view(self, "Tuple"); })
        .build_dataclass(py::dict(base.attr("OBJECT_DATACLASS_OPTIONS")));
}

}  // namespace

void define_iterable_kinds(py::module_& m) {
    py::object iterable = make_iterable_object(m);
    add_exported(m, "IterableObject", iterable);
    add_exported(m, "ListObject", make_list_object(m, iterable));
    add_exported(m, "TupleObject", make_tuple_object(m, iterable));
}

}  // namespace tamberlox::keldro::objects
