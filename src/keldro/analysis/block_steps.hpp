// The construction steps of the blocks, called from C++: directly where the instance's class
// still has the step as built here, and through the attribute where a subclass, a patched class
// or the instance itself put another one in its place.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

// An interned attribute name; interned names live as long as the interpreter.
PyObject* block_name(const char* text);

// getattr(self, name) and setattr(self, name, value) by interned name.
py::object block_field(py::handle self, PyObject* name);
void set_block_field(py::handle self, PyObject* name, py::handle value);
Py_ssize_t block_line(py::handle self, PyObject* name);
// The number a line field holds; the ordinary conversion for anything but an exact int.
Py_ssize_t line_value(py::handle number);

// A method of no arguments or a property of the block classes, with the C++ function behind
// each class's own version of it.
template <typename Function>
class BlockStep {
  public:
    explicit BlockStep(const char* name) : name_(block_name(name)) {}

    // After `block_class` is built: its own entry for the name runs `function`.
    void remember(py::handle block_class, Function function) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(block_class.ptr())->tp_dict;
        PyObject* built = PyDict_GetItemWithError(dict, name_);
        if (built == nullptr) throw py::error_already_set();
        Py_INCREF(built);  // Held as long as the interpreter, like the class.
        versions_.push_back({built, function});
    }

    // The C++ function that self.<name> stands for, or null when it is another one.
    Function direct(py::handle self) const {
        // A class with its own attribute lookup decides for itself what self.<name> is.
        if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr) return nullptr;
        PyObject* found = _PyType_Lookup(Py_TYPE(self.ptr()), name_);
        if (found == nullptr) return nullptr;
        for (const Version& version : versions_) {
            if (version.built != found) continue;
            if (is_data_descriptor(found) || !shadowed(self)) return version.function;
            return nullptr;
        }
        return nullptr;
    }

    // With the class's entry for the name known to be the one built for `function`: whether
    // self.<name> still is that entry, as a data descriptor or unshadowed by the instance.
    bool kept_on(py::handle self, Function function) const {
        for (const Version& version : versions_) {
            if (version.function != function) continue;
            return is_data_descriptor(version.built) || !shadowed(self);
        }
        return false;
    }

    PyObject* name() const { return name_; }

  private:
    struct Version {
        PyObject* built;
        Function function;
    };

    static bool is_data_descriptor(PyObject* found) {
        return Py_TYPE(found)->tp_descr_set != nullptr;
    }

    bool shadowed(py::handle self) const {
        PyObject** dict = _PyObject_GetDictPtr(self.ptr());
        if (dict == nullptr || *dict == nullptr) return false;
        PyObject* own = PyDict_GetItemWithError(*dict, name_);
        if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return own != nullptr;
    }

    PyObject* name_;
    std::vector<Version> versions_;
};

using BlockMethod = void (*)(py::handle self);
using BlockProperty = py::object (*)(py::handle self);

// self.<name>() and self.<name>.
void run_step(const BlockStep<BlockMethod>& step, py::handle self);
py::object read_step(const BlockStep<BlockProperty>& step, py::handle self);

// The steps that the source blocks and the body blocks share.
BlockStep<BlockMethod>& compute_span_step();

}  // namespace tamberlox::keldro::analysis::model
