// DataclassObject.Update: generates the dataclass attributes of a live class again from the new
// class statement. The statement runs as a throwaway class (its nested classes blanked, so they
// are not made again) with the live class's names lent to the module's globals; then the live
// class's own entries of the generated attributes, and of the class-level names whose statements
// changed, are made equal to the throwaway class's own. The live class keeps its identity, its
// instances, its nested classes and every other attribute.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/base/base_internal.hpp"
#include "keldro/objects/dataclass_support/dataclass_support_internal.hpp"

#include <utility>
#include <vector>

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

bool is_instance(py::handle value, const char* ast_class) {
    py::object type = common::import_attr("ast", ast_class);
    return common::checked(PyObject_IsInstance(value.ptr(), type.ptr())) != 0;
}

// The attributes the decorator generates from the fields, in the order they are saved, copied
// and restored.
constexpr const char* kGeneratedAttrs[] = {"__dataclass_fields__", "__annotations__",
                                           "__dataclass_params__", "__repr__", "__init__"};
// Further generated attributes whose contents follow the fields too: the comparisons compare the
// field tuple, the hash hashes it, the match arguments name the fields, the docstring the
// decorator writes is the signature.
constexpr const char* kGeneratedMethods[] = {"__eq__", "__lt__",   "__le__",         "__gt__",
                                             "__ge__", "__hash__", "__match_args__", "__doc__"};
// Generated whatever the class body holds.
constexpr const char* kDataAttrs[] = {"__dataclass_fields__", "__annotations__",
                                      "__dataclass_params__"};

py::object missing() {
    return common::cached_import<"dataclasses", "MISSING">();
}

// FunctionStripper, NestedClassBlanker

// Every plain function definition, at any depth, goes; async ones stay.
py::object strip_function(py::object, py::object) {
    return py::none();
}

// A class definition, at any depth, becomes a `pass` on its line.
py::object blank_class(py::object, py::object node) {
    py::object pass =
        common::import_attr("ast", "fix_missing_locations")(common::import_attr("ast", "Pass")());
    pass.attr("lineno") = node.attr("lineno");
    pass.attr("end_lineno") = node.attr("lineno");
    return pass;
}

// Names bound at the top level of a class body

void target_names(py::handle target, std::vector<py::object>& names) {
    if (is_instance(target, "Name")) {
        names.push_back(target.attr("id"));
    } else if (is_instance(target, "Tuple") || is_instance(target, "List")) {
        for (py::handle element : target.attr("elts")) target_names(element, names);
    } else if (is_instance(target, "Starred")) {
        target_names(target.attr("value"), names);
    }
}

// The names a statement of the class body binds in the class namespace.
std::vector<py::object> bound_by(py::handle stmt) {
    std::vector<py::object> names;
    if (is_instance(stmt, "FunctionDef") || is_instance(stmt, "AsyncFunctionDef") ||
        is_instance(stmt, "ClassDef")) {
        names.push_back(stmt.attr("name"));
    } else if (is_instance(stmt, "Assign")) {
        for (py::handle target : stmt.attr("targets")) target_names(target, names);
    } else if (is_instance(stmt, "AnnAssign") || is_instance(stmt, "AugAssign")) {
        target_names(stmt.attr("target"), names);
    }
    return names;
}

// Every name the body binds itself (so the decorator generates nothing for it).
py::set bound_names(py::handle class_def) {
    py::set names;
    for (py::handle stmt : class_def.attr("body")) {
        for (const py::object& name : bound_by(stmt)) names.add(name);
    }
    return names;
}

// For each name that a statement other than a definition binds: the text of those statements,
// positions left out. The names come in the order of the body.
py::dict statements_by_name(py::handle class_def) {
    py::dict statements;
    py::object dump = common::import_attr("ast", "dump");
    for (py::handle stmt : class_def.attr("body")) {
        if (is_instance(stmt, "FunctionDef") || is_instance(stmt, "AsyncFunctionDef") ||
            is_instance(stmt, "ClassDef")) {
            continue;
        }
        for (const py::object& name : bound_by(stmt)) {
            if (!statements.contains(name)) statements[name] = py::list();
            statements[name].cast<py::list>().append(dump(stmt));
        }
    }
    return statements;
}

py::object live_class(py::handle self) {
    return self.attr(interned<"obj">()).attr(interned<"py_obj">());
}

// The names whose own entries in the live class the update makes equal to the throwaway
// class's: the generated attributes (a method the new body defines itself is the developer's,
// reloaded by its own object), then the class-level names whose statements were added, removed
// or changed (a field's default, a class variable); a name whose statement did not change keeps
// what the program may have set on the class since.
py::list managed_names(py::handle self) {
    py::object old_node =
        self.attr(interned<"obj">()).attr(interned<"member">()).attr("block").attr("node");
    py::object new_node = self.attr(interned<"node">());
    py::set defined = bound_names(new_node);
    py::list names;
    py::set seen;
    auto add = [&](py::handle name) {
        if (seen.contains(name)) return;
        seen.add(name);
        names.append(name);
    };
    for (const char* name : kGeneratedAttrs) {
        bool data = false;
        for (const char* data_name : kDataAttrs) data = data || std::string_view(name) == data_name;
        if (data || !defined.contains(name)) add(py::str(name));
    }
    for (const char* name : kGeneratedMethods) {
        if (!defined.contains(name)) add(py::str(name));
    }
    py::dict old_statements = statements_by_name(old_node);
    py::dict new_statements = statements_by_name(new_node);
    for (py::dict statements : {old_statements, new_statements}) {
        for (auto [name, texts] : statements) {
            py::object old_texts = old_statements.attr("get")(name);
            py::object new_texts = new_statements.attr("get")(name);
            if (!old_texts.equal(new_texts)) add(name);
        }
    }
    return names;
}

// The class's own entry, or MISSING when the class holds none itself.
py::object own_entry(py::handle cls, py::handle name) {
    return cls.attr(interned<"__dict__">()).attr("get")(name, missing());
}

// Makes the class's own entries equal to `entries` (MISSING: no entry of its own), through
// setattr and delattr, so the class and its subclasses are told of each write.
void write_entries(py::handle cls, py::dict entries) {
    for (auto [name, value] : entries) {
        if (value.is(missing())) {
            if (!own_entry(cls, name).is(missing())) {
                common::checked(PyObject_DelAttr(cls.ptr(), name.ptr()));
            }
        } else {
            common::checked(PyObject_SetAttr(cls.ptr(), name.ptr(), value.ptr()));
        }
    }
}

// A class without annotations of its own gets an empty dict, as the decorator's reads expect.
void ensure_annotations(py::handle cls) {
    if (!py::hasattr(cls, "__annotations__")) py::setattr(cls, "__annotations__", py::dict());
}

py::object update_steps(py::handle self) {
    py::object update =
        dataclass_support_module().attr(interned<"DataclassObject">()).attr(interned<"Update">());
    return builtin("super")(update, self);
}

// The class as it is right before the update runs: taken at construction it would miss what the
// before-reload functions and the earlier actions did, and a rollback would undo that too.
void update_prepare(py::object self) {
    update_steps(self).attr(interned<"prepare">())();
    py::object cls = live_class(self);
    ensure_annotations(cls);
    py::dict saved;
    for (py::handle name : managed_names(self)) saved[name] = own_entry(cls, name);
    // Registered as the action's, so re-pointing references never rewrites what rollback
    // restores.
    self.attr(interned<"saved_attrs">()) = take_snapshot(self, saved);
}

py::object blanked_statement(py::handle self) {
    py::object node = common::cached_import<"copy", "deepcopy">()(self.attr(interned<"node">()));
    py::list body;
    for (py::handle stmt : node.attr("body")) {
        body.append(dataclass_support_module().attr("NestedClassBlanker")().attr("visit")(stmt));
    }
    node.attr("body") = body;
    return node;
}

// Nothing is written before the throwaway class exists, and a write that fails puts back every
// entry, so a failing regeneration leaves the class as it was.
void update_execute(py::object self) {
    py::object obj = self.attr(interned<"obj">());
    // The class's exec_stmt lends the class's names to the module's globals for the run (names
    // in the statement that refer to a nested class or a method find the live ones) and takes
    // back only what it lent, so the module is never cleared nor reset from a copy.
    py::object result = obj.attr(interned<"exec_stmt">())(blanked_statement(self));
    py::object name = obj.attr(interned<"member">()).attr(interned<"name">());
    py::object throwaway = result.attr(interned<"namespace">())[name];
    ensure_annotations(throwaway);
    py::dict saved = self.attr(interned<"saved_attrs">());
    py::dict entries;
    for (auto [attr, value] : saved) entries[attr] = own_entry(throwaway, attr);
    py::object cls = live_class(self);
    try {
        write_entries(cls, entries);
    } catch (py::error_already_set&) {
        write_entries(cls, saved);
        throw;
    }
}

// An update that was never prepared has changed nothing. The base's rollback is not called: the
// regeneration wrote nothing into the owner's namespace.
void update_rollback(py::object self) {
    py::object saved = self.attr(interned<"saved_attrs">());
    if (saved.is_none()) return;
    write_entries(live_class(self), saved);
}

py::object field_with(std::initializer_list<std::pair<const char*, py::object>> entries) {
    py::dict options;
    for (const auto& [key, value] : entries) options[key] = value;
    return field_options(options);
}

}  // namespace

void define_transformers(py::module_& m) {
    py::tuple bases = py::make_tuple(common::import_attr("ast", "NodeTransformer"));
    m.attr("FunctionStripper") = common::ClassBuilder(m, "FunctionStripper", bases)
                                     .method("visit_FunctionDef", &strip_function, py::arg("node"))
                                     .build();
    m.attr("NestedClassBlanker") = common::ClassBuilder(m, "NestedClassBlanker", bases)
                                       .method("visit_ClassDef", &blank_class, py::arg("node"))
                                       .build();
}

py::object make_dataclass_update(py::module_& m) {
    py::object base = base_module();
    py::object class_update = dataclass_base_kind().attr(interned<"Update">());
    py::list generated;
    for (const char* name : kGeneratedAttrs) generated.append(name);
    py::list generated_methods;
    for (const char* name : kGeneratedMethods) generated_methods.append(name);
    py::object any_dict =
        common::import_attr("typing", "Dict")[py::make_tuple(any_type(), any_type())];
    py::object str_dict =
        common::import_attr("typing", "Dict")[py::make_tuple(builtin("str"), any_type())];
    py::object no = py::bool_(false);
    return common::ClassBuilder(m, "Update", py::make_tuple(class_update), "DataclassObject.Update")
        .field("obj", py::str("DataclassObject"))
        .field("node", common::import_attr("ast", "ClassDef"))
        .field("namespace_snapshot", any_dict,
               field_with({{"init", no}, {"compare", no}, {"default", py::none()}}))
        .field("namespace_owner", py::str("ContainerObject"), field_with({{"init", no}}))
        .field("saved_attrs", str_dict,
               field_with({{"init", no}, {"compare", no}, {"default", py::none()}}))
        .attr("generated_attrs", generated)
        .attr("generated_methods", generated_methods)
        .method("prepare", &update_prepare)
        .method("execute", &update_execute)
        .method("rollback", &update_rollback)
        .build_dataclass(py::dict(base.attr("ACTION_DATACLASS_OPTIONS")));
}

}  // namespace tamberlox::keldro::objects
