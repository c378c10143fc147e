// Declaration helpers of the module model's dataclasses: annotations and field specifiers.
#include <array>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

// Builds annotations and field specifiers by calling Python's own typing, dataclasses and operator
// modules, and keeps empty containers out of saved states. One table drives that second job from
// both ends: drop_empty_fields deletes a listed field from a state while it is empty, and
// read_empty_fields_lazily puts a descriptor on the class that makes the value again on first
// read. A field dropped on saving therefore needs its reader on the class, or a restored object
// has nothing to read.
py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

py::object ast_class(const char* name) {
    return common::import_attr("ast", name);
}

py::object typing_of(const char* generic, py::object argument) {
    return common::import_attr("typing", generic)[std::move(argument)];
}

py::object typing_of(const char* generic, py::tuple arguments) {
    return common::import_attr("typing", generic)[std::move(arguments)];
}

// With neither default nor factory, the generated __init__ skips the field: the attribute does not
// exist until other code, such as __post_init__, assigns it.
py::object unset_field() {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false);
}

// All instances share this one default object, so it suits immutable values; containers go through
// fresh_field.
py::object computed_field(py::object default_value) {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false,
                                                       py::arg("default") = default_value);
}

// The generated __init__ calls the factory even with init=False, but an object restored without
// __init__ gets no such value.
py::object fresh_field(py::object factory) {
    return common::import_attr("dataclasses", "field")(py::arg("init") = false,
                                                       py::arg("default_factory") = factory);
}

py::object field_property(const char* field) {
    return builtin("property")(common::import_attr("operator", "attrgetter")(field));
}

namespace {

struct OmittedField {
    const char* name;
    PyTypeObject* type;
};

// Each type is both the test for dropping a value and the constructor for its replacement, so it
// must match what the field's factory makes.
constexpr OmittedField kOmittedFields[] = {
    {"redefinitions", &PyList_Type}, {"dependencies", &PySet_Type},  {"directives", &PySet_Type},
    {"arg_names", &PyList_Type},     {"kwonly_names", &PyList_Type}, {"members", &PyDict_Type},
    {"from_imports", &PyDict_Type},
};

bool is_empty_of(PyObject* value, PyTypeObject* type) {
    // The exact type is required: an empty defaultdict stays in the state, since its reader would
    // bring back a plain dict.
    return Py_IS_TYPE(value, type) && PyObject_Size(value) == 0;
}

const OmittedField* omitted_field(const char* name) {
    for (const OmittedField& field : kOmittedFields) {
        if (std::strcmp(name, field.name) == 0) return &field;
    }
    return nullptr;
}

// A non-data descriptor: an attribute stored on the object hides it, so it runs only for an
// object whose state left the field out, and once.
struct EmptyFieldReader {
    PyObject_HEAD PyObject* name;
    PyTypeObject* kind;
};

PyObject* read_empty_field(PyObject* self, PyObject* object, PyObject*) {
    common::assert_gil_held();
    // Access through the class itself passes no object and yields the descriptor.
    if (object == nullptr || object == Py_None) return Py_NewRef(self);
    auto* reader = reinterpret_cast<EmptyFieldReader*>(self);
    common::OwnedRef empty(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(reader->kind)));
    // Stored before it is returned, so an append by the caller reaches the object's own list.
    if (!empty || PyObject_GenericSetAttr(object, reader->name, empty.get()) < 0) return nullptr;
    return empty.release();
}

void free_reader(PyObject* self) {
    // The name is still null if making it failed after the allocation.
    Py_XDECREF(reinterpret_cast<EmptyFieldReader*>(self)->name);
    // Read before tp_free, which ends self; each instance holds a reference to its heap type,
    // given back last.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject* reader_type() {
    static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(&read_empty_field)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&free_reader)},
                                  {0, nullptr}};
    static PyType_Spec spec = {
        "tamberlox.keldro.source_analysis.module_model.EmptyFieldReader", sizeof(EmptyFieldReader),
        0,
        // Made only here: an instance from object.__new__ would have no
        // name and no kind.
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
    static PyTypeObject* type =
        reinterpret_cast<PyTypeObject*>(common::steal(PyType_FromSpec(&spec)).release().ptr());
    return type;
}

py::object empty_field_reader(const OmittedField& field) {
    PyTypeObject* type = reader_type();
    py::object reader = common::steal(type->tp_alloc(type, 0));
    auto* fields = reinterpret_cast<EmptyFieldReader*>(reader.ptr());
    fields->name = py::str(field.name).release().ptr();
    fields->kind = field.type;
    return reader;
}

// Every saved member and block asks for each of these: the names are made once, as interned
// texts, rather than once per lookup.
const std::array<PyObject*, std::size(kOmittedFields)>& omitted_names() {
    static const auto names = [] {
        std::array<PyObject*, std::size(kOmittedFields)> made{};
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = PyUnicode_InternFromString(kOmittedFields[i].name);
            // A throw leaves the static unset, so the next call tries again.
            if (made[i] == nullptr) throw py::error_already_set();
        }
        return made;
    }();
    return names;
}

}  // namespace

void drop_empty_fields(py::handle state) {
    const auto& names = omitted_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A borrowed reference, not to be used after the deletion below.
        PyObject* value = PyDict_GetItemWithError(state.ptr(), names[i]);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (is_empty_of(value, kOmittedFields[i].type)) {
            common::checked(PyDict_DelItem(state.ptr(), names[i]));
        }
    }
}

void read_empty_fields_lazily(py::handle cls, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const OmittedField* field = omitted_field(name);
        if (field == nullptr) throw std::logic_error(name);
        // Must follow the making of the data class, which would otherwise take the reader for the
        // field's default.
        py::setattr(cls, name, empty_field_reader(*field));
    }
}

py::dict model_options(bool with_repr) {
    py::dict options;
    options["repr"] = with_repr;
    // With eq on and frozen off, dataclass sets __hash__ to None unless the class defines its own.
    options["eq"] = true;
    options["order"] = false;
    options["frozen"] = false;
    return options;
}

}  // namespace tamberlox::keldro::analysis::model
