// Making the differ's change records. A record's class is a data class whose generated __init__
// only assigns the fields in order; while the module's own class still has that __init__, the
// record is built as the __init__ builds it, without a keyword dict and a Python frame. Any other
// class (a subclass put in the module's place, a replaced __init__ or __new__, another
// metaclass call) is called with the same keywords as before.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tamberlox::keldro::analysis::diff {

namespace py = pybind11;

// The kinds of change the differ files, each called with its own keywords:
// Update and HardUpdate (old, new, node), Exec (old, node), Add (node, old, new, added),
// Move (old, new), Delete (old, parent).
enum class ChangeKind { kUpdate, kHardUpdate, kExec, kAdd, kMove, kDelete };

// Reads the field order and the generated __init__ of the module's change classes; called while
// module_diff initialises, before any other code could replace them.
void remember_change_classes(py::handle module);

// cls(keyword=value, ...) with the keywords of `kind` in the order listed above, `values` in that
// order.
py::object make_change(ChangeKind kind, py::handle cls, std::initializer_list<PyObject*> values);

}  // namespace tamberlox::keldro::analysis::diff
