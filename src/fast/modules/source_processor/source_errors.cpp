// The two exception types of the source processor and the runtime hook __return_from_module__,
// with which an instrumented module body ends itself early.
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "fast/modules/source_processor/source_processor.hpp"

namespace tamberlox::fast::source_processor {

namespace {

constexpr const char* kHookNamesModule = "tamberlox.keldro.utils.hook_names";
constexpr const char* kLogsModule = "tamberlox.keldro.foundation.logs";
constexpr const char* kProcessingErrorName = "SourceProcessingError";

// A raw function bound to the module: the module prologue calls it through the hook namespace
// and the module source's execute catches what it raises, so the body just stops there.
PyObject* return_from_module(PyObject* module, PyObject* /*args*/, PyObject* /*kwargs*/) {
    common::assert_gil_held();
    common::OwnedRef error_type(
        PyObject_GetAttr(module, common::interned<"SourceProcessingError">().ptr()));
    if (error_type) PyErr_SetNone(error_type.get());
    return nullptr;
}

PyMethodDef return_from_module_definition = {
    "return_from_module",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(return_from_module)),
    METH_VARARGS | METH_KEYWORDS,
    "return_from_module(*args, **kwargs)\n--\n\n"
    "Ends the module body that calls it by raising SourceProcessingError."};

py::object module_function(py::module_& m, PyMethodDef* definition) {
    py::object module_name = m.attr("__name__");
    PyObject* function = PyCFunction_NewEx(definition, m.ptr(), module_name.ptr());
    if (function == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(function);
}

// Raised without arguments, so the text is empty; instances take any attribute.
py::object make_error_type(py::module_& m, const char* name, const char* doc) {
    return common::ClassBuilder(m, name, py::make_tuple(py::handle(PyExc_Exception)))
        .attr("__module__", py::str(kPublicModule))
        .attr("__doc__", py::str(doc))
        .build();
}

void install_return_hook(py::module_& m) {
    py::module_ hook_names = py::module_::import(kHookNamesModule);
    hook_names.attr("hook_namespace")
        .attr("install")(hook_names.attr("HookNames").attr("return_from_module"),
                         m.attr("return_from_module"));
}

}  // namespace

void bind_source_errors(py::module_& m) {
    m.attr("return_from_module") = module_function(m, &return_from_module_definition);
    m.attr("logger") =
        common::import_attr(kLogsModule, "log_manager").attr("get_logger")(m.attr("__name__"));
    m.attr(kProcessingErrorName) = make_error_type(
        m, kProcessingErrorName, "Ends the execution of a module body where the hook is called.");
    install_return_hook(m);
    m.attr("SourceProcessorFailure") = make_error_type(
        m, "SourceProcessorFailure",
        "A from-import names a module whose source is being processed: an import cycle.");
}

}  // namespace tamberlox::fast::source_processor
