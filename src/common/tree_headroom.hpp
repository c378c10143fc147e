// Recursion headroom for the walks of a deep syntax tree. The interpreter's compiler takes
// expressions far deeper than its recursion limit lets a visitor walk (a generated sum of a few
// hundred terms is one): every walk of the system calls back into the interpreter at each level
// of the tree, so while a tree that deep is walked the limit is raised to what its depth needs,
// within a bound that keeps the native stack safe, and put back afterwards.
#pragma once

#include <pybind11/pybind11.h>

namespace tamberlox::common {

namespace py = pybind11;

// The depth of the syntax tree under `tree`: one for a node without child nodes. Counted
// without recursion, so any tree the parser made can be measured.
Py_ssize_t tree_depth(py::handle tree);

// Holds the recursion limit at no less than what walking `tree` from the current depth needs
// while it lives (nothing changes for an ordinary tree). Holds of several scopes and threads
// combine: the limit is the largest one demanded, and returns to its earlier value when the
// last hold ends.
class TreeHeadroom {
  public:
    explicit TreeHeadroom(py::handle tree);
    TreeHeadroom(const TreeHeadroom&) = delete;
    TreeHeadroom& operator=(const TreeHeadroom&) = delete;
    ~TreeHeadroom();

  private:
    int demand_ = 0;
};

}  // namespace tamberlox::common
