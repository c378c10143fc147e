// The module nesting_counter: how deeply a stream of tokens is nested between an opening and a
// closing token, fed one token at a time.
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

// `token == expected` with the token's own equality, as the comparison operator runs it.
bool tokens_match(py::handle token, py::handle expected) {
    py::object result = common::steal(PyObject_RichCompare(token.ptr(), expected.ptr(), Py_EQ));
    return common::checked(PyObject_IsTrue(result.ptr())) != 0;
}

void feed(py::object self, py::object token) {
    int step = 0;
    if (tokens_match(token, self.attr("opener"))) {
        step = 1;
    } else if (tokens_match(token, self.attr("closer"))) {
        step = -1;
    } else {
        return;
    }
    py::object depth = self.attr("depth");
    self.attr("depth") = depth + py::int_(step);
}

bool is_balanced(py::object self) {
    py::object depth = self.attr("depth");
    return depth.equal(py::int_(0));
}

// The tokens name the counter; the depth changes while it counts and stays out of the hash.
py::int_ counter_hash(py::object self) {
    return py::hash(py::make_tuple(self.attr("opener"), self.attr("closer")));
}

}  // namespace

void init_utils_nesting_counter(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    py::object field = common::import_attr("dataclasses", "field");
    m.attr("NestingCounter") = common::ClassBuilder(m, "NestingCounter")
                                   .field("opener", builtins.attr("str"))
                                   .field("closer", builtins.attr("str"))
                                   .field("depth", builtins.attr("int"),
                                          field(py::arg("init") = false, py::arg("default") = 0))
                                   .method("feed", &feed, py::arg("token"))
                                   .property("is_balanced", &is_balanced)
                                   .method("__hash__", &counter_hash)
                                   .build_dataclass();
}

}  // namespace tamberlox::keldro
