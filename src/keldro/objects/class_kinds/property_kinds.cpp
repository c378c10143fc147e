// The property accessor kinds: the getter, setter and deleter of a property, each a method of its
// class. A changed accessor is patched in place by the method kind, so the property keeps
// holding the same function. A property cannot be changed, so removing an accessor binds a new
// property made of the accessors that remain; removing the getter removes the property.
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/class_kinds/class_kinds_internal.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::object public_class(const char* name) {
    return common::import_attr("tamberlox.keldro.public", name);
}

py::object live_class(py::handle obj) {
    return obj.attr(interned<"parent">()).attr(interned<"py_obj">());
}

py::object property_name(py::handle obj) {
    return obj.attr(interned<"member">()).attr(interned<"name">());
}

py::object current_property(py::object self) {
    return py::getattr(live_class(self), property_name(self));
}

// The rollback binds back the property as it was right before the action ran: taken when the
// reload is planned, it would undo what the before-reload functions and earlier actions did.
void delete_prepare(py::object self) {
    py::object base = class_kinds_module().attr("PropertyMethodObject").attr("Delete");
    call(builtin("super")(base, self), interned<"prepare">());
    self.attr("saved_property") =
        call(self.attr(interned<"obj">()), interned<"current_property">());
}

void delete_execute(py::object self) {
    py::object obj = self.attr(interned<"obj">());
    py::setattr(live_class(obj), property_name(obj), call(self, interned<"reduced_property">()));
}

// A removal that was never prepared has nothing to put back.
void delete_rollback(py::object self) {
    py::object saved = self.attr("saved_property");
    if (saved.is_none()) return;
    py::object obj = self.attr(interned<"obj">());
    py::setattr(live_class(obj), property_name(obj), saved);
}

py::object make_delete(py::module_& m, py::handle method_object) {
    py::dict saved_options;
    saved_options["init"] = false;
    saved_options["compare"] = false;
    saved_options["default"] = py::none();
    return common::ClassBuilder(m, "Delete", py::make_tuple(method_object.attr("Delete")),
                                "PropertyMethodObject.Delete")
        .field("obj", py::str("PropertyMethodObject"))
        .field("saved_property", builtin("property"), field_options(saved_options))
        .method("prepare", &delete_prepare)
        .method("reduced_property",
                [](py::object) {
                    PyErr_SetNone(PyExc_NotImplementedError);
                    throw py::error_already_set();
                })
        .method("execute", &delete_execute)
        .method("rollback", &delete_rollback)
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

bool accessor_matches(py::object cls, py::object member, py::object, py::object) {
    py::object kind = common::import_attr("tamberlox.keldro.source_analysis.module_model",
                                          "PropertyAccessorMember");
    if (!is_instance_of(member, kind)) return false;
    return py::object(member.attr("accessor")).equal(cls.attr("accessor"));
}

py::object make_property_method_object(py::module_& m) {
    py::object method_object = m.attr("MethodObject");
    return common::ClassBuilder(m, "PropertyMethodObject", py::make_tuple(method_object))
        .field("type_name", class_var_of(builtin("str")), py::str("PropertyMethod"))
        .attr("accessor", py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .attr("Delete", make_delete(m, method_object))
        .class_method("parent_types",
                      [](py::object) {
                          py::list types;
                          types.append(class_kinds_module().attr(interned<"ClassObject">()));
                          return types;
                      })
        .method("to_public",
                [](py::object self) {
                    return self.attr("build_public")(public_class("PropertyMethod"));
                })
        .class_method("priority",
                      [](py::object cls) {
                          py::object base = builtin("super")(
                              class_kinds_module().attr("PropertyMethodObject"), cls);
                          return base.attr("priority")().cast<int>() + 10;
                      })
        .class_method("matches", &accessor_matches, py::arg("member"), py::arg("py_obj"),
                      py::arg("container"))
        .method("current_property", &current_property)
        .build_dataclass(py::dict(base_module().attr("OBJECT_DATACLASS_OPTIONS")));
}

// property(getter, setter, deleter) from the live property, with the accessor `left_out`
// missing; the other accessors stay the very function objects they are.
py::object property_without(py::object self, const char* left_out) {
    py::object obj = self.attr(interned<"obj">());
    py::list accessors;
    for (const char* name : {"fget", "fset", "fdel"}) {
        if (std::string(name) == left_out) {
            accessors.append(py::none());
        } else {
            accessors.append(call(obj, interned<"current_property">()).attr(name));
        }
    }
    return builtin("property")(*accessors);
}

struct AccessorKind {
    const char* kind;
    const char* type_name;
    const char* accessor;
    const char* public_name;
};

py::object make_accessor_kind(py::module_& m, const AccessorKind& spec) {
    py::object base = m.attr("PropertyMethodObject");
    std::string kind = spec.kind;
    common::ClassBuilder deletion(m, "Delete", py::make_tuple(base.attr("Delete")),
                                  kind + ".Delete");
    if (std::string(spec.accessor) == "get") {
        // Without its getter the property is gone, whatever else it had.
        deletion.method("execute", [](py::object self) {
            py::object obj = self.attr(interned<"obj">());
            py::delattr(live_class(obj), property_name(obj));
        });
    } else {
        std::string left_out = std::string("f") + spec.accessor;
        deletion.method("reduced_property", [left_out](py::object self) {
            return property_without(self, left_out.c_str());
        });
    }
    const char* public_name = spec.public_name;
    return common::ClassBuilder(m, spec.kind, py::make_tuple(base))
        .field("type_name", class_var_of(builtin("str")), py::str(spec.type_name))
        .attr("accessor", py::str(spec.accessor))
        .attr("Delete",
              deletion.build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS"))))
        .method("to_public",
                [public_name](py::object self) {
                    return self.attr("build_public")(public_class(public_name));
                })
        .build_dataclass(py::dict(base_module().attr("OBJECT_DATACLASS_OPTIONS")));
}

}  // namespace

void define_property_kinds(py::module_& m) {
    m.attr("PropertyMethodObject") = make_property_method_object(m);
    for (const AccessorKind& spec : {
             AccessorKind{"PropertyGetObject", "PropertyGet", "get", "PropertyGet"},
             AccessorKind{"PropertySetObject", "PropertySet", "set", "PropertySet"},
             AccessorKind{"PropertyDelObject", "PropertyDel", "del", "PropertyDel"},
         }) {
        m.attr(spec.kind) = make_accessor_kind(m, spec);
    }
}

}  // namespace tamberlox::keldro::objects
