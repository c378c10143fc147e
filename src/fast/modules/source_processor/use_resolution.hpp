// What the use collector's attribute chains and subscripts reach in other tracked modules.
// While a use collector walks one tree, what a name and a chain resolve to is found once and
// remembered: the walk records uses and changes neither the model's members nor the registry.
#pragma once

#include <Python.h>

#include <memory>

namespace tamberlox::fast::source_processor::collectors {

// The member of another tracked module that the attribute chain `node` reaches (new reference);
// None when it reaches none worth recording; null with an error set.
PyObject* member_used_by_chain(PyObject* visitor, PyObject* node);

// The top-level member named `identifier`, the plain name a subscript is taken of, when that
// member was moved here from another module: 1 with a new reference in *member, 0 when there is
// no such member, -1 with an error set.
int moved_member_named(PyObject* visitor, PyObject* identifier, PyObject** member);

struct UseWalk;

// Remembers resolved names and chains for the length of one visit of the use collector; the walk
// it interrupts gets its own back afterwards.
class UseWalkScope {
  public:
    explicit UseWalkScope(PyObject* visitor);
    UseWalkScope(const UseWalkScope&) = delete;
    UseWalkScope& operator=(const UseWalkScope&) = delete;
    ~UseWalkScope();

  private:
    std::unique_ptr<UseWalk> walk_;
    UseWalk* interrupted_ = nullptr;
};

}  // namespace tamberlox::fast::source_processor::collectors
