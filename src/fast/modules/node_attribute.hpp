// getattr(node, name) for the fields the source visitors read off syntax-tree nodes. A field of an
// exact `_ast` class comes from the instance dict, without the search of the class's MRO that
// every attribute read does first (on a cold run that search misses the interpreter's cache);
// a name the node lacks, and every other node, take the ordinary read, which raises as it does.
#pragma once

#include <Python.h>

#include "common/ast_node_fields.hpp"

namespace tamberlox::fast::source_processor {

// A new reference, or null with an error set. `name` must be interned.
inline PyObject* node_attribute(PyObject* node, PyObject* name) {
    const common::node_shapes::NodeShape* shape = common::fast_node_shape(node);
    if (shape != nullptr && shape->is_plain(name)) {
        PyObject* value = nullptr;
        int present =
            common::read_plain_node_field(node, common::node_instance_dict(node), name, &value);
        if (present != 0) return present > 0 ? value : nullptr;
    }
    return PyObject_GetAttr(node, name);
}

}  // namespace tamberlox::fast::source_processor
