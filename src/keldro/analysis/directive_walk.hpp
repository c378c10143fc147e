// The steps of DirectiveVisitor that its Python-facing methods and the native walk of run()
// share, and that walk itself.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::analysis {

namespace py = pybind11;

struct WalkClasses {
    py::object node_visitor_walk;  // ast.NodeVisitor.generic_visit
    py::object call, name, constant, legacy_str, compare, eq;
    py::object unparse;
    py::object is_literal, literal_value;
    py::object parser, no_reload;
    py::object directive_error, unknown_directive, unclosed_group, unopened_group;
};

const WalkClasses& walk_classes();

// The options of `options` of a kind not yet in force are in force while the scope lives; an
// option already in force stays the one in force.
class ActiveOptions {
  public:
    ActiveOptions(py::set active, py::handle options) : active_(std::move(active)) {
        for (py::handle option : options)
            if (!active_.contains(option)) added_.append(option);
        for (py::handle option : added_) active_.add(option);
    }
    ~ActiveOptions() { withdraw(active_, added_); }
    ActiveOptions(const ActiveOptions&) = delete;
    ActiveOptions& operator=(const ActiveOptions&) = delete;

    // Never throws; keeps an error that is on its way out.
    static void withdraw(const py::set& active, const py::list& added) noexcept {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        for (py::handle option : added)
            if (PySet_Discard(active.ptr(), option.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

  private:
    py::set active_;
    py::list added_;
};

// The same comment is read by every node on its lines; it is reported once.
void record_error(py::object self, const py::object& error);
bool is_option_error(py::error_already_set& error);
// visit_Expr's own step: a marker statement opens or closes its option group.
void follow_group_marker(py::object self, py::object node);
bool is_main_guard(py::object node);
// The main guard's no_reload option, written on the guard's line.
py::set main_guard_options(py::handle node);

// Remembers the visitor class as built, so that the native walk can tell when a method it
// stands in for has been replaced.
void remember_visitor_class(py::handle visitor_class);
// Walks `tree` as run() does, natively, and answers groups_left_open for `self` after the walk;
// nullopt, having done nothing, when `self` must be walked through its Python methods: a
// subclass, a replaced method, or fields of another type.
std::optional<bool> walk_natively(py::handle self, py::handle tree);
// False when `self`, a visitor of the class as built with only its own fields, holds an empty
// deque of groups after a native walk, so that no group is left to report; true otherwise.
bool groups_left_open(py::handle self);

}  // namespace tamberlox::keldro::analysis
