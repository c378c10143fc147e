// LoggerFacade: the per-module logger that every module of the core logs through. It holds no
// state besides its name and manager; each call goes to the manager's `log`. The facade is
// called from everywhere, per step of the hottest work, so its methods are raw functions: a
// record below the manager's level is dropped before anything is built, and the system's own
// manager is reached in C++ rather than through another call of the interpreter. Any other
// manager (a test's recorder, a subclass that replaced `log`) gets the call it always got.
#include "common/pyclass.hpp"
#include "common/raw_method.hpp"
#include "keldro/foundation/logs/facade_call.hpp"
#include "keldro/foundation/logs/kept_reads.hpp"
#include "keldro/foundation/logs/known_methods.hpp"
#include "keldro/foundation/logs/logs_internal.hpp"

namespace tamberlox::keldro::logs {

namespace {

// debug and info: no traceback, no call-stack report. warning, error and critical may attach
// both. message prints its text as well.
enum class Kind { plain, upper, message };

struct Call {
    py::handle self;
    py::handle msg;
    py::handle data = Py_None;
    py::handle markdown = Py_None;
    py::handle exc_info = Py_False;
    py::handle frame = Py_None;
    py::handle error = Py_False;
    py::handle tags = Py_None;
};

py::object manager_class() {
    return py::reinterpret_borrow<py::object>(known_methods().manager_class);
}

// The system's LogManager, whose `log` is the one this module made.
bool own_manager(py::handle manager) {
    const KnownMethods& known = known_methods();
    return reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())) == known.manager_class &&
           kept_resolves_to<ManagerReads>(manager, &ManagerReads::stock_log, record_names().log,
                                          known.manager_log);
}

// `facade.<name>`, from the facade's kept reads while they hold.
py::object facade_value(py::handle facade, PyObject* FacadeReads::*field, PyObject* name) {
    const FacadeReads* reads = facade_reads(facade.ptr());
    if (reads != nullptr && reads->*field != nullptr) {
        return py::reinterpret_borrow<py::object>(reads->*field);
    }
    return attribute(facade, name);
}

// The call as the facade makes it to a manager other than the system's own.
[[gnu::cold]] void pass_to_other_manager(Kind kind, int level, const Call& call,
                                         py::handle manager) {
    if (below_manager_level(manager, manager_class(), level)) return;
    py::object name = facade_value(call.self, &FacadeReads::name, record_names().name);
    if (kind == Kind::upper) {
        manager.attr("log")(name, level, call.msg, py::arg("data") = call.data,
                            py::arg("markdown") = call.markdown,
                            py::arg("exc_info") = call.exc_info, py::arg("frame") = call.frame,
                            py::arg("tags") = call.tags);
    } else {
        manager.attr("log")(name, level, call.msg, py::arg("data") = call.data,
                            py::arg("markdown") = call.markdown, py::arg("tags") = call.tags);
    }
}

// Most calls are below the manager's level: answered from kept reads before anything else.
void pass_to_manager(Kind kind, int level, const Call& call) {
    if (kept_manager_drops(call.self.ptr(), level)) return;
    py::object manager = facade_value(call.self, &FacadeReads::manager, record_names().manager);
    if (own_manager(manager)) {
        if (level < manager_level(manager)) return;
        bool upper = kind == Kind::upper;
        log_record(manager, RecordRequest{
                                facade_value(call.self, &FacadeReads::name, record_names().name),
                                level, py::reinterpret_borrow<py::object>(call.msg),
                                py::reinterpret_borrow<py::object>(call.data),
                                py::reinterpret_borrow<py::object>(call.markdown),
                                upper && truthy(call.exc_info),
                                upper ? py::reinterpret_borrow<py::object>(call.frame) : py::none(),
                                py::reinterpret_borrow<py::object>(call.tags)});
        return;
    }
    pass_to_other_manager(kind, level, call, manager);
}

// The text is printed as passed, before the level test, so the developer always sees it.
void log_call(Kind kind, int level, const Call& call) {
    if (kind == Kind::message) {
        if (truthy(call.error)) {
            print_error(call.msg);
        } else {
            builtins_module().attr("print")(call.msg);
        }
    }
    pass_to_manager(kind, level, call);
}

// ---- the methods --------------------------------------------------------------------------------

struct ParameterNames {
    PyObject* plain[4];
    PyObject* upper[6];
    PyObject* message[5];
};

const ParameterNames& parameter_names() {
    static const ParameterNames* names = [] {
        auto intern = [](const char* text) {
            PyObject* name = PyUnicode_InternFromString(text);
            if (name == nullptr) throw py::error_already_set();
            return name;  // kept for the life of the process
        };
        PyObject* msg = intern("msg");
        PyObject* data = intern("data");
        PyObject* markdown = intern("markdown");
        PyObject* tags = intern("tags");
        return new ParameterNames{{msg, data, markdown, tags},
                                  {msg, data, markdown, intern("exc_info"), intern("frame"), tags},
                                  {msg, data, markdown, intern("error"), tags}};
    }();
    return *names;
}

// Reads the call into `call`; false for a shape the pybind11 function should judge. The names
// exist by then: the class maker made them.
template <Kind K>
bool read_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Call& call) {
    const ParameterNames& names = parameter_names();
    PyObject* values[6] = {nullptr, Py_None, Py_None, Py_None, Py_None, Py_None};
    bool read = false;
    if constexpr (K == Kind::plain) {
        read = common::read_arguments(args, nargs, kwnames, names.plain, 4, 1, values);
        call.tags = values[3];
    } else if constexpr (K == Kind::upper) {
        values[3] = Py_False;
        read = common::read_arguments(args, nargs, kwnames, names.upper, 6, 1, values);
        call.exc_info = values[3];
        call.frame = values[4];
        call.tags = values[5];
    } else {
        values[3] = Py_False;
        read = common::read_arguments(args, nargs, kwnames, names.message, 5, 1, values);
        call.error = values[3];
        call.tags = values[4];
    }
    if (!read) return false;
    call.self = args[0];
    call.msg = values[0];
    call.data = values[1];
    call.markdown = values[2];
    return true;
}

template <Kind K, int Level>
PyObject* facade_method(PyObject* fallback, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    Call call;
    if (!read_call<K>(args, nargs, kwnames, call)) {
        return PyObject_Vectorcall(fallback, args, static_cast<size_t>(nargs), kwnames);
    }
    return common::raw_result([&] {
        log_call(K, Level, call);
        return py::none();
    });
}

// The pybind11 form of each method: the judge of calls of other shapes.
template <Kind K, int Level>
py::cpp_function checked_form(const char* name) {
    auto body = [](py::object self, py::object msg, py::object data, py::object markdown,
                   py::object option, py::object frame, py::object tags) {
        Call call{self, msg, data, markdown};
        if constexpr (K == Kind::upper) {
            call.exc_info = option;
            call.frame = frame;
        } else if constexpr (K == Kind::message) {
            call.error = option;
        }
        call.tags = tags;
        log_call(K, Level, call);
    };
    if constexpr (K == Kind::plain) {
        return py::cpp_function(
            [body](py::object self, py::object msg, py::object data, py::object markdown,
                   py::object tags) {
                body(self, msg, data, markdown, py::none(), py::none(), tags);
            },
            py::name(name), py::arg("self"), py::arg("msg"), py::arg("data") = py::none(),
            py::arg("markdown") = py::none(), py::arg("tags") = py::none());
    } else if constexpr (K == Kind::upper) {
        return py::cpp_function(body, py::name(name), py::arg("self"), py::arg("msg"),
                                py::arg("data") = py::none(), py::arg("markdown") = py::none(),
                                py::arg("exc_info") = false, py::arg("frame") = py::none(),
                                py::arg("tags") = py::none());
    } else {
        return py::cpp_function(
            [body](py::object self, py::object msg, py::object data, py::object markdown,
                   py::object error,
                   py::object tags) { body(self, msg, data, markdown, error, py::none(), tags); },
            py::name(name), py::arg("self"), py::arg("msg"), py::arg("data") = py::none(),
            py::arg("markdown") = py::none(), py::arg("error") = false,
            py::arg("tags") = py::none());
    }
}

template <Kind K, int Level>
void add_method(common::ClassBuilder& builder, PyMethodDef& def, const char* name,
                const py::handle& module_name) {
    builder.attr(name, common::raw_method(def, name, &facade_method<K, Level>,
                                          checked_form<K, Level>(name), module_name));
}

PyMethodDef method_defs[6];  // one per method, for the life of the process

// The class and the __init__ that dataclasses generated for it, whose body is
// `self.name = name; self.manager = manager`; null when it is of another shape.
struct FacadeConstruction {
    PyObject* cls = nullptr;
    PyObject* init = nullptr;
    PyObject* code = nullptr;
    PyObject* init_name = nullptr;
};
FacadeConstruction facade_construction;  // kept for the process

bool assigns_name_and_manager(PyObject* init) {
    if (!PyFunction_Check(init)) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(init));
    if (code->co_argcount != 3 || code->co_kwonlyargcount != 0 || code->co_posonlyargcount != 0 ||
        (code->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) != 0 ||
        PyFunction_GET_CLOSURE(init) != nullptr) {
        return false;
    }
    PyObject* names = code->co_names;
    return PyTuple_GET_SIZE(names) == 2 &&
           PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, 0), "name") == 0 &&
           PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, 1), "manager") == 0;
}

void remember_construction(const py::object& cls) {
    PyObject* init = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict,
                                          "__init__");  // Borrowed reference
    if (init == nullptr || !assigns_name_and_manager(init)) return;
    facade_construction = FacadeConstruction{Py_NewRef(cls.ptr()), Py_NewRef(init),
                                             Py_NewRef(PyFunction_GET_CODE(init)),
                                             PyUnicode_InternFromString("__init__")};
    if (facade_construction.init_name == nullptr) throw py::error_already_set();
}

// Calling `cls` runs object.__new__ and the generated __init__, nothing else.
bool constructs_as_generated(PyObject* cls) {
    const FacadeConstruction& known = facade_construction;
    if (known.cls == nullptr || cls != known.cls || !Py_IS_TYPE(cls, &PyType_Type)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return type->tp_new == PyBaseObject_Type.tp_new &&
           _PyType_Lookup(type, known.init_name) == known.init &&
           PyFunction_GET_CODE(known.init) == known.code;
}

// The class and its own `debug` and `info`, as the class maker made them.
struct OwnFacade {
    PyObject* cls = nullptr;
    PyObject* debug_name = nullptr;
    PyObject* debug = nullptr;
    PyObject* info_name = nullptr;
    PyObject* info = nullptr;
};
OwnFacade own_facade;  // kept for the process

void remember_own_methods(const py::object& cls) {
    auto own = [&](const char* name, PyObject*& name_into, PyObject*& method_into) {
        name_into = PyUnicode_InternFromString(name);
        if (name_into == nullptr) throw py::error_already_set();
        method_into = take_own_method(cls, name);
    };
    own("debug", own_facade.debug_name, own_facade.debug);
    own("info", own_facade.info_name, own_facade.info);
    own_facade.cls = Py_NewRef(cls.ptr());
    known_methods().facade_debug = own_facade.debug;
    known_methods().facade_info = own_facade.info;
}

bool names(PyObject* method, PyObject* name) {
    return method == name || (PyUnicode_CheckExact(method) && PyUnicode_Compare(method, name) == 0);
}

// The level of `logger.<method>` when it is exactly a LoggerFacade whose `method` ("debug" or
// "info") is the one this module made; 0 otherwise.
int own_method_level(PyObject* method, PyObject* logger) {
    const OwnFacade& own = own_facade;
    if (own.cls == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(logger)) != own.cls) return 0;
    const FacadeReads* reads = facade_reads(logger);
    if (names(method, own.info_name)) {
        bool stock =
            reads != nullptr ? reads->stock_info : resolves_to(logger, own.info_name, own.info);
        return stock ? kInfo : 0;
    }
    if (names(method, own.debug_name)) {
        bool stock =
            reads != nullptr ? reads->stock_debug : resolves_to(logger, own.debug_name, own.debug);
        return stock ? kDebug : 0;
    }
    return 0;
}

}  // namespace

bool own_facade_drops(PyObject* method, PyObject* logger) {
    int level = own_method_level(method, logger);
    if (level == 0) return false;
    if (kept_manager_drops(logger, level)) return true;
    py::object manager = facade_value(logger, &FacadeReads::manager, record_names().manager);
    if (reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())) != known_methods().manager_class) {
        return false;
    }
    return level < manager_level(manager);
}

bool log_through_own_facade(PyObject* method, PyObject* logger, PyObject* message, PyObject* data) {
    int level = own_method_level(method, logger);
    if (level == 0) return false;
    Call call{logger, message, data != nullptr ? data : Py_None};
    // The same translation of a failure as the method's own.
    PyObject* result = common::raw_result([&] {
        log_call(Kind::plain, level, call);
        return py::none();
    });
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
    return true;
}

py::object new_logger_facade(py::handle cls, py::handle name, py::handle manager) {
    if (!constructs_as_generated(cls.ptr())) {
        return cls(py::arg("name") = name, py::arg("manager") = manager);
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::tuple no_arguments;
    PyObject* made = type->tp_new(type, no_arguments.ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    py::object facade = py::reinterpret_steal<py::object>(made);
    // The assignments of the generated body, through the same attribute protocol.
    if (PyObject_SetAttr(made, record_names().name, name.ptr()) != 0 ||
        PyObject_SetAttr(made, record_names().manager, manager.ptr()) != 0) {
        throw py::error_already_set();
    }
    return facade;
}

py::object make_logger_facade(py::module_& m) {
    py::object module_name = m.attr("__name__");
    parameter_names();
    common::ClassBuilder builder(m, "LoggerFacade");
    builder.field("name", builtins_module().attr("str"));
    builder.field("manager", manager_class());
    add_method<Kind::plain, kDebug>(builder, method_defs[0], "debug", module_name);
    add_method<Kind::plain, kInfo>(builder, method_defs[1], "info", module_name);
    add_method<Kind::message, kMsg>(builder, method_defs[2], "message", module_name);
    add_method<Kind::upper, kWarning>(builder, method_defs[3], "warning", module_name);
    add_method<Kind::upper, kError>(builder, method_defs[4], "error", module_name);
    add_method<Kind::upper, kCritical>(builder, method_defs[5], "critical", module_name);
    builder.method("flush", [](py::object self) { self.attr("manager").attr("flush")(); });
    py::object facade_class = builder.build_dataclass();
    remember_construction(facade_class);
    remember_own_methods(facade_class);
    return facade_class;
}

}  // namespace tamberlox::keldro::logs
