// The public values through which the developer's hooks learn what a reload did: one object class
// per kind of live value and one action class per kind of reload step. All are plain dataclasses
// without a generated repr, so hooks can compare and inspect them like their own classes.
#include <string>
#include <vector>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

struct ObjectKind {
    const char* name;
    std::vector<const char*> bases;
};

// In definition order: every base comes before the classes derived from it.
const std::vector<ObjectKind>& object_kinds() {
    static const std::vector<ObjectKind> kinds = {
        {"Variable", {"Object"}},
        {"All", {"Object"}},
        {"Dictionary", {"Object"}},
        {"Import", {"Object"}},
        {"Iterable", {"Object"}},
        {"IterableItem", {"Object"}},
        {"List", {"Iterable"}},
        {"Tuple", {"Iterable"}},
        {"Function", {"Object"}},
        {"DecoratedFunctionObject", {"Function"}},
        {"CachedFunction", {"Function"}},
        {"MockedFunction", {"Object"}},
        {"DecoratedFunction", {"Function"}},
        {"Lambda", {"Function"}},
        {"Container", {"Object"}},
        {"Class", {"Container"}},
        {"DataClass", {"Class"}},
        {"Method", {"Function"}},
        {"LambdaMethod", {"Method", "Function"}},
        {"PropertyMethod", {"Method"}},
        {"PropertyGet", {"PropertyMethod"}},
        {"PropertyDel", {"PropertyMethod"}},
        {"PropertySet", {"PropertyMethod"}},
        {"Property", {"Method"}},
        {"ClassMethod", {"Method"}},
        {"StaticMethod", {"Method"}},
        {"CachedStaticMethod", {"Method"}},
        {"CachedClassMethod", {"Method"}},
        {"DecoratedStaticMethod", {"Method"}},
        {"DecoratedMethodObject", {"Method"}},
        {"Enum", {"Class"}},
        {"EnumAttr", {"Object"}},
        {"Dynamic", {"Object"}},
        {"Reference", {"Object"}},
    };
    return kinds;
}

constexpr const char* kActionKinds[] = {"Add", "Update", "Delete", "DeepUpdate", "UpdateFrame"};

constexpr const char* kExported[] = {
    "Object",      "Variable",    "All",        "Dictionary",   "Import",         "Imported",
    "Iterable",    "List",        "Tuple",      "Function",     "Lambda",         "Container",
    "Class",       "DataClass",   "Method",     "LambdaMethod", "PropertyMethod", "PropertyGet",
    "PropertyDel", "PropertySet", "Property",   "ClassMethod",  "StaticMethod",   "Enum",
    "EnumAttr",    "Dynamic",     "Reference",  "Module",       "Action",         "Add",
    "Update",      "Delete",      "DeepUpdate", "UpdateFrame",
};

std::string class_name_of(const py::handle& value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

// "fullname: Class", or "fullname: namespace.Class" for an integration's kind.
std::string object_text(py::object self) {
    py::object kind_namespace = self.attr("namespace");
    std::string prefix;
    if (common::checked(PyObject_IsTrue(kind_namespace.ptr())) == 1)
        prefix = py::str(kind_namespace).cast<std::string>() + ".";
    return py::str(self.attr("fullname")).cast<std::string>() + ": " + prefix + class_name_of(self);
}

// "Action namespaceClass: fullname": the namespace runs straight into the object's class name.
std::string action_text(py::object self) {
    py::object obj = self.attr("obj");
    return py::str(self.attr("name")).cast<std::string>() + " " +
           py::str(obj.attr("namespace")).cast<std::string>() + class_name_of(obj) + ": " +
           py::str(obj.attr("fullname")).cast<std::string>();
}

py::dict dataclass_options() {
    py::dict options;
    options["repr"] = false;
    return options;
}

py::tuple bases_of(py::module_& m, const std::vector<const char*>& names) {
    py::tuple bases(names.size());
    for (size_t i = 0; i < names.size(); ++i) bases[i] = m.attr(names[i]);
    return bases;
}

py::object make_object(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    py::object optional_module = common::import_attr("typing", "Optional")[py::str("Module")];
    return common::ClassBuilder(m, "Object")
        .field("py_obj", common::import_attr("typing", "Any"))
        .field("module", optional_module)
        .field("name", builtins.attr("str"))
        .field("fullname", builtins.attr("str"))
        .field("namespace", builtins.attr("str"))
        .method("__repr__", &object_text)
        .build_dataclass(dataclass_options());
}

// A module has no enclosing module: `module` keeps its place among the fields but is never a
// constructor argument.
py::object make_module(py::module_& m) {
    py::object no_module = common::import_attr("dataclasses", "field")(
        py::arg("init") = false, py::arg("default") = py::none());
    return common::ClassBuilder(m, "Module", py::make_tuple(m.attr("Object")))
        .field("module", common::import_attr("typing", "Optional")[py::str("Module")], no_module)
        .field("path", common::import_attr("pathlib", "Path"))
        .build_dataclass(dataclass_options());
}

py::object make_action(py::module_& m) {
    return common::ClassBuilder(m, "Action")
        .field("obj", m.attr("Object"))
        .property("name", [](py::object self) { return class_name_of(self); })
        .method("__repr__", &action_text)
        .build_dataclass(dataclass_options());
}

void define_kind(py::module_& m, const char* name, py::tuple bases) {
    m.attr(name) =
        common::ClassBuilder(m, name, std::move(bases)).build_dataclass(dataclass_options());
}

}  // namespace

void init_public(py::module_& m) {
    py::list exported;
    for (const char* name : kExported) exported.append(name);
    m.attr("__all__") = exported;
    // Every class of the module is decorated with this one decorator.
    m.attr("dataclass") = common::import_attr("dataclasses", "dataclass")(**dataclass_options());

    m.attr("Object") = make_object(m);
    for (const ObjectKind& kind : object_kinds())
        define_kind(m, kind.name, bases_of(m, kind.bases));
    m.attr("Module") = make_module(m);
    define_kind(m, "Imported", py::make_tuple(m.attr("Object")));

    m.attr("Action") = make_action(m);
    for (const char* name : kActionKinds) define_kind(m, name, py::make_tuple(m.attr("Action")));
}

}  // namespace tamberlox::keldro
