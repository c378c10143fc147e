// The reload of one module as a transaction: the changes of its file planned into reload actions
// on the live objects, run one after the other and recorded in the reload's history, with the
// developer's before-reload and after-reload functions around them. `ModuleUpdate` reloads the
// saved file, `RelatedModuleUpdate` a module that depends on what the saved file changed.
#include "keldro/objects/module_reload/module_reload_internal.hpp"

#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace objects::reload {

py::object reload_module() {
    return common::loaded_module(kReloadModule);
}

void accept_old_keyword(py::object cls) {
    // Read through the class: the class's own generated function, compiled if it was not yet.
    py::object generated = cls.attr("__init__");
    // Named apart from __init__: pybind11 would take a function of that name for a constructor
    // of one of its own types.
    py::cpp_function init(
        [generated](py::object self, py::args args, py::kwargs kwargs) {
            if (kwargs.contains("old")) {
                if (kwargs.contains("member")) {
                    PyErr_SetString(PyExc_TypeError,
                                    "__init__() got both 'member' and its alias 'old'");
                    throw py::error_already_set();
                }
                kwargs["member"] = kwargs.attr("pop")("old");
            }
            generated(self, *args, **kwargs);
        },
        py::name("__init__impl"));
    PyObject* method = PyInstanceMethod_New(init.ptr());
    if (method == nullptr) throw py::error_already_set();
    py::setattr(cls, "__init__", py::reinterpret_steal<py::object>(method));
}

}  // namespace objects::reload

void init_objects_module_reload(py::module_& m) {
    py::list exported;
    exported.append("ModuleUpdate");
    exported.append("RelatedModuleUpdate");
    m.attr("__all__") = exported;
    m.attr("logger") = common::import_attr("tamberlox.keldro.foundation.logs", "log_manager")
                           .attr("get_logger")(objects::reload::kReloadModule);
    // The planning chain of the thread that plans a reload (see plan_related).
    m.attr("_planning") = common::import_attr("threading", "local")();
    objects::reload::bind_transaction(m);
    objects::reload::bind_module_updates(m);
}

}  // namespace tamberlox::keldro
