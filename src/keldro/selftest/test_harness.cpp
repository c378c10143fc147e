// Self-test hooks: the enumeration of self-test kinds and the hooks object that the system
// calls at fixed points of its life. In an ordinary run the hooks object is a null object that
// absorbs every call.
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

}  // namespace

void init_selftest_test_harness(py::module_& m) {
    m.attr("__all__") = py::make_tuple("TestKind", "test_hooks");
    m.attr("TestKind") = make_test_kind(m);

    // A self-test run (a test kind in the developer options) is to get the recording harness;
    // until that harness is built, every run gets the null object, which absorbs every call.
    m.attr("test_hooks") = common::import_attr("unittest.mock", "MagicMock")();
}

}  // namespace tamberlox::keldro
