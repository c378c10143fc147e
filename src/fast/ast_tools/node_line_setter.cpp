/*
 * Puts the nodes of a tree on one line by setting lineno and end_lineno, leaving columns alone.
 * The setter is a transformer whose generic_visit, put_on_line, rewrites the children first and
 * then the node, reading the line from the setter object. move_to_line builds such a setter itself
 * and runs it over a tree, while set_node_line changes a single node without a walk.
 * create_node_line_setter_type has to run before move_to_line, which allocates from the class
 * stored in line_setter_type.
 */
#include "fast/ast_tools/node_line_setter.hpp"

#include <cstddef>

#include "common/pyref.hpp"
#include "fast/ast_tools/fast_node_transformer.hpp"
#include "fast/ast_tools/handler_methods.hpp"
#include "fast/ast_tools/node_dispatch.hpp"
#include "fast/ast_tools/shared_nodes.hpp"
#include "fast/native/call_args.hpp"
#include "fast/native/compiled_types.hpp"

namespace tamberlox::fast {

using common::OwnedRef;

namespace {

struct LineSetterObject {
    // An owned reference, replaced by __init__ and the `line` attribute and released in
    // setter_dealloc. Values pass through checked_line before they are stored here.
    PyObject_HEAD PyObject* line;  // an int; null only before __init__
};

PyTypeObject* line_setter_type = nullptr;  // a strong reference, to the latest class

// An unchecked cast: self must be an instance of the setter type or of a subclass.
LineSetterObject* as_setter(PyObject* self) {
    return reinterpret_cast<LineSetterObject*>(self);
}

struct LineNames {
    PyObject* lineno;
    PyObject* end_lineno;
};

const LineNames& line_names() {
    static const LineNames names{PyUnicode_InternFromString("lineno"),
                                 PyUnicode_InternFromString("end_lineno")};
    return names;
}

// The line as an ordinary int (a bool or another int subclass gives its value); null with
// TypeError for anything that is no int.
PyObject* checked_line(PyObject* line) {
    if (!PyLong_Check(line)) return raise_expected_type("line", "an int", line);
    return PyNumber_Index(line);
}

// Works by plain attribute assignment, so it also writes to nodes whose class declares no
// position. If the second assignment fails, lineno keeps its new value.
int set_lines(PyObject* node, PyObject* line) {
    const LineNames& names = line_names();
    if (PyObject_SetAttr(node, names.lineno, line) < 0) return -1;
    return PyObject_SetAttr(node, names.end_lineno, line);
}

// Returns a borrowed reference, or null with AttributeError when __init__ has not stored a line,
// as in a subclass that does not call it.
PyObject* line_of(PyObject* self) {
    PyObject* line = as_setter(self)->line;
    if (line == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'line'",
                     _PyType_Name(Py_TYPE(self)));
    }
    return line;
}

// The node after its children, on the setter's line. A node that the parser shares between
// trees is given a private instance of its class instead, so no other tree moves with it.
PyObject* put_on_line(PyObject* self, PyObject* node) {
    OwnedRef walked(transform_node_children(self, node));
    if (!walked) return nullptr;
    // Read after the children are done, so a handler that changes the setter's line during the
    // walk also affects this node.
    PyObject* line = line_of(self);  // Borrowed reference
    if (line == nullptr) return nullptr;
    int shared = is_shared_parser_node(node);
    if (shared < 0) return nullptr;
    // For a shared node the walked reference is released on return and the private instance takes
    // its place in the result; the shared one keeps its lines.
    OwnedRef result = shared ? OwnedRef(private_node_like(node)) : std::move(walked);
    if (!result || set_lines(result.get(), line) < 0) return nullptr;
    return result.release();
}

PyObject* generic_visit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    PyObject* node = single_argument("generic_visit", "node", args, nargsf, kwnames);
    return node != nullptr ? put_on_line(self, node) : nullptr;
}

PyMethodDef setter_methods[] = {
    {"generic_visit", as_c_function(generic_visit_method), kFastCall,
     "generic_visit($self, /, node)\n--\n\nRewrites the node's children, then puts the node on "
     "the setter's line; returns it."},
    {nullptr, nullptr, 0, nullptr},
};

// Ignores the arguments, which leaves subclasses free to take others in their own __init__; the
// line stays null until setter_init.
PyObject* setter_new(PyTypeObject* type, PyObject*, PyObject*) {
    return allocate_compiled(type);
}

int setter_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"line", nullptr};
    PyObject* given = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NodeLineSetter", const_cast<char**>(keywords),
                                     &given)) {
        return -1;
    }
    // Converted before the old line is touched, so a failed second __init__ leaves the setter as
    // it was.
    PyObject* line = checked_line(given);
    if (line == nullptr) return -1;
    // Stores the new line before releasing the old one, and accepts the null that the slot holds
    // on the first call.
    Py_XSETREF(as_setter(self)->line, line);
    return 0;
}

void setter_dealloc(PyObject* self) {
    // The line must go before free_instance, which gives up the memory that holds it.
    Py_CLEAR(as_setter(self)->line);
    free_instance(self);
}

PyObject* get_line(PyObject* self, void*) {
    // Passes on null, with the error line_of has set, when there is no line yet.
    return Py_XNewRef(line_of(self));
}

int set_line(PyObject* self, PyObject* value, void*) {
    // Python passes null for `del setter.line`.
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "line cannot be deleted: it must stay an int");
        return -1;
    }
    PyObject* line = checked_line(value);
    if (line == nullptr) return -1;
    Py_XSETREF(as_setter(self)->line, line);
    return 0;
}

PyGetSetDef setter_getset[] = {
    {"line", get_line, set_line, "The line every node of a pass is put on (an int).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Changes the given node in place: its children keep their lines, and there is no test for a node
// shared between trees, unlike in put_on_line.
PyObject* set_node_line(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"node", "line", nullptr};
    PyObject* node = nullptr;
    PyObject* given = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_node_line", const_cast<char**>(keywords),
                                     &node, &given)) {
        return nullptr;
    }
    OwnedRef line(checked_line(given));
    if (!line || set_lines(node, line.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* move_to_line(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"tree", "line", nullptr};
    PyObject* tree = nullptr;
    PyObject* given = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:move_to_line", const_cast<char**>(keywords),
                                     &tree, &given)) {
        return nullptr;
    }
    PyObject* line = checked_line(given);
    if (line == nullptr) return nullptr;
    // Allocated without running __init__, so the line has to be stored by hand before the walk
    // starts.
    OwnedRef setter(allocate_compiled(line_setter_type));
    if (!setter) {
        Py_DECREF(line);
        return nullptr;
    }
    // The setter takes over the reference here and releases it in setter_dealloc; until this point
    // the failure path must release it.
    as_setter(setter.get())->line = line;
    return transform_node(setter.get(), tree);
}

// The cast hides the third parameter, so the definition must carry METH_KEYWORDS for the
// interpreter to pass it.
PyCFunction with_keywords(PyCFunctionWithKeywords function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

PyMethodDef set_node_line_def = {
    "set_node_line", with_keywords(set_node_line), METH_VARARGS | METH_KEYWORDS,
    "set_node_line(node, line)\n--\n\nSets the node's lineno and end_lineno to the line."};

PyMethodDef move_to_line_def = {
    "move_to_line", with_keywords(move_to_line), METH_VARARGS | METH_KEYWORDS,
    "move_to_line(tree, line)\n--\n\nPuts every node of the tree on the line; returns what "
    "NodeLineSetter(line).visit(tree) returns, the tree itself."};

}  // namespace

PyTypeObject* create_node_line_setter_type(PyTypeObject* transformer_type) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("NodeLineSetter(line)\n--\n\n"
                                      "Puts every node of a tree on one line, leaving the "
                                      "columns as they are.")},
        {Py_tp_new, reinterpret_cast<void*>(setter_new)},
        {Py_tp_init, reinterpret_cast<void*>(setter_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(setter_dealloc)},
        {Py_tp_methods, setter_methods},
        {Py_tp_getset, setter_getset},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tamberlox.fast.ast_tools.visitors.NodeLineSetter",
        sizeof(LineSetterObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    // The transformer base supplies visit and the dispatch to handlers; this class replaces
    // generic_visit.
    OwnedRef bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(transformer_type)));
    if (!bases) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
    if (type == nullptr) return nullptr;
    register_compiled_type(type);
    // Lets dispatch run put_on_line directly when a visitor's generic_visit is this one; a
    // subclass's override is still called.
    register_node_operation(generic_visit_method, put_on_line);
    // Two references are needed, one for the caller and one for line_setter_type. A repeated call
    // releases the class stored before.
    Py_INCREF(type);
    Py_XSETREF(line_setter_type, type);
    return type;
}

// Points to static storage, because a function object made from the definition keeps using it.
PyMethodDef* set_node_line_definition() {
    return &set_node_line_def;
}

PyMethodDef* move_to_line_definition() {
    return &move_to_line_def;
}

}  // namespace tamberlox::fast
