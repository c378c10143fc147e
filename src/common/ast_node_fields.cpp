#include "common/ast_node_fields.hpp"

#include <unordered_map>

namespace tamberlox::common::node_shapes {

namespace {

PyObject* interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) Py_FatalError("tamberlox: cannot create a field name");
    return name;
}

PyObject* attributes_name() {
    static PyObject* name = interned("_attributes");
    return name;
}

// The `_ast` module's dict (the module is kept for the life of the process), or null when the
// module cannot be imported: then every class is read through ordinary lookups.
PyObject* ast_module_dict() {
    static PyObject* dict = [] {
        PyObject* module = PyImport_ImportModule("_ast");
        if (module == nullptr) {
            PyErr_Clear();
            return static_cast<PyObject*>(nullptr);
        }
        return PyModule_GetDict(module);
    }();
    return dict;
}

// One shape per class address, never freed, so the recent table may point into it. A freed
// class's address may be reused by another class; the version tag tells them apart, since every
// class (and every change to one) gets a new tag.
std::unordered_map<PyTypeObject*, NodeShape>& shapes() {
    static auto* table = new std::unordered_map<PyTypeObject*, NodeShape>();
    return *table;
}

// The class that the `_ast` module holds under the class's name is the class itself.
bool is_ast_module_class(PyTypeObject* type) {
    PyObject* dict = ast_module_dict();
    if (dict == nullptr) return false;
    PyObject* listed = PyDict_GetItemString(dict, _PyType_Name(type));  // Borrowed reference
    return listed == reinterpret_cast<PyObject*>(type);
}

bool is_data_descriptor(PyObject* attribute) {
    return attribute != nullptr && Py_TYPE(attribute)->tp_descr_set != nullptr;
}

// A class attribute that is a plain tuple of str (no descriptor), borrowed; null otherwise.
PyObject* names_tuple(PyTypeObject* type, PyObject* name) {
    PyObject* names = _PyType_Lookup(type, name);  // Borrowed reference
    if (names == nullptr || !PyTuple_CheckExact(names)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names, i))) return nullptr;
    return names;
}

// Adds the names that no data descriptor of the class intercepts; false when one of them is
// intercepted or there are too many to keep.
bool add_plain_names(NodeShape& shape, PyObject* names) {
    bool all_plain = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        if (is_data_descriptor(_PyType_Lookup(shape.type, name)) ||
            shape.plain_count == NodeShape::kMaxPlainNames) {
            all_plain = false;
            continue;
        }
        shape.plain_names[shape.plain_count++] = name;
    }
    return all_plain;
}

void reset(NodeShape& shape, PyTypeObject* type) {
    Py_CLEAR(shape.fields);
    Py_CLEAR(shape.attributes);
    shape.type = type;
    shape.fast = false;
    shape.plain_count = 0;
}

// Fills the shape from the class as it is now; the lookups never raise.
void build(NodeShape& shape, PyTypeObject* type) {
    reset(shape, type);
    if (type->tp_getattro != PyObject_GenericGetAttr || !is_ast_module_class(type)) return;
    PyObject* fields = names_tuple(type, fields_name());
    if (fields == nullptr) return;
    PyObject* attributes = names_tuple(type, attributes_name());
    shape.fields = Py_NewRef(fields);
    shape.attributes = Py_XNewRef(attributes);
    // Every field must be plain, so that a walk over `_fields` never meets a descriptor.
    shape.fast = add_plain_names(shape, fields);
    if (attributes != nullptr) add_plain_names(shape, attributes);
}

}  // namespace

PyObject* fields_name() {
    static PyObject* name = interned("_fields");
    return name;
}

const NodeShape* refresh_shape(PyTypeObject* type) {
    NodeShape& shape = shapes()[type];
    if (!is_current(&shape, type)) {
        build(shape, type);
        // The lookups above gave the class a version tag, unless it cannot have one: then no
        // shape is kept and the class is read through ordinary lookups.
        if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
            reset(shape, nullptr);
            return nullptr;
        }
        shape.version = type->tp_version_tag;
    }
    recent_shapes[recent_slot(type)] = &shape;
    return &shape;
}

}  // namespace tamberlox::common::node_shapes
