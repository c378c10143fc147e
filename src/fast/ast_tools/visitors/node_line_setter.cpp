/*
 * Puts the nodes of a syntax tree on one line by writing a single int to lineno and end_lineno. A
 * setter object carries the line; its generic_visit lets transform_node_children rewrite the
 * children first and then stamps the node itself. checked_line and set_lines are shared with
 * set_node_line, which stamps one node without a walk. move_to_line instantiates the class created
 * last, so create_node_line_setter_type must have run before it is called.
 */
#include "fast/ast_tools/visitors/visitors_internal.hpp"

#include <cstddef>

#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/native_types/call_args.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast {

using common::assert_gil_held;
using common::interned;
using common::OwnedRef;

namespace {

struct LineSetterObject {
    PyObject_HEAD PyObject* line;  // an int; null only before __init__
};

PyTypeObject* line_setter_type = nullptr;  // a strong reference, to the latest class

LineSetterObject* as_setter(PyObject* self) {
    return reinterpret_cast<LineSetterObject*>(self);
}

// The line as an ordinary int (a bool or another int subclass gives its value); null with
// TypeError for anything that is no int.
PyObject* checked_line(PyObject* line) {
    // The type check comes first because PyNumber_Index alone would also take any object with
    // __index__. True passes as an int subclass and becomes 1; 3.0 is refused.
    if (!PyLong_Check(line)) return raise_expected_type("line", "an int", line);
    return PyNumber_Index(line);
}

// Two separate writes: when the second one fails, lineno already holds the new line.
int set_lines(PyObject* node, PyObject* line) {
    if (PyObject_SetAttr(node, interned<"lineno">().ptr(), line) < 0) return -1;
    return PyObject_SetAttr(node, interned<"end_lineno">().ptr(), line);
}

// Borrowed: the setter owns the int. The null case is met when a subclass's __init__ never calls
// this class's, and it reads like any missing attribute.
PyObject* line_of(PyObject* self) {
    PyObject* line = as_setter(self)->line;
    if (line == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'line'",
                     common::type_short_name(Py_TYPE(self)));
    }
    return line;
}

// The node after its children, on the setter's line. A node that the parser shares between
// trees is given a private instance of its class instead, so no other tree moves with it.
PyObject* put_on_line(PyObject* self, PyObject* node) {
    // The children go first. For the target of "a = 1" the shared Store instance is replaced
    // before the Name that holds it is stamped.
    OwnedRef walked(transform_node_children(self, node));
    if (!walked) return nullptr;
    // Read after the walk, so a handler that assigns self.line while the children are visited also
    // decides the line of this node.
    PyObject* line = line_of(self);  // Borrowed reference
    if (line == nullptr) return nullptr;
    int shared = is_shared_parser_node(node);
    if (shared < 0) return nullptr;
    // For a shared node the result is not the object passed in, so a caller has to put the
    // returned node in its place.
    OwnedRef result = shared ? OwnedRef(private_node_like(node)) : std::move(walked);
    if (!result || set_lines(result.get(), line) < 0) return nullptr;
    return result.release();
}

PyObject* generic_visit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    assert_gil_held();
    PyObject* node = single_argument("generic_visit", "node", args, nargsf, kwnames);
    return node != nullptr ? put_on_line(self, node) : nullptr;
}

// Only generic_visit is overridden. The dispatch step looks it up on the receiver, so nodes
// without a handler of their own arrive here.
PyMethodDef setter_methods[] = {
    {"generic_visit", as_c_function(generic_visit_method), kFastCall,
     "generic_visit($self, /, node)\n--\n\nRewrites the node's children, then puts the node on "
     "the setter's line; returns it."},
    {nullptr, nullptr, 0, nullptr},
};

// Ignores the arguments, which setter_init parses, so a subclass may give its __init__ another
// signature.
PyObject* setter_new(PyTypeObject* type, PyObject*, PyObject*) {
    assert_gil_held();
    return allocate_compiled(type);
}

int setter_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    assert_gil_held();
    static const char* keywords[] = {"line", nullptr};
    PyObject* given = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NodeLineSetter", const_cast<char**>(keywords),
                                     &given)) {
        return -1;
    }
    // Checked before the field is touched: a failed second __init__ leaves the former line in
    // place.
    PyObject* line = checked_line(given);
    if (line == nullptr) return -1;
    Py_XSETREF(as_setter(self)->line, line);
    return 0;
}

void setter_dealloc(PyObject* self) {
    assert_gil_held();
    // An exact int refers to no other object, so this field cannot close a reference cycle and
    // releasing it here is enough.
    Py_CLEAR(as_setter(self)->line);
    free_instance(self);
}

PyObject* get_line(PyObject* self, void*) {
    assert_gil_held();
    // The X form passes on the null of line_of together with its AttributeError.
    return Py_XNewRef(line_of(self));
}

int set_line(PyObject* self, PyObject* value, void*) {
    assert_gil_held();
    // A null value is how the interpreter reports "del setter.line".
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
    OwnedRef bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(transformer_type)));
    if (!bases) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.get()));
    if (type == nullptr) return nullptr;
    register_compiled_type(type);
    // The caller owns the returned reference; this second one keeps the class alive for
    // move_to_line, and a repeated call drops the class held before.
    Py_XSETREF(line_setter_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
    return type;
}

// The line is checked before the node is written to, so a bad line changes nothing. No child is
// visited and no private instance is made.
void set_node_line(py::handle node, py::handle line) {
    py::object checked = common::steal(checked_line(line.ptr()));
    common::checked(set_lines(node.ptr(), checked.ptr()));
}

// Goes through the ordinary constructor call, so a line that is no int raises TypeError before any
// node is visited.
py::object move_to_line(py::handle tree, py::handle line) {
    py::handle setter_class(reinterpret_cast<PyObject*>(line_setter_type));
    return setter_class(line).attr("visit")(tree);
}

}  // namespace tamberlox::fast
