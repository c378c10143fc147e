// DictionaryObject, a live dict that a container binds, itself a container whose children are
// its entries; DictionaryItemObject, one entry. Source entries are tied to live ones anew on
// every reload: the entry's key expression is evaluated where the dictionary is bound, and the
// key found is looked up in the live dict. Entries are written only after every new value has
// been evaluated, and only by their delta, so the program's own entries (keys it added at run
// time) stay.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::dict copy_of(py::handle mapping) {
    py::dict copy(common::steal(PyDict_New()));
    common::checked(PyDict_Update(copy.ptr(), mapping.ptr()));
    return copy;
}

py::object key_source(py::handle member) {
    return member.attr(interned<"key">()).attr(interned<"source">());
}

// {key: value} as a display of its own, placed at the value's lines so an error points there.
py::object one_entry_display(py::handle key_node, py::handle value_node) {
    const py::object& ast = common::cached_import<"ast">();
    py::list keys;
    keys.append(key_node);
    py::list values;
    values.append(value_node);
    py::object display = ast.attr("Dict")(py::arg("keys") = keys, py::arg("values") = values);
    ast.attr("copy_location")(display, value_node);
    return ast.attr("fix_missing_locations")(display);
}

// DictionaryObject

// The key is evaluated where the dictionary is bound; a key the live dict lacks reads as None.
py::tuple key_and_value(py::object self, py::object member) {
    py::object key =
        self.attr(interned<"parent">()).attr(interned<"eval_expr">())(key_source(member));
    py::object value = self.attr(interned<"py_obj">()).attr(interned<"get">())(key);
    return py::make_tuple(key, value);
}

py::list any_container(py::object) {
    py::list types;
    types.append(base_module().attr(interned<"ContainerObject">()));
    return types;
}

// Every new entry is evaluated before the live dict is touched; existing entries keep their
// place, new keys go to the end in the order given.
void add_execute(py::object self) {
    py::object obj = self.attr(interned<"obj">());
    py::object parent = obj.attr(interned<"parent">());
    py::dict entries;
    for (py::handle member : self.attr(interned<"added">())) {
        py::object display = one_entry_display(
            key_source(member), member.attr(interned<"block">()).attr(interned<"node">()));
        entries.attr("update")(parent.attr(interned<"eval_expr">())(display));
    }
    py::dict mapping = copy_of(call(obj, interned<"namespace_dict">()));
    mapping.attr("update")(entries);
    obj.attr(interned<"apply_namespace">())(mapping);
}

// A change of a display is carried by the changes of its entries. A dict bound by any other
// expression (dict(a=1), a call, a comprehension) has no entries in the model, so its edit would
// be lost: the statement runs again instead, or, for an entry of another dictionary, the entry
// is evaluated again.
py::list dictionary_on_update(py::object self, py::object change) {
    const py::object& ast = common::cached_import<"ast">();
    py::object new_member = change.attr(interned<"new">());
    py::object node = new_member.attr(interned<"block">()).attr(interned<"node">());
    py::list actions;
    if (is_instance(node, ast.attr("stmt"))) {
        py::object value = py::getattr(node, interned<"value">(), py::none());
        if (is_instance(value, ast.attr("Dict"))) return actions;
        actions.append(self.attr(interned<"Update">())(self, new_member));
        return actions;
    }
    if (is_instance(node, ast.attr("Dict"))) return actions;
    actions.append(value_kind("DictionaryItemObject").attr("Update")(self, new_member));
    return actions;
}

py::object make_dictionary_add(py::module_& m) {
    py::object base = base_module();
    return common::ClassBuilder(m, "Add", py::make_tuple(base.attr("ContainerObject").attr("Add")),
                                "DictionaryObject.Add")
        .field("obj", py::str("DictionaryObject"))
        .field("added", common::import_attr("typing", "List")[py::str("DictionaryItemMember")])
        .method("execute", &add_execute)
        .build_dataclass(py::dict(base.attr("ACTION_DATACLASS_OPTIONS")));
}

py::object make_dictionary_object(py::module_& m) {
    py::object base = base_module();
    return common::ClassBuilder(m, "DictionaryObject", py::make_tuple(base.attr("ContainerObject")))
        .attr("Add", make_dictionary_add(m))
        .field("member", py::str("DictionaryMember"))
        .field("type_name", class_var_of(builtin("str")), py::str("Dictionary"))
        .class_method("parent_types", &any_container)
        .class_method(
            "matches",
            [](py::object, py::object, py::object py_obj, py::object) {
                return PyDict_Check(py_obj.ptr()) != 0;
            },
            py::arg("member"), py::arg("py_obj"), py::arg("container"))
        .class_method("priority", [](py::object) { return 1000; })
        .method("on_update", &dictionary_on_update, py::arg("change"))
        .method("key_and_value", &key_and_value, py::arg("member"))
        // A child is found by its evaluated key, not by the text of its member's key.
        .method(
            "lookup_child",
            [](py::object self, py::object member) {
                return self.attr(interned<"key_and_value">())(member);
            },
            py::arg("member"))
        .method("namespace_dict", [](py::object self) { return self.attr(interned<"py_obj">()); })
        .method(
            "set_attr",
            [](py::object self, py::object obj) {
                self.attr(interned<"py_obj">())[obj.attr(interned<"key">())] =
                    obj.attr(interned<"py_obj">());
            },
            py::arg("obj"))
        // A key the program removed already makes the deletion fail.
        .method(
            "delete_attr",
            [](py::object self, py::object obj) {
                common::checked(PyObject_DelItem(self.attr(interned<"py_obj">()).ptr(),
                                                 obj.attr(interned<"key">()).ptr()));
            },
            py::arg("obj"))
        .method("to_public", [](py::object self) { return public_view(self, "Dictionary"); })
        .build_dataclass(py::dict(base.attr("OBJECT_DATACLASS_OPTIONS")));
}

// DictionaryItemObject

// The old key, evaluated among the dictionary's own entries (a name equal to a string key reads
// that entry), with the new value; the entry is replaced in place and no other key is touched.
void item_update_execute(py::object self) {
    py::object obj = self.attr(interned<"obj">());
    py::object dictionary = obj.attr(interned<"parent">());
    py::object display = one_entry_display(
        key_source(obj.attr(interned<"member">())),
        self.attr(interned<"new">()).attr(interned<"block">()).attr(interned<"node">()));
    py::object entry = dictionary.attr(interned<"eval_expr">())(display);
    call(dictionary, interned<"namespace_dict">()).attr("update")(entry);
}

py::object make_item_update(py::module_& m) {
    py::object base = base_module();
    return common::ClassBuilder(m, "Update",
                                py::make_tuple(base.attr("ReloadableObject").attr("Update")),
                                "DictionaryItemObject.Update")
        // Also run for a dictionary that is an entry of another (DictionaryObject.on_update).
        .field("obj", py::str("DictionaryItemObject"))
        .field("new", py::str("DictionaryItemMember"))
        .method("execute", &item_update_execute)
        .build_dataclass(py::dict(base.attr("ACTION_DATACLASS_OPTIONS")));
}

// The generic delete puts the entry back on rollback. When the deletion failed (the program had
// removed the key already) there is nothing to put back: the value the entry was found with
// would be stored under a key the dict does not hold.
py::object make_item_delete(py::module_& m) {
    py::object base = base_module();
    py::dict removed_options;
    removed_options["init"] = false;
    removed_options["compare"] = false;
    removed_options["default"] = false;
    return common::ClassBuilder(m, "Delete",
                                py::make_tuple(base.attr("ReloadableObject").attr("Delete")),
                                "DictionaryItemObject.Delete")
        .field("removed", builtin("bool"), field_options(removed_options))
        .method("execute",
                [](py::object self) {
                    call(kind_steps(self, {"DictionaryItemObject", "Delete"}),
                         interned<"execute">());
                    self.attr("removed") = true;
                })
        .method("rollback",
                [](py::object self) {
                    if (!truthy(self.attr("removed"))) return;
                    call(kind_steps(self, {"DictionaryItemObject", "Delete"}),
                         interned<"rollback">());
                    self.attr("removed") = false;
                })
        .build_dataclass(py::dict(base.attr("ACTION_DATACLASS_OPTIONS")));
}

py::list dictionary_only(py::object) {
    py::list types;
    types.append(value_kind("DictionaryObject"));
    return types;
}

py::object make_item_object(py::module_& m) {
    py::object base = base_module();
    return common::ClassBuilder(m, "DictionaryItemObject",
                                py::make_tuple(base.attr("ReloadableObject")))
        .attr("Update", make_item_update(m))
        .attr("Delete", make_item_delete(m))
        .field("member", py::str("DictionaryItemMember"))
        .field("type_name", class_var_of(builtin("str")), py::str("DictionaryItem"))
        .class_method("parent_types", &dictionary_only)
        .class_method(
            "matches", [](py::object, py::object, py::object, py::object) { return true; },
            py::arg("member"), py::arg("py_obj"), py::arg("container"))
        .class_method("priority", [](py::object) { return 500; })
        .build_dataclass(py::dict(base.attr("OBJECT_DATACLASS_OPTIONS")));
}

}  // namespace

void define_dictionary_kinds(py::module_& m) {
    add_exported(m, "DictionaryObject", make_dictionary_object(m));
    add_exported(m, "DictionaryItemObject", make_item_object(m));
}

}  // namespace tamberlox::keldro::objects
