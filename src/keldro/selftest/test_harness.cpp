// Self-test hooks: the enumeration of self-test kinds and the hooks object that the system
// calls at fixed points of its life. In an ordinary run the hooks object is a null object that
// absorbs every call.
#include <string_view>

#include "common/pyclass.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

py::object make_test_kind(py::module_& m) {
    py::dict members;
    members["UNIT"] = "unit";
    members["INTEGR"] = "integr";
    members["E2E"] = "e2e";
    members["CLUSTER"] = "cluster";
    // Lower-case spellings are aliases of the same members, for the callers that use them.
    members["unit"] = "unit";
    members["integr"] = "integr";
    members["e2e"] = "e2e";
    members["cluster"] = "cluster";
    py::list items;
    for (auto item : members) items.append(py::make_tuple(item.first, item.second));
    return common::import_attr("enum", "Enum")(
        "TestKind", items, py::arg("module") = m.attr("__name__"), py::arg("qualname") = "TestKind",
        py::arg("type") = py::module_::import("builtins").attr("str"));
}

bool is_special_name(std::string_view name) {
    return name.size() > 4 && name.substr(0, 2) == "__" && name.substr(name.size() - 2) == "__";
}

// The null object: any hook read from it is itself, and calling it returns itself, so every
// hook call does nothing. It is false, so a caller can tell it from a harness. Special names
// are not absorbed: copy, pickle, inspect and the interpreter's protocols probe them and must
// find the object as plain as it is. A hook set on it (a test's stand-in) is found as set.
py::object make_null_hooks(py::module_& m) {
    return common::ClassBuilder(m, "NullHooks")
        .method(
            "__getattr__",
            [](py::object self, py::str name) -> py::object {
                if (is_special_name(std::string_view(name.cast<std::string>()))) {
                    PyErr_SetObject(PyExc_AttributeError, name.ptr());
                    throw py::error_already_set();
                }
                return self;
            },
            py::arg("name"))
        .method("__call__", [](py::object self, py::args, py::kwargs) { return self; })
        .method("__bool__", [](py::object) { return false; })
        .method("__repr__", [](py::object) { return py::str("<null test hooks>"); })
        .build();
}

}  // namespace

void init_selftest_test_harness(py::module_& m) {
    m.attr("__all__") = py::make_tuple("TestKind", "test_hooks");
    m.attr("TestKind") = make_test_kind(m);
    m.attr("NullHooks") = make_null_hooks(m);

    // A self-test run (a test kind in the developer options) is to get the recording harness;
    // until that harness is built, every run gets the null object, which absorbs every call.
    m.attr("test_hooks") = m.attr("NullHooks")();
}

}  // namespace tamberlox::keldro
