/*
 * Decorates a class as dataclasses.dataclass would, giving it __repr__ and __eq__ objects that run
 * in C++ and an __init__ placeholder that is compiled later. Decoration runs from the keyword
 * options, through Field objects gathered from the bases and the annotations, to lists of field
 * names kept inside NativeMethod objects on the class. Python then calls those objects by
 * vectorcall or binds them as descriptors; calls, reads and signature requests for the __init__
 * object meet in compiled_init, which swaps in the real function. Functions that Python calls
 * directly report failure as null with an error set, while the decoration code throws, and
 * at_python_boundary joins the two styles.
 */
#include "common/native_dataclass.hpp"

#include "common/cached_import.hpp"
#include "common/cpy310.hpp"
#include "common/interned.hpp"
#include "common/pyref.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tamberlox::common {

namespace {

// Selects the behaviour of the one shared NativeMethod type: repr and eq run natively over the
// field list, init only forwards to a compiled function.
enum class Kind { repr, eq, init };

// One field as a generated method reads it. References are owned.
struct FieldPlan {
    // An interned string made by plan_of; method_dealloc drops the reference, as the plan itself
    // has no destructor that would.
    PyObject* name = nullptr;
};

// A generated method: a method descriptor (it binds `self` like a def) called by vectorcall.
struct NativeMethod {
    // The call protocol reads this pointer from the instance, so make_method has to fill it before
    // the object can be called.
    PyObject_HEAD vectorcallfunc vectorcall;
    Kind kind;
    PyObject* name;      // "__repr__" or "__eq__"
    PyObject* qualname;  // "Class.__eq__"
    // __repr__: the repr fields; __eq__: the compare fields; __init__: none.
    std::vector<FieldPlan>* fields;
    // __init__: a weak reference to the class whose generated __init__ this stands for.
    PyObject* owner;
};

// Returns a new reference that the caller must release or store in an owning slot.
PyObject* interned_name(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) throw py::error_already_set();
    return name;
}

// Leaves the interpreter's recursion guard of a repr, however the repr ends.
class ReprGuard {
  public:
    // Entering can fail or find the object already being printed, so the result is kept and the
    // destructor leaves only after a successful entry.
    explicit ReprGuard(PyObject* self) : self_(self), state_(Py_ReprEnter(self)) {}
    ~ReprGuard() {
        if (state_ == 0) Py_ReprLeave(self_);
    }
    // A copy would leave the same repr twice, so copying is ruled out.
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;
    // 0: entered; 1: already inside this object's repr; -1: failed (an error is set).
    int state() const { return state_; }

  private:
    PyObject* self_;
    int state_;
};

// "field=repr(value)" for each repr field, joined by ", " inside "Qualname(...)".
PyObject* call_repr(NativeMethod* method, PyObject* self) {
    // A field may lead back to the same object. With node.next set to node, the inner call finds
    // the guard taken and returns "...", giving Node(next=...) instead of endless recursion.
    ReprGuard guard(self);
    if (guard.state() != 0) return guard.state() > 0 ? PyUnicode_FromString("...") : nullptr;
    OwnedRef parts(PyList_New(0));
    if (!parts) return nullptr;
    // Fields are read in plan order through normal attribute access, so a deleted attribute raises
    // AttributeError here. For x=1 and y='a' the list becomes "x=1", "y='a'", and the final text
    // is P(x=1, y='a').
    for (const FieldPlan& field : *method->fields) {
        OwnedRef value(PyObject_GetAttr(self, field.name));
        if (!value) return nullptr;
        OwnedRef part(PyUnicode_FromFormat("%U=%R", field.name, value.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    // The name comes from the instance's type at call time, not from the stored qualname, so a
    // subclass that inherits this method prints under its own name.
    OwnedRef qualname(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__qualname__"));
    if (!qualname) return nullptr;
    OwnedRef separator(PyUnicode_FromString(", "));
    if (!separator) return nullptr;
    OwnedRef joined(PyUnicode_Join(separator.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("%S(%U)", qualname.get(), joined.get());
}

// Collects the compare fields into a new tuple, or returns null with the attribute error set.
// PyTuple_SET_ITEM takes over each reference, hence the release; when a later field fails, the
// partly filled tuple is simply dropped, its empty slots being legal to deallocate.
OwnedRef compared_values(NativeMethod* method, PyObject* object) {
    const auto& fields = *method->fields;
    OwnedRef values(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!values) return values;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        OwnedRef value(PyObject_GetAttr(object, fields[i].name));
        if (!value) return OwnedRef();
        PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), value.release());
    }
    return values;
}

PyObject* call_eq(NativeMethod* method, PyObject* self, PyObject* other) {
    // The types must match exactly. An instance of a subclass gets NotImplemented, which lets
    // Python try the other operand's __eq__ and then fall back to identity.
    if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    OwnedRef mine = compared_values(method, self);
    if (!mine) return nullptr;
    OwnedRef theirs = compared_values(method, other);
    if (!theirs) return nullptr;
    // Tuple comparison checks identity before equality for each item, so two instances that share
    // one NaN object in a field compare equal. Both tuples are complete by now, so a missing
    // attribute raises even if the first fields already differ.
    return PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ);
}

// Tells whether the class's own __init__ entry is this very object. It looks in tp_dict because
// reading cls.__init__ would go through method_get and back into compiled_init, and because an
// entry inherited from a base must not count.
bool holds(py::handle cls, NativeMethod* method) {
    PyObject* own = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    return PyDict_GetItemString(own, "__init__") == reinterpret_cast<PyObject*>(method);
}

// The class that holds the stand-in: the one it was made for, or, when the stand-in was copied
// into another class, the first class along `start`'s method order that holds it; failing both
// (the stand-in was taken out of its class and kept), the class it was made for.
py::object holder(NativeMethod* method, PyTypeObject* start) {
    // The weak reference yields None once the class is gone. While the original class still holds
    // the object it wins: if A and a copy B both hold it, the first use replaces it in A, and a
    // later use through B no longer finds it in A and so picks B from B's method order.
    py::handle owner = PyWeakref_GetObject(method->owner);
    if (!owner.is_none() && holds(owner, method)) return py::reinterpret_borrow<py::object>(owner);
    if (start != nullptr && start->tp_mro != nullptr) {
        // The method order starts with the class itself, so a copy in the class comes before one
        // in its bases.
        for (py::handle base : py::reinterpret_borrow<py::tuple>(start->tp_mro))
            if (PyType_Check(base.ptr()) && holds(base, method))
                return py::reinterpret_borrow<py::object>(base);
    }
    return py::reinterpret_borrow<py::object>(owner);
}

// The class's __init__ as dataclasses.dataclass generates it, compiled on first use and put
// in the class in place of the stand-in, so from then on it is the real, replaceable function.
// Returns a new reference.
PyObject* compiled_init(NativeMethod* method, PyTypeObject* start) {
    // Exceptions thrown inside become a Python error and a null result, which the callers test
    // for.
    return at_python_boundary([method, start]() -> py::object {
        py::object cls = holder(method, start);
        // Reached when the original class has died and no class along the method order holds the
        // object: there are no fields left to compile from.
        if (cls.is_none()) {
            PyErr_Format(PyExc_TypeError, "%U is in no class that can compile it",
                         method->qualname);
            throw py::error_already_set();
        }
        py::dict fields = cls.attr("__dataclass_fields__");
        const py::object& field_kind = cached_import<"dataclasses", "_FIELD">();
        const py::object& init_var_kind = cached_import<"dataclasses", "_FIELD_INITVAR">();
        py::list in_init;
        // ClassVar entries are left out. Fields with init=False stay in, because the generated
        // body may still have to assign their defaults even though they are no parameters.
        for (auto item : fields) {
            py::object kind = item.second.attr("_field_type");
            if (kind.is(field_kind) || kind.is(init_var_kind)) in_init.append(item.second);
        }
        // Yields two groups, the ordinary parameters and the keyword-only ones, which are passed
        // on separately as ordered[0] and ordered[1].
        py::tuple ordered = cached_import<"dataclasses", "_fields_in_init_order">()(in_init);
        // The function is compiled against the namespace of the module that defines the class, so
        // its globals are the ones a method written there would see. A class whose module is not
        // in sys.modules gets an empty namespace.
        py::dict modules = py::module_::import("sys").attr("modules");
        py::object module_name = cls.attr("__module__");
        py::object globals = modules.contains(module_name)
                                 ? py::object(modules[module_name].attr("__dict__"))
                                 : py::object(py::dict());
        py::object made = cached_import<"dataclasses", "_init_fn">()(
            in_init, ordered[0], ordered[1], /*frozen=*/false, py::hasattr(cls, "__post_init__"),
            fields.contains("self") ? "__dataclass_self__" : "self", globals, /*slots=*/false);
        cached_import<"dataclasses", "_set_qualname">()(cls, made);
        // Compiling runs Python code: another thread may have put its own there meanwhile, and
        // a stand-in kept out of its class only compiles.
        if (holds(cls, method)) py::setattr(cls, "__init__", made);
        return made;
    });
}

PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    assert_gil_held();
    auto* method = reinterpret_cast<NativeMethod*>(callable);
    if (method->kind == Kind::init) {
        // Called unbound, as type.__call__ calls a class's __init__: args[0] is the instance.
        if (PyVectorcall_NARGS(nargsf) < 1) {
            PyErr_Format(PyExc_TypeError, "%U() needs the instance", method->qualname);
            return nullptr;
        }
        OwnedRef real(compiled_init(method, Py_TYPE(args[0])));
        if (!real) return nullptr;
        return PyObject_Vectorcall(real.get(), args, nargsf, kwnames);
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The count includes the instance: 1 for repr, 2 for eq. Calling P.__eq__(a) gives nargs 1
    // against 2 and raises "P.__eq__() takes exactly 2 positional arguments"; keywords are refused
    // even when the count fits.
    Py_ssize_t expected = method->kind == Kind::repr ? 1 : 2;
    if (nargs != expected || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0)) {
        PyErr_Format(PyExc_TypeError, "%U() takes exactly %zd positional argument%s",
                     method->qualname, expected, expected == 1 ? "" : "s");
        return nullptr;
    }
    return method->kind == Kind::repr ? call_repr(method, args[0])
                                      : call_eq(method, args[0], args[1]);
}

// Binds like a function: looked up on an instance, a bound method; on the class, itself.
PyObject* method_get(PyObject* self, PyObject* instance, PyObject* owner) {
    assert_gil_held();
    auto* method = reinterpret_cast<NativeMethod*>(self);
    // This covers reads only. A call through type.__call__ may skip binding because of the method
    // descriptor flag, and for that reason method_vectorcall resolves the function as well.
    if (method->kind == Kind::init) {
        // Any read of __init__ (the class's, an instance's, super()'s) gets the real function.
        PyTypeObject* start = owner != nullptr && PyType_Check(owner)
                                  ? reinterpret_cast<PyTypeObject*>(owner)
                                  : (instance != nullptr ? Py_TYPE(instance) : nullptr);
        OwnedRef real(compiled_init(method, start));
        if (!real) return nullptr;
        // Binding is left to the compiled function's own descriptor, so a read on the class gives
        // the plain function and a read on an instance gives a bound method, just as after the
        // replacement.
        descrgetfunc get = Py_TYPE(real.get())->tp_descr_get;
        if (get == nullptr) return real.release();
        return get(real.get(), instance, owner);
    }
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<dataclass method %U>",
                                reinterpret_cast<NativeMethod*>(self)->qualname);
}

// Releases whatever the object holds, including one that make_method abandoned halfway, so each
// pointer may still be null. Instances of a heap type own a reference to their type; it is dropped
// last, after tp_free, since the type must outlive that call.
void method_dealloc(PyObject* self) {
    auto* method = reinterpret_cast<NativeMethod*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(method->name);
    Py_XDECREF(method->qualname);
    Py_XDECREF(method->owner);
    if (method->fields != nullptr) {
        for (FieldPlan& field : *method->fields) {
            Py_XDECREF(field.name);
        }
        delete method->fields;
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// What inspect.signature reads: the parameters the generated method would have.
PyObject* method_signature(PyObject* self, void*) {
    auto* method = reinterpret_cast<NativeMethod*>(self);
    return at_python_boundary([method]() -> py::object {
        py::module_ inspect = py::module_::import("inspect");
        if (method->kind == Kind::init)
            return inspect.attr("signature")(steal(compiled_init(method, nullptr)));
        py::object parameter = inspect.attr("Parameter");
        py::object in_place = parameter.attr("POSITIONAL_OR_KEYWORD");
        py::list parameters;
        parameters.append(parameter("self", in_place));
        if (method->kind == Kind::eq) parameters.append(parameter("other", in_place));
        return inspect.attr("Signature")(
            parameters, py::arg("return_annotation") = inspect.attr("Signature").attr("empty"));
    });
}

PyGetSetDef method_getset[] = {
    {"__signature__", &method_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __vectorcalloffset__ tells the type machinery where in the instance the call pointer lies; the
// vectorcall flag and PyVectorcall_Call both depend on it. The two names are readable from Python
// but not writable.
PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeMethod, vectorcall), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(NativeMethod, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeMethod, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The tp_call entry serves callers that pass a tuple and a dict: PyVectorcall_Call repacks them
// and goes through the same vectorcall pointer, so there is one call path to maintain.
PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&method_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&method_get)},
    {Py_tp_repr, reinterpret_cast<void*>(&method_repr)},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {0, nullptr},
};

// The method descriptor flag promises that calling the object with the instance as first argument
// equals binding it and then calling, which spares Python a bound method per call. Both method_get
// and method_vectorcall must keep to that promise.
PyType_Spec method_spec = {
    "tamberlox.dataclass_method",
    sizeof(NativeMethod),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE,
    method_slots,
};

// Made once and kept for the process: every class's methods are its instances.
PyTypeObject* method_type() {
    static PyObject* type = nullptr;
    // The pointer stays null when creation fails, so a later call tries again instead of using a
    // broken type.
    if (type == nullptr) {
        type = PyType_FromSpec(&method_spec);
        if (type == nullptr) throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// Takes ownership of `fields`: they are deleted here if allocation fails and otherwise by
// method_dealloc, so callers must not free them. Null is allowed and is what __init__ passes.
py::object make_method(Kind kind, const char* name, py::handle cls,
                       std::vector<FieldPlan>* fields) {
    PyTypeObject* type = method_type();
    PyObject* made = type->tp_alloc(type, 0);
    if (made == nullptr) {
        delete fields;
        throw py::error_already_set();
    }
    auto* method = reinterpret_cast<NativeMethod*>(made);
    method->vectorcall = &method_vectorcall;
    method->kind = kind;
    method->fields = fields;
    method->owner = nullptr;
    // From here on `result` owns the object, so a throw in the steps below runs method_dealloc.
    // That works on a half-filled object because tp_alloc returns zeroed memory, leaving the unset
    // references null.
    auto result = py::reinterpret_steal<py::object>(made);
    method->name = interned_name(name);
    py::object class_qualname = cls.attr(common::interned<"__qualname__">());
    method->qualname = PyUnicode_FromFormat("%S.%s", class_qualname.ptr(), name);
    if (method->qualname == nullptr) throw py::error_already_set();
    return result;
}

// The name is made a string first, since interning accepts nothing else. Interning may swap the
// pointer for an existing equal string, so the reference has to leave its py::object before the
// call and be taken from `text` afterwards.
FieldPlan plan_of(py::handle field) {
    py::object name = field.attr(common::interned<"name">());
    if (!PyUnicode_Check(name.ptr())) name = py::str(name);
    PyObject* text = name.release().ptr();
    PyUnicode_InternInPlace(&text);
    return FieldPlan{text};
}

// `getattr(object, name, <missing>)`: the attribute, or a null object when there is none.
py::object attribute_or_null(py::handle object, py::handle name) {
    PyObject* found = nullptr;
    if (lookup_attribute(object.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

// Consumes the reference to `message`. A null message means that formatting it failed and has
// already set an error, which is then thrown in place of the intended one.
[[noreturn]] void raise(PyObject* kind, PyObject* message) {
    if (message != nullptr) {
        PyErr_SetObject(kind, message);
        Py_DECREF(message);
    }
    throw py::error_already_set();
}

// What the decoration of one class reads of dataclasses and typing, looked up once for it.
struct Names {
    const py::object& module = cached_import<"dataclasses">();
    const py::object& field_class = cached_import<"dataclasses", "Field">();
    const py::object& missing = cached_import<"dataclasses", "MISSING">();
    const py::object& field_kind = cached_import<"dataclasses", "_FIELD">();
    const py::object& class_var_kind = cached_import<"dataclasses", "_FIELD_CLASSVAR">();
    const py::object& init_var_kind = cached_import<"dataclasses", "_FIELD_INITVAR">();
    const py::object& init_var = cached_import<"dataclasses", "InitVar">();
    const py::object& kw_only_marker = cached_import<"dataclasses", "KW_ONLY">();
    const py::object& is_type = cached_import<"dataclasses", "_is_type">();
    // dataclasses looks for ClassVar only once some module has imported typing.
    py::object typing;
    py::object class_var;
    py::object generic_alias;

    Names() {
        // Null without an error means typing was never imported. The three members below then stay
        // empty, and is_class_var answers false before it touches them.
        PyObject* loaded = PyImport_GetModule(interned<"typing">().ptr());
        if (loaded == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        typing = steal(loaded);
        class_var = typing.attr(interned<"ClassVar">());
        generic_alias = typing.attr(interned<"_GenericAlias">());
    }

    bool is_field(py::handle value) const {
        return checked(PyObject_IsInstance(value.ptr(), field_class.ptr())) != 0;
    }
    // dataclasses._is_type: a string annotation naming `type` of `module` through the class's
    // module.
    bool names(py::handle annotation, py::handle cls, py::handle module, py::handle type,
               const char* predicate) const {
        // Only string annotations need the textual lookup; real objects have been compared by the
        // callers already. `predicate` is the name of a function in dataclasses, fetched at this
        // point.
        if (!PyUnicode_Check(annotation.ptr())) return false;
        return is_true(is_type(annotation, cls, module, type, this->module.attr(predicate)));
    }
    bool is_class_var(py::handle annotation, py::handle cls) const {
        if (!typing) return false;
        // Three spellings count: bare ClassVar by identity, ClassVar[int] as a generic alias whose
        // __origin__ is ClassVar, and a string such as "ClassVar[int]" through names().
        if (annotation.is(class_var)) return true;
        if (reinterpret_cast<PyObject*>(Py_TYPE(annotation.ptr())) == generic_alias.ptr() &&
            py::object(annotation.attr(interned<"__origin__">())).is(class_var))
            return true;
        return names(annotation, cls, typing, class_var, "_is_classvar");
    }
    bool is_init_var(py::handle annotation, py::handle cls) const {
        // InitVar alone is the class object itself, while InitVar[int] is an instance of it, hence
        // the two tests before the string form.
        if (annotation.is(init_var) ||
            reinterpret_cast<PyObject*>(Py_TYPE(annotation.ptr())) == init_var.ptr())
            return true;
        return names(annotation, cls, module, init_var, "_is_initvar");
    }
    bool is_kw_only(py::handle annotation, py::handle cls) const {
        return annotation.is(kw_only_marker) ||
               names(annotation, cls, module, kw_only_marker, "_is_kw_only");
    }
};

// dataclasses._get_field: the field `name` of the class, a ClassVar or InitVar one marked so.
py::object field_of(const Names& names, py::handle cls, py::handle name, py::handle type,
                    py::handle default_kw_only) {
    // The lookup follows inheritance, so a plain attribute on a base serves as the default for a
    // field annotated here.
    py::object value = attribute_or_null(cls, name);
    if (!value) value = names.missing;
    py::object field;
    if (names.is_field(value)) {
        field = value;
    } else {
        // A slot of the class's __slots__ is no default.
        if (PyObject_TypeCheck(value.ptr(), &PyMemberDescr_Type)) value = names.missing;
        // dataclasses.field(default=value).
        PyObject* args[] = {value.ptr(), names.missing.ptr(), Py_True, Py_True, Py_None, Py_True,
                            Py_None,     names.missing.ptr()};
        // The arguments follow Field's positional order: default, default_factory, init, repr,
        // hash, compare, metadata, kw_only. The last stays MISSING so that the code below can tell
        // an unset kw_only from an explicit one.
        field = steal(PyObject_Vectorcall(names.field_class.ptr(), args, 8, nullptr));
    }
    field.attr(interned<"name">()) = name;
    field.attr(interned<"type">()) = type;
    py::handle kind = names.field_kind;
    if (names.is_class_var(type, cls))
        kind = names.class_var_kind;
    else if (names.is_init_var(type, cls))
        kind = names.init_var_kind;
    field.attr(interned<"_field_type">()) = kind;

    // Only real fields may have a factory; a ClassVar or InitVar that carries one is rejected.
    if (!kind.is(names.field_kind) &&
        !py::object(field.attr(interned<"default_factory">())).is(names.missing))
        raise(PyExc_TypeError,
              PyUnicode_FromFormat("field %S cannot have a default factory", name.ptr()));
    // The class-wide or marker-set value fills in only where kw_only was left unset, so
    // field(kw_only=False) after a KW_ONLY marker stays positional. On a ClassVar the setting has
    // no meaning and raises.
    if (!kind.is(names.class_var_kind)) {
        if (py::object(field.attr(interned<"kw_only">())).is(names.missing))
            field.attr(interned<"kw_only">()) = default_kw_only;
    } else if (!py::object(field.attr(interned<"kw_only">())).is(names.missing)) {
        raise(PyExc_TypeError,
              PyUnicode_FromFormat("field %S is a ClassVar but specifies kw_only", name.ptr()));
    }
    // A list, dict or set default would be shared by all instances, so these types and their
    // subclasses raise ValueError. ClassVar and InitVar entries are not checked, which lets a
    // ClassVar hold a list.
    if (kind.is(names.field_kind)) {
        py::object default_value = field.attr(interned<"default">());
        PyObject* held = default_value.ptr();
        if (PyList_Check(held) || PyDict_Check(held) || PySet_Check(held))
            raise(PyExc_ValueError,
                  PyUnicode_FromFormat(
                      "mutable default %S for field %S is not allowed: use default_factory",
                      reinterpret_cast<PyObject*>(Py_TYPE(held)), name.ptr()));
    }
    return field;
}

// The keywords of dataclasses.dataclass and their defaults.
struct Options {
    py::object init, repr, eq, order, unsafe_hash, frozen, match_args, kw_only, slots;
    bool unknown = false;

    explicit Options(const py::dict& given) {
        // Counts the keywords that were recognised. Given {"eq": False, "other": 1}, one is known
        // and the dict has size 2, so `unknown` becomes true.
        std::size_t known = 0;
        auto read = [&](py::handle name, PyObject* fallback) {
            PyObject* value = PyDict_GetItemWithError(given.ptr(), name.ptr());
            if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (value != nullptr) ++known;
            return py::reinterpret_borrow<py::object>(value != nullptr ? value : fallback);
        };
        // Values are kept as the objects passed in, not reduced to bools, because they go
        // unchanged into __dataclass_params__.
        init = read(interned<"init">(), Py_True);
        repr = read(interned<"repr">(), Py_True);
        eq = read(interned<"eq">(), Py_True);
        order = read(interned<"order">(), Py_False);
        unsafe_hash = read(interned<"unsafe_hash">(), Py_False);
        frozen = read(interned<"frozen">(), Py_False);
        match_args = read(interned<"match_args">(), Py_True);
        kw_only = read(interned<"kw_only">(), Py_False);
        slots = read(interned<"slots">(), Py_False);
        unknown = known != static_cast<std::size_t>(PyDict_GET_SIZE(given.ptr()));
    }
};

}  // namespace

py::object native_dataclass(py::object cls, py::dict given) {
    const Options options(given);
    // This has to come before the first change to the class, so that dataclasses.dataclass
    // receives it untouched.
    if (options.unknown || is_true(options.order) || is_true(options.unsafe_hash) ||
        is_true(options.frozen) || is_true(options.slots)) {
        return cached_import<"dataclasses", "dataclass">()(**given)(cls);
    }
    const bool init = is_true(options.init);
    const bool repr = is_true(options.repr);
    const bool eq = is_true(options.eq);
    const Names names;
    // The class's own dictionary, read in place (`cls.__dict__` as a dict would be a copy).
    PyObject* own = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    // Looks in the class's own dictionary only, so an inherited method does not count. Attributes
    // set further down show up in later calls, since the dictionary is read in place.
    auto owns = [own](py::handle name) { return checked(PyDict_Contains(own, name.ptr())) != 0; };

    // What dataclasses._process_class does for these options, in its order.
    py::setattr(cls, interned<"__dataclass_params__">(),
                cached_import<"dataclasses", "_DataclassParams">()(
                    options.init, options.repr, options.eq, options.order, options.unsafe_hash,
                    options.frozen));

    // The bases' fields first, the most basic first, so a class's field replaces its base's
    // in the base's place.
    py::dict fields;
    bool has_dataclass_bases = false;
    bool any_frozen_base = false;
    py::tuple mro = cls.attr(interned<"__mro__">());
    // Index 0 is the class itself and is skipped. For the order (C, B, A, object) the loop visits
    // object, A, B: if A defines x and y and B redefines x, B's x takes the first place and y
    // stays second.
    for (Py_ssize_t i = PyTuple_GET_SIZE(mro.ptr()) - 1; i > 0; --i) {
        py::handle base = PyTuple_GET_ITEM(mro.ptr(), i);
        py::object base_fields = attribute_or_null(base, interned<"__dataclass_fields__">());
        if (!base_fields || base_fields.is_none()) continue;
        has_dataclass_bases = true;
        for (py::handle field : base_fields.attr(interned<"values">())())
            fields[field.attr(interned<"name">())] = field;
        if (is_true(base.attr(interned<"__dataclass_params__">()).attr(interned<"frozen">())))
            any_frozen_base = true;
    }

    // Read from the class's own dictionary, because an attribute read could return a base's
    // annotations and turn its fields into fields of this class.
    PyObject* found = PyDict_GetItemWithError(own, interned<"__annotations__">().ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object annotations =
        found != nullptr ? py::reinterpret_borrow<py::object>(found) : py::object(py::dict());
    std::vector<py::object> own_fields;
    bool kw_only_seen = false;
    py::object kw_only = options.kw_only;
    // With a: int, then _: KW_ONLY, then b: int, field a gets the class option, the marker makes
    // no field, and b gets True.
    for (py::handle item : annotations.attr(interned<"items">())()) {
        py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        py::handle type = PyTuple_GET_ITEM(item.ptr(), 1);
        if (names.is_kw_only(type, cls)) {
            // A marker, no field: the fields after it are keyword-only.
            if (kw_only_seen)
                raise(PyExc_TypeError,
                      PyUnicode_FromFormat("%R is KW_ONLY, but KW_ONLY has already been specified",
                                           name.ptr()));
            kw_only_seen = true;
            kw_only = py::bool_(true);
        } else {
            own_fields.push_back(field_of(names, cls, name, type, kw_only));
        }
    }
    for (const py::object& field : own_fields) {
        py::object name = field.attr(interned<"name">());
        fields[name] = field;
        // The class shows the plain default, or none, instead of a Field.
        py::object value = attribute_or_null(cls, name);
        if (value && names.is_field(value)) {
            // After x: int = field(default=3) the class attribute x is 3. After y: list =
            // field(default_factory=list) the attribute y is removed, so that no Field object is
            // left to be read as a value.
            py::object default_value = field.attr(interned<"default">());
            if (default_value.is(names.missing))
                py::delattr(cls, name);
            else
                py::setattr(cls, name, default_value);
        }
    }
    {
        // Over a snapshot of the items: the checks may run the class's own code.
        py::list items = common::steal(PyDict_Items(own));
        for (py::handle item : items) {
            PyObject* name = PyTuple_GET_ITEM(item.ptr(), 0);
            PyObject* value = PyTuple_GET_ITEM(item.ptr(), 1);
            // Catches x = field() written without an annotation, which the loops above never see
            // because they walk the annotations.
            if (names.is_field(value) && !checked(PySequence_Contains(annotations.ptr(), name)))
                raise(PyExc_TypeError,
                      PyUnicode_FromFormat("%R is a field but has no type annotation", name));
        }
    }
    // Only this direction needs a test, since a class that is itself frozen has been handed to
    // dataclasses already.
    if (has_dataclass_bases && any_frozen_base)
        throw py::type_error("cannot inherit non-frozen dataclass from a frozen one");
    py::setattr(cls, interned<"__dataclass_fields__">(), fields);

    // dataclasses' rule: a __hash__ of the class's own is kept, unless it is the None that
    // Python writes for a class that defines __eq__.
    PyObject* class_hash = PyDict_GetItemWithError(own, interned<"__hash__">().ptr());
    if (class_hash == nullptr && PyErr_Occurred()) throw py::error_already_set();
    const bool explicit_hash =
        class_hash != nullptr && !(class_hash == Py_None && owns(interned<"__eq__">()));

    // The fields __init__ takes in order, keyword-only ones apart; and the real fields.
    py::list positional;
    std::vector<py::object> real_fields;
    for (auto item : fields) {
        py::object field = py::reinterpret_borrow<py::object>(item.second);
        py::object kind = field.attr(interned<"_field_type">());
        if (kind.is(names.field_kind)) real_fields.push_back(field);
        // InitVar entries are parameters but not stored fields, so they enter this list and not
        // real_fields. With a: int, b: InitVar[int], c: ClassVar[int] and a keyword-only d,
        // positional is [a, b] and real_fields is [a, d].
        if ((kind.is(names.field_kind) || kind.is(names.init_var_kind)) &&
            is_true(field.attr(interned<"init">())) && !is_true(field.attr(interned<"kw_only">())))
            positional.append(field);
    }

    if (init) {
        // The order check dataclasses makes when it compiles __init__, made now so a wrong
        // class fails where it is made, not at its first instance.
        bool seen_default = false;
        // With a: int = 1 followed by b: int, `seen_default` is set at a and b raises. Inherited
        // fields take part too, so a base ending in a default rejects a required positional field
        // added here. Keyword-only and init=False fields are not in the list and may stand
        // anywhere.
        for (py::handle field : positional) {
            if (!py::object(field.attr(interned<"default">())).is(names.missing) ||
                !py::object(field.attr(interned<"default_factory">())).is(names.missing))
                seen_default = true;
            else if (seen_default)
                raise(PyExc_TypeError,
                      PyUnicode_FromFormat("non-default argument %R follows default argument",
                                           field.attr(interned<"name">()).ptr()));
        }
        // An __init__ written in the class body is kept, though the order check above applies to
        // it as well.
        if (!owns(interned<"__init__">())) {
            py::object stand_in = make_method(Kind::init, "__init__", cls, nullptr);
            PyObject* owner = PyWeakref_NewRef(cls.ptr(), nullptr);
            if (owner == nullptr) throw py::error_already_set();
            reinterpret_cast<NativeMethod*>(stand_in.ptr())->owner = owner;
            py::setattr(cls, interned<"__init__">(), stand_in);
        }
    }
    // Fields declared with repr=False are left out of the plan. A __repr__ inherited from a base
    // is overridden; one in the class itself is kept.
    if (repr && !owns(interned<"__repr__">())) {
        auto* plans = new std::vector<FieldPlan>();
        for (const auto& field : real_fields)
            if (is_true(field.attr(interned<"repr">()))) plans->push_back(plan_of(field));
        py::setattr(cls, interned<"__repr__">(), make_method(Kind::repr, "__repr__", cls, plans));
    }
    if (eq && !owns(interned<"__eq__">())) {
        auto* plans = new std::vector<FieldPlan>();
        for (const auto& field : real_fields)
            if (is_true(field.attr(interned<"compare">()))) plans->push_back(plan_of(field));
        py::setattr(cls, interned<"__eq__">(), make_method(Kind::eq, "__eq__", cls, plans));
    }
    // With equality by value, the inherited identity hash would give equal instances different
    // hashes, so the class becomes unhashable unless it brings its own __hash__. With eq off,
    // hashing is left alone.
    if (eq && !explicit_hash) py::setattr(cls, interned<"__hash__">(), py::none());
    if (!is_true(cls.attr(interned<"__doc__">()))) {
        py::str signature(cached_import<"inspect", "signature">()(cls));
        py::str name(cls.attr(interned<"__name__">()));
        cls.attr(interned<"__doc__">()) =
            steal(PyUnicode_Concat(name.ptr(), signature.attr("replace")(" -> None", "").ptr()));
    }
    // Lists the positional parameters whether or not __init__ is generated; keyword-only fields
    // cannot be matched by position.
    if (is_true(options.match_args) && !owns(interned<"__match_args__">())) {
        py::tuple match_args(py::len(positional));
        for (std::size_t i = 0; i < match_args.size(); ++i)
            match_args[i] = positional[i].attr(interned<"name">());
        py::setattr(cls, interned<"__match_args__">(), match_args);
    }
    // Comes after the generated methods are in place, since one of them may implement an abstract
    // method of a base and so make the class instantiable. Classes without an ABC metaclass lack
    // the attribute and skip the step.
    if (py::hasattr(cls, interned<"__abstractmethods__">()))
        cached_import<"abc", "update_abstractmethods">()(cls);
    return cls;
}

}  // namespace tamberlox::common
