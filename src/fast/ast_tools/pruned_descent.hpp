// A visitor whose handlers look for a few kinds of node can leave the rest of a parsed tree
// alone: below a node that holds none of those kinds (common/node_kinds.hpp), its generic descent
// would dispatch nothing but more generic descents. Such a visitor class is registered here with
// the test of the children it may pass over; while the class still holds exactly the visit
// methods it was registered with, its generic descent passes over every such child.
#pragma once

#include <Python.h>

namespace tamberlox::fast {

// True for a child that the descent may pass over.
using PassedOver = bool (*)(PyObject* child);

// Registers `type` (an exact class without instance dicts, at module init with the GIL held):
// its handlers, and those of its bases, are to be the only visit methods its generic descent
// relies on, and `passed_over` tells the children that none of them would act below.
void register_pruned_visitor(PyTypeObject* type, PassedOver passed_over);

// The test of the children that the visitor's generic descent passes over, or null when it
// visits every child: a visitor of another class, or of a registered class whose visit methods
// changed since.
PassedOver pruned_descent(PyObject* visitor);

}  // namespace tamberlox::fast
