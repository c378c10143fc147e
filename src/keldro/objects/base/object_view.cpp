// BaseObject: the view through which a reload works on one live value, together with the module
// object it belongs to and the source member that defines it. Views name their kind, describe
// themselves (plain, or sanitised for the log) and build the public view handed to the
// developer's hooks.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/base/base_internal.hpp"

namespace tamberlox::keldro::objects {

namespace {

using common::interned;

py::str type_fullname(py::handle cls) {
    py::str type_name(cls.attr(interned<"type_name">()));
    py::object kind_namespace = cls.attr(interned<"namespace">());
    if (common::checked(PyObject_IsTrue(kind_namespace.ptr())) == 0) return type_name;
    return py::str(py::str(kind_namespace) + interned<".">() + type_name);
}

py::object label(py::object self, py::object text) {
    py::object type_text = self.attr(interned<"type_fullname">())();
    return py::str(type_text) + interned<": ">() + py::str(text);
}

py::object describe_name(py::object self, py::handle name_attribute, bool sanitize) {
    py::object name = self.attr(interned<"member">()).attr(name_attribute);
    return self.attr(interned<"label">())(sanitized_full_name(name, sanitize));
}

// How the interpreter names a callable in its argument errors: "module.Qualname()".
py::str callable_text(py::handle callable) {
    py::object qualname = py::getattr(callable, interned<"__qualname__">(), py::none());
    if (qualname.is_none()) return py::str(py::repr(callable));
    py::object module = py::getattr(callable, interned<"__module__">(), py::none());
    if (module.is_none() || module.equal(py::str("builtins"))) {
        return py::str(py::str(qualname) + py::str("()"));
    }
    return py::str(py::str(module) + interned<".">() + py::str(qualname) + py::str("()"));
}

// public_type(py_obj=..., module=..., name=..., fullname=..., namespace=..., **further): the five
// values are taken in this order before the call, and a further keyword that repeats one of them
// fails as the same call written in Python would.
py::object build_public(py::object self, py::object public_type, py::dict further) {
    py::dict arguments;
    arguments[interned<"py_obj">()] = self.attr(interned<"py_obj">());
    arguments[interned<"module">()] =
        self.attr(interned<"module">()).attr(interned<"to_public">())();
    py::object member = self.attr(interned<"member">());
    arguments[interned<"name">()] = member.attr(interned<"name">());
    arguments[interned<"fullname">()] = py::str(member);
    arguments[interned<"namespace">()] = py::type::handle_of(self).attr(interned<"namespace">());
    for (auto [key, value] : further) {
        if (arguments.contains(key)) {
            std::string message = std::string(callable_text(public_type)) +
                                  " got multiple values for keyword argument '" +
                                  std::string(py::str(key)) + "'";
            throw py::type_error(message);
        }
        arguments[key] = value;
    }
    return public_type(**arguments);
}

// build_public(public_type, /or by keyword/, **further): the one parameter is taken by hand,
// because the further keywords are free.
py::object public_type_argument(py::args args, py::dict& kwargs, const char* method) {
    py::handle key = interned<"public_type">();
    if (args.size() == 1 && !kwargs.contains(key)) return args[0];
    if (args.size() == 0 && kwargs.contains(key)) {
        py::object public_type = kwargs[key];
        PyDict_DelItem(kwargs.ptr(), key.ptr());
        return public_type;
    }
    throw py::type_error(std::string(method) +
                         "() takes exactly one argument 'public_type' besides keywords");
}

// Another name for an attribute of the class, read on the class or through an instance.
py::object make_class_alias_type(py::module_& m) {
    return common::ClassBuilder(m, "ClassAttributeAlias")
        .method(
            "__init__", [](py::object self, py::str target) { self.attr("target") = target; },
            py::arg("target"))
        .method(
            "__get__",
            [](py::object self, py::object instance, py::object owner) {
                py::object holder = instance.is_none() ? owner : instance;
                return holder.attr(self.attr("target"));
            },
            py::arg("instance"), py::arg("owner") = py::none())
        .build();
}

}  // namespace

void bind_object_view(py::module_& m) {
    py::object alias_type = make_class_alias_type(m);
    m.attr("ClassAttributeAlias") = alias_type;
    py::object base =
        common::ClassBuilder(m, "BaseObject", py::make_tuple(common::cached_import<"abc", "ABC">()))
            .field("module", py::str("ModuleObject"))
            .field("py_obj", common::import_attr("typing", "Any"))
            .field("member", py::str("Member"))
            .field("namespace", class_var_of(builtin("str")), py::str(""))
            .field("type_name", class_var_of(builtin("str")), py::str("BaseObject"))
            .method(
                "describe",
                [](py::object self, bool sanitize) {
                    return describe_name(self, interned<"full_name">(), sanitize);
                },
                py::arg("sanitize") = false)
            .method(
                "describe_relative",
                [](py::object self, bool sanitize) {
                    return describe_name(self, interned<"relative_name">(), sanitize);
                },
                py::arg("sanitize") = false)
            .method("label", &label, py::arg("text"))
            .class_method("type_fullname", [](py::object cls) { return type_fullname(cls); })
            .method("build_public",
                    [](py::object self, py::args args, py::kwargs kwargs) {
                        py::dict further(kwargs);
                        py::object public_type =
                            public_type_argument(args, further, "build_public");
                        return build_public(self, public_type, further);
                    })
            .method("to_public",
                    [](py::object self) {
                        return self.attr(interned<"build_public">())(
                            common::cached_import<"tamberlox.keldro.public", "Object">());
                    })
            .method("__repr__",
                    [](py::object self) {
                        return self.attr(interned<"describe">())(py::arg("sanitize") = false);
                    })
            // The names by which other parts of the system know the member, the namespace, the
            // qualified type name and the public view; each goes through the owner's name, so
            // a kind that overrides one is heard under both.
            .property(
                "symbol", [](py::object self) { return self.attr(interned<"member">()); },
                [](py::object self, py::object member) {
                    self.attr(interned<"member">()) = member;
                })
            .attr("integration_name", alias_type(py::str("namespace")))
            .class_method("full_name",
                          [](py::object cls) { return cls.attr(interned<"type_fullname">())(); })
            .method("make_public",
                    [](py::object self, py::args args, py::kwargs kwargs) {
                        return self.attr(interned<"build_public">())(*args, **kwargs);
                    })
            .build_dataclass(py::dict(m.attr("OBJECT_DATACLASS_OPTIONS")));
    m.attr("BaseObject") = base;
}

}  // namespace tamberlox::keldro::objects
