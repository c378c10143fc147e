// EnumObject and EnumAttrObject: the views of a live enumeration and of one of its members.
// Both keep what is live: the enumeration class and every member that exists stay the same
// objects, so code holding them goes on working. What a reload changes is the enumeration's
// bookkeeping (its three member tables), the attributes bound on the class, and a member's
// _value_. A new member is made by a fresh run of the class statement and then given the live
// class; the fresh class is dropped.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/base/base_internal.hpp"
#include "keldro/objects/class_kinds/class_kinds_internal.hpp"

#include <unordered_set>
#include <vector>

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

constexpr const char* kTableNames[] = {"_member_names_", "_member_map_", "_value2member_map_"};

// Read from the enum module at each call, as the developer's program sees it.
py::object enum_base() {
    return common::cached_import<"enum">().attr("Enum");
}

py::object this_kind(const char* name) {
    return class_kinds_module().attr(name);
}

// super(<kind>.<action>, self), or super(<kind>, self) without an action.
py::object super_of(const char* kind, const char* action, py::handle self) {
    py::object cls = this_kind(kind);
    if (action != nullptr) cls = cls.attr(action);
    return builtin("super")(cls, self);
}

py::object not_a_parameter(py::object default_value) {
    py::dict options;
    options["init"] = false;
    options["compare"] = false;
    options["default"] = std::move(default_value);
    return field_options(options);
}

py::object table_type() {
    return common::import_attr("typing", "Dict")[py::make_tuple(builtin("str"), any_type())];
}

// The three tables as they stand, each a new list or dict, in their fixed order.
py::dict copy_tables(py::handle enum_class) {
    py::dict tables;
    for (const char* name : kTableNames) {
        py::object table = enum_class.attr(name);
        tables[name] = PyList_Check(table.ptr()) ? py::object(builtin("list")(table))
                                                 : py::object(builtin("dict")(table));
    }
    return tables;
}

// Each table is put back into the object the enumeration holds, so a view taken of it earlier
// (`__members__` is a proxy of the member map) shows the restored table, in the saved order. The
// saved copies stay the action's own.
void restore_tables(py::handle enum_class, py::handle tables) {
    for (auto [name, saved] : py::reinterpret_borrow<py::dict>(tables)) {
        py::object table = enum_class.attr(name);
        if (PyList_Check(table.ptr())) {
            common::checked(PySequence_SetSlice(table.ptr(), 0, PY_SSIZE_T_MAX, saved.ptr()));
            continue;
        }
        table.attr("clear")();
        table.attr("update")(saved);
    }
}

bool binds_in_class(py::handle enum_class, py::handle name, py::handle value) {
    py::object namespace_ = enum_class.attr(interned<"__dict__">());
    if (common::checked(PySequence_Contains(namespace_.ptr(), name.ptr())) == 0) return false;
    return value.is_none() || py::object(namespace_[name]).is(value);
}

bool is_hashable(py::handle value) {
    if (PyObject_Hash(value.ptr()) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The keys of the value map that lead to `member`, and those that lead to no member of the
// member map: the pseudo-members a flag makes for combined values, which an edit of a value may
// have made wrong and the flag makes again on demand.
std::vector<py::object> stale_value_keys(py::handle enum_class, py::handle member) {
    std::unordered_set<PyObject*> members;
    for (py::handle value : enum_class.attr("_member_map_").attr("values")()) {
        members.insert(value.ptr());
    }
    std::vector<py::object> keys;
    py::object value_map = enum_class.attr("_value2member_map_");
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(builtin("dict")(value_map))) {
        if (value.is(member) || members.count(value.ptr()) == 0) {
            keys.push_back(py::reinterpret_borrow<py::object>(key));
        }
    }
    return keys;
}

// Maps the member's value to it, as the enumeration does when it is made: an unhashable value is
// found by a search of the members, and a value another member has keeps that member.
void map_value(py::handle enum_class, py::handle member) {
    py::object value = member.attr("_value_");
    if (!is_hashable(value)) return;
    py::object value_map = enum_class.attr("_value2member_map_");
    if (common::checked(PySequence_Contains(value_map.ptr(), value.ptr())) == 1) return;
    value_map[value] = member;
}

// EnumObject

py::list enum_parent_types(py::object) {
    py::list types;
    types.append(common::import_attr("tamberlox.keldro.objects.module_object", "ModuleObject"));
    types.append(this_kind("ClassObject"));
    return types;
}

// A name bound to an enumeration made by a call (Enum("Color", "RED GREEN")) or to an
// enumeration defined elsewhere is a variable: the view of a class statement would answer its
// change by reading a class header it does not have.
bool enum_matches(py::object, py::object member, py::object py_obj, py::object) {
    if (!PyType_Check(py_obj.ptr())) return false;
    if (common::checked(PyObject_IsSubclass(py_obj.ptr(), enum_base().ptr())) == 0) return false;
    return is_instance(member, model_kind("ClassMember"));
}

// A member named like a dynamic attribute of enumerations (name, value) is kept only in the
// member map, not bound on the class.
py::object enum_lookup_child(py::object self, py::object member) {
    try {
        return super_of("EnumObject", nullptr, self).attr(interned<"lookup_child">())(member);
    } catch (py::error_already_set& error) {
        if (!error.matches(base_module().attr("ObjectLookupError"))) throw;
        py::object key = member.attr(interned<"key">()).attr(interned<"text">());
        py::object members = self.attr(interned<"py_obj">()).attr("_member_map_");
        if (common::checked(PySequence_Contains(members.ptr(), key.ptr())) == 0) throw;
        return py::make_tuple(key, members[key]);
    }
}

// EnumObject.Add

// One added method (or property accessor) is put into the class as into any class.
bool adds_one_function(py::handle self) {
    py::object added = self.attr(interned<"added">());
    if (py::len(added) != 1) return false;
    return is_instance(added[py::int_(0)], model_kind("FunctionMember"));
}

void add_prepare(py::object self) {
    call(super_of("EnumObject", "Add", self), interned<"prepare">());
    py::object enum_class = self.attr(interned<"obj">()).attr(interned<"py_obj">());
    self.attr("member_tables") = copy_tables(enum_class);
}

// Binds the fresh member `value` under `name` in the live enumeration. A fresh alias (a value an
// earlier member already has) stands for that earlier member, whose live object is the one bound.
void add_member(py::object self, py::handle enum_class, py::str name, py::object value) {
    py::object member_map = enum_class.attr("_member_map_");
    py::str canonical_name(value.attr("_name_"));
    bool alias = !canonical_name.equal(name);
    if (alias) {
        if (common::checked(PySequence_Contains(member_map.ptr(), canonical_name.ptr())) == 0) {
            alias = false;  // its canonical member is no member of the live class
        } else {
            value = member_map[canonical_name];
        }
    }
    py::setattr(enum_class, name, value);
    self.attr("bound_names").attr("append")(name);
    if (!alias) {
        value.attr(interned<"__class__">()) = enum_class;
        if (py::hasattr(value, "__objclass__")) value.attr("__objclass__") = enum_class;
        enum_class.attr("_member_names_").attr("append")(name);
    }
    member_map[name] = value;
    if (!alias) map_value(enum_class, value);
}

// The names of `table` that `fresh` holds, in the order `fresh` has them, then the others in
// their own order.
py::list in_order_of(py::handle fresh, py::handle table) {
    py::list order;
    for (py::handle name : fresh) {
        if (common::checked(PySequence_Contains(table.ptr(), name.ptr())) == 1) order.append(name);
    }
    for (py::handle name : table) {
        if (common::checked(PySequence_Contains(order.ptr(), name.ptr())) == 0) order.append(name);
    }
    return order;
}

// Members added back take their place in the text, as a fresh import orders them: the tables
// follow the fresh class made from the new text. The member map is ordered by taking out and
// putting back, one at a time, the names from the first one out of place on, so it lacks at
// most one name at any moment.
void follow_text_order(py::handle enum_class, py::handle fresh) {
    py::list names = enum_class.attr("_member_names_");
    py::list ordered = in_order_of(fresh.attr("_member_names_"), names);
    if (!ordered.equal(names)) {
        common::checked(PySequence_SetSlice(names.ptr(), 0, PY_SSIZE_T_MAX, ordered.ptr()));
    }
    py::object member_map = enum_class.attr("_member_map_");
    py::list keys(member_map.attr("keys")());
    py::list wanted = in_order_of(fresh.attr("_member_map_").attr("keys")(), keys);
    std::size_t first = 0;
    while (first < keys.size() && py::object(keys[first]).equal(wanted[first])) ++first;
    for (std::size_t i = first; i < wanted.size(); ++i) {
        py::object name = wanted[i];
        py::object member = member_map.attr("pop")(name);
        member_map[name] = member;
    }
}

void add_execute(py::object self) {
    if (adds_one_function(self)) {
        call(super_of("EnumObject", "Add", self), interned<"execute">());
        return;
    }
    py::object obj = self.attr(interned<"obj">());
    py::object enum_class = obj.attr(interned<"py_obj">());
    py::object node = self.attr(interned<"new">()).attr(interned<"block">()).attr("node");
    py::object result = obj.attr(interned<"parent">()).attr(interned<"exec_stmt">())(node);
    py::object fresh = result.attr("new_values")[obj.attr(interned<"member">()).attr("name")];
    py::object variable = model_kind("VariableMember");
    for (py::handle member : self.attr(interned<"added">())) {
        if (!is_instance(member, variable)) continue;
        py::str name(member.attr(interned<"name">()));
        add_member(self, enum_class, name, fresh.attr(name));
    }
    follow_text_order(enum_class, fresh);
}

// Only the names this action bound are taken out again: a name it did not bind (a member that
// is no variable, or one after a failure) may be bound by something else, or by nothing.
void add_rollback(py::object self) {
    if (adds_one_function(self)) {
        if (py::getattr(self, "namespace_snapshot", py::none()).is_none()) return;
        call(super_of("EnumObject", "Add", self), interned<"rollback">());
        return;
    }
    py::object tables = self.attr("member_tables");
    if (tables.is_none()) return;
    py::object obj = self.attr(interned<"obj">());
    py::object enum_class = obj.attr(interned<"py_obj">());
    // The member map must no longer hold the names before the class lets them go.
    restore_tables(enum_class, tables);
    py::setattr(obj.attr(interned<"parent">()).attr(interned<"py_obj">()),
                py::str(obj.attr(interned<"member">()).attr(interned<"name">())), enum_class);
    py::list bound(self.attr("bound_names"));
    for (py::ssize_t i = py::len(bound) - 1; i >= 0; --i) {
        py::object name = bound[i];
        if (binds_in_class(enum_class, name, py::none())) py::delattr(enum_class, name);
    }
    self.attr("bound_names").attr("clear")();
}

py::object make_enum_add(py::module_& m) {
    py::object container = base_module().attr(interned<"ContainerObject">());
    py::dict names_options;
    names_options["init"] = false;
    names_options["compare"] = false;
    names_options["default_factory"] = builtin("list");
    return common::ClassBuilder(m, "Add", py::make_tuple(container.attr(interned<"Add">())),
                                "EnumObject.Add")
        .field("obj", py::str("EnumObject"))
        .field("added", common::import_attr("typing", "List")[py::str("Member")])
        // Taken in prepare, right before the action changes the tables.
        .field("member_tables", table_type(), not_a_parameter(py::none()))
        .field("bound_names", common::import_attr("typing", "List")[builtin("str")],
               field_options(names_options))
        .method("prepare", &add_prepare)
        .method("execute", &add_execute)
        .method("rollback", &add_rollback)
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

// EnumAttrObject

py::list attr_parent_types(py::object) {
    py::list types;
    types.append(this_kind("EnumObject"));
    return types;
}

bool attr_matches(py::object, py::object, py::object py_obj, py::object) {
    return is_instance(py_obj, enum_base());
}

// EnumAttrObject.Update

py::object enumeration_of(py::handle action) {
    return action.attr(interned<"obj">()).attr(interned<"parent">()).attr(interned<"py_obj">());
}

void update_prepare(py::object self) {
    call(super_of("EnumAttrObject", "Update", self), interned<"prepare">());
    self.attr("old_value") =
        self.attr(interned<"obj">()).attr(interned<"py_obj">()).attr("_value_");
    self.attr("value_map") = builtin("dict")(enumeration_of(self).attr("_value2member_map_"));
}

// The new class statement runs where the enumeration is defined, as the enumeration's own
// addition runs it: run inside the enumeration, its members would be lent to the module's
// globals and hide the module's names of the same spelling from the class body.
void update_execute(py::object self) {
    py::object new_member = self.attr(interned<"new">());
    py::object new_enum = new_member.attr(interned<"parent">());
    if (!truthy(new_enum)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object obj = self.attr(interned<"obj">());
    py::object enum_view = self.attr(interned<"parent">());
    py::object result =
        enum_view.attr(interned<"parent">())
            .attr(interned<"exec_stmt">())(new_enum.attr(interned<"block">()).attr("node"));
    py::object fresh = result.attr("new_values")[new_enum.attr(interned<"name">())];
    py::object fresh_member = fresh.attr(py::str(obj.attr(interned<"member">()).attr("name")));
    py::object member = obj.attr(interned<"py_obj">());
    member.attr("_value_") = fresh_member.attr("_value_");
    // Looking the member up by its new value finds it, and by its old value no longer does.
    py::object enum_class = enum_view.attr(interned<"py_obj">());
    py::object value_map = enum_class.attr("_value2member_map_");
    for (const py::object& key : stale_value_keys(enum_class, member)) {
        value_map.attr("pop")(key, py::none());
    }
    map_value(enum_class, member);
}

void update_rollback(py::object self) {
    py::object value_map = self.attr("value_map");
    if (value_map.is_none()) return;
    self.attr(interned<"obj">()).attr(interned<"py_obj">()).attr("_value_") =
        self.attr("old_value");
    py::dict tables;
    tables["_value2member_map_"] = value_map;
    restore_tables(enumeration_of(self), tables);
}

py::object make_attr_update(py::module_& m) {
    py::object reloadable = base_module().attr(interned<"ReloadableObject">());
    return common::ClassBuilder(m, "Update", py::make_tuple(reloadable.attr(interned<"Update">())),
                                "EnumAttrObject.Update")
        .field("obj", py::str("EnumAttrObject"))
        // Both taken in prepare, right before the action changes the member.
        .field("old_value", any_type(), not_a_parameter(py::none()))
        .field("value_map",
               common::import_attr("typing", "Dict")[py::make_tuple(any_type(), any_type())],
               not_a_parameter(py::none()))
        .method("prepare", &update_prepare)
        .method("execute", &update_execute)
        .method("rollback", &update_rollback)
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

// EnumAttrObject.Delete

void delete_prepare(py::object self) {
    call(super_of("EnumAttrObject", "Delete", self), interned<"prepare">());
    py::object enum_class = enumeration_of(self);
    py::object obj = self.attr(interned<"obj">());
    py::str name(obj.attr(interned<"member">()).attr("name"));
    self.attr("member_tables") = copy_tables(enum_class);
    self.attr("bound_attribute") =
        py::bool_(binds_in_class(enum_class, name, obj.attr(interned<"py_obj">())));
}

// An alias (a second name of an earlier member's value) is only a name of the member map: the
// member itself stays.
void delete_execute(py::object self) {
    py::object obj = self.attr(interned<"obj">());
    py::str name(obj.attr(interned<"member">()).attr("name"));
    py::object member = obj.attr(interned<"py_obj">());
    py::object enum_class = enumeration_of(self);
    bool alias = !py::str(member.attr("_name_")).equal(name);
    if (!alias) enum_class.attr("_member_names_").attr("remove")(name);
    enum_class.attr("_member_map_").attr("pop")(name);
    if (!alias) {
        py::object value_map = enum_class.attr("_value2member_map_");
        // Under whichever key the member is mapped, even one from before an edit of its value.
        // (and the pseudo-members of a flag that combined it).
        for (const py::object& key : stale_value_keys(enum_class, member)) {
            value_map.attr("pop")(key, py::none());
        }
    }
    // A member named like a dynamic attribute of enumerations (name, value) is no class attribute.
    if (binds_in_class(enum_class, name, member)) py::delattr(enum_class, name);
}

// The same member object comes back, at its old position, mapped by name and by value as before.
void delete_rollback(py::object self) {
    py::object tables = self.attr("member_tables");
    if (tables.is_none()) return;
    py::object obj = self.attr(interned<"obj">());
    py::str name(obj.attr(interned<"member">()).attr("name"));
    py::object member = obj.attr(interned<"py_obj">());
    py::object enum_class = enumeration_of(self);
    // The class refuses to bind a name its member map holds, so this comes first.
    if (truthy(self.attr("bound_attribute")) && !binds_in_class(enum_class, name, member)) {
        py::setattr(enum_class, name, member);
    }
    restore_tables(enum_class, tables);
}

py::object make_attr_delete(py::module_& m) {
    py::object reloadable = base_module().attr(interned<"ReloadableObject">());
    return common::ClassBuilder(m, "Delete", py::make_tuple(reloadable.attr(interned<"Delete">())),
                                "EnumAttrObject.Delete")
        .field("obj", py::str("ReloadableObject"))
        // Taken in prepare, right before the action changes the tables.
        .field("member_tables", table_type(), not_a_parameter(py::none()))
        .field("bound_attribute", builtin("bool"), not_a_parameter(py::bool_(false)))
        .method("prepare", &delete_prepare)
        .method("execute", &delete_execute)
        .method("rollback", &delete_rollback)
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

py::object public_view(py::handle self, const char* public_class) {
    return self.attr(interned<"build_public">())(
        common::import_attr("tamberlox.keldro.public", public_class));
}

}  // namespace

void define_enum_kinds(py::module_& m) {
    py::object options = base_module().attr("OBJECT_DATACLASS_OPTIONS");
    m.attr("EnumObject") =
        common::ClassBuilder(m, "EnumObject", py::make_tuple(m.attr("ClassObject")))
            .field("type_name", class_var_of(builtin("str")), py::str("Enum"))
            .attr("Add", make_enum_add(m))
            .class_method("parent_types", &enum_parent_types)
            .class_method("matches", &enum_matches, py::arg("member"), py::arg("py_obj"),
                          py::arg("container"))
            .class_method("priority", [](py::object) { return 40; })
            .method("lookup_child", &enum_lookup_child, py::arg("member"))
            .method("to_public", [](py::object self) { return public_view(self, "Enum"); })
            .build_dataclass(py::dict(options));
    m.attr("EnumAttrObject") =
        common::ClassBuilder(m, "EnumAttrObject",
                             py::make_tuple(base_module().attr(interned<"ReloadableObject">())))
            .field("type_name", class_var_of(builtin("str")), py::str("EnumAttr"))
            .attr("Update", make_attr_update(m))
            .attr("Delete", make_attr_delete(m))
            .class_method("parent_types", &attr_parent_types)
            .class_method("matches", &attr_matches, py::arg("member"), py::arg("py_obj"),
                          py::arg("container"))
            .class_method("priority", [](py::object) { return py::int_(10000000000LL); })
            .method("to_public", [](py::object self) { return public_view(self, "EnumAttr"); })
            .build_dataclass(py::dict(options));
}

}  // namespace tamberlox::keldro::objects
