// The raw methods of the model classes: their two forms, and the class's own descriptors.
#include "keldro/source_analysis/module_model/model_methods.hpp"

#include <vector>

#include "common/pyclass.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

struct Forms {
    PyMethodDef* function;
    PyMethodDef* method;
};

// Leaked on purpose, like the definitions it points to: they live as long as the process.
std::vector<Forms>& noted_forms() {
    static auto* forms = new std::vector<Forms>();
    return *forms;
}

// The method form of a raw instance method, or null for any other value.
PyMethodDef* method_form(PyObject* value) {
    if (!PyInstanceMethod_Check(value)) return nullptr;
    PyObject* function = PyInstanceMethod_GET_FUNCTION(value);
    if (!PyCFunction_Check(function)) return nullptr;
    PyCFunction entry = PyCFunction_GetFunction(function);
    for (const Forms& forms : noted_forms()) {
        if (forms.function->ml_meth == entry) return forms.method;
    }
    return nullptr;
}

}  // namespace

namespace raw_binding {

void note_forms(PyMethodDef& function, PyMethodDef& method) {
    for (const Forms& forms : noted_forms()) {
        if (forms.function == &function) return;
    }
    noted_forms().push_back({&function, &method});
}

}  // namespace raw_binding

py::object model_dataclass(common::ClassBuilder& builder, bool with_repr) {
    py::object cls = builder.build_dataclass(model_options(with_repr));
    // The data class has seen every method's name; each raw one becomes the class's own
    // descriptor before any instance is made.
    py::dict namespace_dict(cls.attr("__dict__"));  // a copy: the class changes below
    for (auto [name, value] : namespace_dict) {
        PyMethodDef* method = method_form(value.ptr());
        if (method == nullptr) continue;
        py::object descriptor =
            common::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), method));
        common::checked(PyObject_SetAttr(cls.ptr(), name.ptr(), descriptor.ptr()));
    }
    return cls;
}

}  // namespace tamberlox::keldro::analysis::model
