// Calling the construction steps of the blocks without a Python call where the step is the one
// built here.
#include "keldro/analysis/block_steps.hpp"

namespace tamberlox::keldro::analysis::model {

// Reads, writes and calls block attributes by interned name, turning a failed Python call into a
// C++ exception; a step runs its C++ function directly when the lookup yields one, else through
// Python.
PyObject* block_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
}

py::object block_field(py::handle self, PyObject* name) {
    PyObject* value = PyObject_GetAttr(self.ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    // PyObject_GetAttr returns a new reference, which the result takes over without another
    // increment.
    return py::reinterpret_steal<py::object>(value);
}

void set_block_field(py::handle self, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

Py_ssize_t line_value(py::handle number) {
    if (PyLong_CheckExact(number.ptr())) {
        Py_ssize_t value = PyLong_AsSsize_t(number.ptr());
        // -1 is both a valid number and the failure mark, so only then is the error indicator
        // consulted.
        if (value != -1 || !PyErr_Occurred()) return value;
        PyErr_Clear();  // Out of range: the conversion below reports it as it always has.
    }
    return number.cast<Py_ssize_t>();
}

Py_ssize_t block_line(py::handle self, PyObject* name) {
    return line_value(block_field(self, name));
}

void run_step(const BlockStep<BlockMethod>& step, py::handle self) {
    if (BlockMethod direct = step.direct(self)) {
        direct(self);
        return;
    }
    // Reached when direct() gave null, as for a subclass's override.
    PyObject* done = PyObject_CallMethodNoArgs(self.ptr(), step.name());
    if (done == nullptr) throw py::error_already_set();
    Py_DECREF(done);
}

py::object read_step(const BlockStep<BlockProperty>& step, py::handle self) {
    if (BlockProperty direct = step.direct(self)) return direct(self);
    return block_field(self, step.name());
}

BlockStep<BlockMethod>& compute_span_step() {
    // Never deleted, so no destructor touches the held Python references at exit.
    static auto* held = new BlockStep<BlockMethod>("compute_span");
    return *held;
}

}  // namespace tamberlox::keldro::analysis::model
