// Reading the syntax-tree node behind a block: the blocks read a handful of fields of every
// definition, so these reads skip the class's MRO search where the node's class allows it.
#include "keldro/analysis/block_node_reads.hpp"

#include "common/ast_node_fields.hpp"
#include "common/cached_import.hpp"
#include "keldro/analysis/block_steps.hpp"

namespace tamberlox::keldro::analysis::model {

std::optional<py::object> node_field_if_present(py::handle node, PyObject* name) {
    PyObject* value = nullptr;
    int present = common::lookup_node_field(node.ptr(), name, &value);
    if (present < 0) throw py::error_already_set();
    if (present == 0) return std::nullopt;
    return py::reinterpret_steal<py::object>(value);
}

py::object node_field(py::handle node, PyObject* name) {
    if (auto value = node_field_if_present(node, name)) return *value;
    // The ordinary read raises what a missing attribute raises.
    return block_field(node, name);
}

std::optional<Py_ssize_t> int_value(py::handle value) {
    if (value.is_none()) return std::nullopt;
    Py_ssize_t number = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

bool end_positions_on() {
    static PyObject* const has_end_lineno = block_name("HAS_END_LINENO");
    // Read on every call, as the helper does: a test may switch it off.
    const py::object& platform = common::cached_import<"tamberlox.keldro.utils.platform_info">();
    py::object recorded = block_field(platform, has_end_lineno);
    int truth = PyObject_IsTrue(recorded.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

bool plain_end_lineno(py::handle node) {
    static PyObject* const end_lineno = block_name("end_lineno");
    const common::node_shapes::NodeShape* shape = common::fast_node_shape(node.ptr());
    return shape != nullptr && shape->is_plain(end_lineno);
}

py::object end_line_of(py::handle node) {
    static PyObject* const end_lineno = block_name("end_lineno");
    static PyObject* const body = block_name("body");
    static PyObject* const lineno = block_name("lineno");
    if (end_positions_on()) {
        // A node built without end positions holds None there: its other lines decide.
        auto end = node_field_if_present(node, end_lineno);
        if (end && !end->is_none()) return *end;
    }
    if (auto statements = node_field_if_present(node, body)) {
        PyObject* list = statements->ptr();
        if (PyList_Check(list) && PyList_GET_SIZE(list) > 0) {
            py::object last = py::reinterpret_borrow<py::object>(
                PyList_GET_ITEM(list, PyList_GET_SIZE(list) - 1));
            return block_field(last, lineno);
        }
    }
    if (auto line = node_field_if_present(node, lineno)) return *line;
    return py::int_(1);
}

}  // namespace tamberlox::keldro::analysis::model
