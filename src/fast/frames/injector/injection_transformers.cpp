// InjectionTransformerBase and its two passes: FunctionBodyInjector hands every function
// definition outside other functions to the injector, ModuleBodyInjector the module node.
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/frames/injector/injector_internal.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast::frames {

using common::assert_gil_held;
using common::interned;
using common::OwnedRef;

namespace {

struct InjectionTransformerObject {
    PyObject_HEAD PyObject* injector;  // a FunctionInjector; null only before __init__
};

PyObject* accepted_injector_class = nullptr;  // strong reference, for the life of the process

InjectionTransformerObject* as_transformer(PyObject* self) {
    return reinterpret_cast<InjectionTransformerObject*>(self);
}

int check_injector(PyObject* value) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(value)) == accepted_injector_class) return 0;
    raise_expected_type("injector", "a FunctionInjector", value);
    return -1;
}

PyObject* injector_of(PyObject* self) {
    PyObject* injector = as_transformer(self)->injector;
    if (injector == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'injector'",
                     common::type_short_name(Py_TYPE(self)));
    }
    return injector;
}

PyObject* call_injector(PyObject* self, PyObject* method, PyObject* node) {
    PyObject* injector = injector_of(self);  // Borrowed reference
    return injector != nullptr ? PyObject_CallMethodOneArg(injector, method, node) : nullptr;
}

// The definition's children are not visited: functions inside it stay as they are.
PyObject* inject_function(PyObject* self, PyObject* node) {
    return call_injector(self, interned<"inject_function">().ptr(), node);
}

// Nothing below the module is visited.
PyObject* inject_module(PyObject* self, PyObject* node) {
    return call_injector(self, interned<"inject_module">().ptr(), node);
}

PyObject* base_new(PyTypeObject* type, PyObject*, PyObject*) {
    assert_gil_held();
    return allocate_compiled(type);
}

int base_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    assert_gil_held();
    static const char* keywords[] = {"injector", nullptr};
    PyObject* injector = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(keywords), &injector) ||
        check_injector(injector) < 0) {
        return -1;
    }
    Py_XSETREF(as_transformer(self)->injector, Py_NewRef(injector));
    return 0;
}

void base_dealloc(PyObject* self) {
    assert_gil_held();
    Py_CLEAR(as_transformer(self)->injector);
    free_instance(self);
}

PyObject* get_injector(PyObject* self, void*) {
    assert_gil_held();
    return Py_XNewRef(injector_of(self));
}

int set_injector(PyObject* self, PyObject* value, void*) {
    assert_gil_held();
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "injector cannot be deleted");
        return -1;
    }
    if (check_injector(value) < 0) return -1;
    Py_XSETREF(as_transformer(self)->injector, Py_NewRef(value));
    return 0;
}

PyGetSetDef base_getset[] = {
    {"injector", get_injector, set_injector, "The FunctionInjector that the pass calls back.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kHandlerDoc = "Hands the node to the injector; returns its result.";

PyMethodDef function_body_methods[] = {
    {"visit_FunctionDef", as_c_function(node_handler<inject_function>), kFastCall, kHandlerDoc},
    {"visit_AsyncFunctionDef", as_c_function(node_handler<inject_function>), kFastCall,
     kHandlerDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef module_body_methods[] = {
    {"visit_Module", as_c_function(node_handler<inject_module>), kFastCall, kHandlerDoc},
    {nullptr, nullptr, 0, nullptr},
};

py::object create_type(const char* name, const char* doc, py::handle base, PyType_Slot* extra,
                       std::size_t extra_count) {
    PyType_Slot slots[8] = {};
    std::size_t count = 0;
    slots[count++] = {Py_tp_doc, const_cast<char*>(doc)};
    for (std::size_t i = 0; i < extra_count; ++i) slots[count++] = extra[i];
    slots[count] = {0, nullptr};
    PyType_Spec spec = {
        name,  sizeof(InjectionTransformerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    py::tuple bases = py::make_tuple(base);
    py::object type = common::steal(PyType_FromSpecWithBases(&spec, bases.ptr()));
    register_compiled_type(reinterpret_cast<PyTypeObject*>(type.ptr()));
    return type;
}

}  // namespace

BodyInjectorTypes create_body_injector_types(py::handle transformer, py::handle injector_class) {
    Py_XSETREF(accepted_injector_class, Py_NewRef(injector_class.ptr()));
    PyType_Slot base_slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(base_new)},
        {Py_tp_init, reinterpret_cast<void*>(base_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(base_dealloc)},
        {Py_tp_getset, base_getset},
    };
    py::object base = create_type("tamberlox.fast.frames.injector.InjectionTransformerBase",
                                  "InjectionTransformerBase(injector)\n--\n\n"
                                  "A syntax-tree transformer that calls back its injector.",
                                  transformer, base_slots, 4);
    PyType_Slot function_slots[] = {{Py_tp_methods, function_body_methods}};
    py::object function_body =
        create_type("tamberlox.fast.frames.injector.FunctionBodyInjector",
                    "FunctionBodyInjector(injector)\n--\n\n"
                    "Hands each function definition outside other functions to the injector.",
                    base, function_slots, 1);
    PyType_Slot module_slots[] = {{Py_tp_methods, module_body_methods}};
    py::object module_body = create_type("tamberlox.fast.frames.injector.ModuleBodyInjector",
                                         "ModuleBodyInjector(injector)\n--\n\n"
                                         "Hands the module node to the injector.",
                                         base, module_slots, 1);
    return {base, function_body, module_body};
}

py::object run_injection_pass(py::handle type, py::handle injector, py::handle tree) {
    return type(injector).attr("visit")(tree);
}

}  // namespace tamberlox::fast::frames
