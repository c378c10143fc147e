// The function kinds. FunctionObject finds every live function object made from one definition;
// its Update runs the new definition apart and copies the new function's code and defaults onto
// each of them, so every reference the program holds keeps the same object and runs the new
// code at its next call. Its DeepUpdate replaces the function object where that cannot do
// (its decorators changed). NestingFunctionObject is the kind of a `def`: a function kind and a
// container at once, whose children are the functions defined in its body; it chooses between
// patching in place, replacing and only following moved lines.
#include "common/cached_import.hpp"
#include "common/gc_pause.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/objects/value_kinds/value_kinds_internal.hpp"
#include "keldro/utils/code_utils.hpp"

namespace tamberlox::keldro::objects {

using common::interned;

py::object live_definition(py::handle member) {
    py::object redefinitions = py::getattr(member, interned<"redefinitions">(), py::none());
    if (redefinitions.is_none() || py::len(redefinitions) == 0) {
        return py::reinterpret_borrow<py::object>(member);
    }
    return redefinitions[py::int_(-1)];
}

// The name the code of a `def` carries, or None for a definition that names no code object (a
// lambda bound by an assignment).
py::object definition_code_name(py::handle definition) {
    py::object node = definition.attr(interned<"block">()).attr(interned<"node">());
    py::object ast = common::cached_import<"ast">();
    if (!is_instance(node, ast.attr("FunctionDef")) &&
        !is_instance(node, ast.attr("AsyncFunctionDef"))) {
        return py::none();
    }
    return node.attr("name");
}

// The code object of the definition inside `code`: the one that begins on its first line and
// carries its name (a lambda's, "<lambda>"). A lambda in a default or a decorator begins on a
// def's line too, and the code registry's line lookup walks inner code first, so it would answer
// the lambda's code.
py::object definition_code(py::handle definition, py::handle code, py::handle line) {
    py::object name = definition_code_name(definition);
    if (name.is_none()) return code_registry().attr("code_for_line")(line, code);
    py::object code_utils = common::cached_import<"tamberlox.keldro.utils.code_utils">();
    for (py::handle nested : code_utils.attr("walk_code_objects")(code)) {
        py::object first_line = nested.attr("co_firstlineno");
        py::object code_name = nested.attr("co_name");
        if (first_line.equal(line) && code_name.equal(name)) {
            return py::reinterpret_borrow<py::object>(nested);
        }
    }
    return code_registry().attr("code_for_line")(line, code);
}

py::object code_registry() {
    return common::cached_import<"tamberlox.keldro.core.core_handle", "core_handle">()
        .attr(interned<"core">())
        .attr(interned<"code_registry">());
}

py::object code_location(py::handle module, py::handle line) {
    return common::import_attr("tamberlox.keldro.utils.code_registry", "CodeLocation")(module,
                                                                                       line);
}

// --- Copying a definition's tree ---------------------------------------------------------------

namespace {

// What copy.deepcopy hands back as it is, by its exact class.
bool is_atom(PyObject* value) {
    return value == Py_None || value == Py_Ellipsis || PyUnicode_CheckExact(value) ||
           PyLong_CheckExact(value) || PyBool_Check(value) || PyFloat_CheckExact(value) ||
           PyComplex_CheckExact(value) || PyBytes_CheckExact(value);
}

PyObject* copied(PyObject* value, PyObject* memo, PyObject* ast_class);

// A syntax node copies as the ast classes copy themselves for copy.deepcopy: its class called
// without arguments, registered in the memo, its attribute dict then given a deep copy of each
// entry of the node's.
PyObject* copied_node(PyObject* node, PyObject* memo, PyObject* ast_class) {
    common::OwnedRef id(PyLong_FromVoidPtr(node));
    if (!id) return nullptr;
    PyObject* known = PyDict_GetItemWithError(memo, id.get());  // borrowed
    if (known != nullptr) return Py_NewRef(known);
    if (PyErr_Occurred()) return nullptr;
    common::OwnedRef copy(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py_TYPE(node))));
    if (!copy || PyDict_SetItem(memo, id.get(), copy.get()) < 0) return nullptr;
    common::OwnedRef state(PyObject_GenericGetDict(node, nullptr));
    common::OwnedRef copied_state(PyObject_GenericGetDict(copy.get(), nullptr));
    if (!state || !copied_state) return nullptr;
    // Walked over a copy: copying a value may run code that changes the node.
    common::OwnedRef entries(PyDict_Items(state.get()));
    if (!entries) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(entries.get(), i);
        common::OwnedRef name(copied(PyTuple_GET_ITEM(entry, 0), memo, ast_class));
        if (!name) return nullptr;
        common::OwnedRef value(copied(PyTuple_GET_ITEM(entry, 1), memo, ast_class));
        if (!value || PyObject_SetItem(copied_state.get(), name.get(), value.get()) < 0) {
            return nullptr;
        }
    }
    return copy.release();
}

// The deep copy copy.deepcopy makes, with one memo for the whole tree: atoms stay themselves,
// lists and syntax nodes are copied here, anything else goes through copy.deepcopy.
PyObject* copied(PyObject* value, PyObject* memo, PyObject* ast_class) {
    if (is_atom(value)) return Py_NewRef(value);
    if (Py_EnterRecursiveCall(" while copying a syntax tree")) return nullptr;
    PyObject* result = nullptr;
    int node = PyObject_IsInstance(value, ast_class);
    if (node > 0) {
        result = copied_node(value, memo, ast_class);
    } else if (node == 0 && PyList_CheckExact(value)) {
        common::OwnedRef id(PyLong_FromVoidPtr(value));
        PyObject* known = id ? PyDict_GetItemWithError(memo, id.get()) : nullptr;
        if (known != nullptr) {
            result = Py_NewRef(known);
        } else if (id && !PyErr_Occurred()) {
            common::OwnedRef list(PyList_New(0));
            bool failed = !list || PyDict_SetItem(memo, id.get(), list.get()) < 0;
            for (Py_ssize_t i = 0; !failed && i < PyList_GET_SIZE(value); ++i) {
                common::OwnedRef item(copied(PyList_GET_ITEM(value, i), memo, ast_class));
                failed = !item || PyList_Append(list.get(), item.get()) < 0;
            }
            if (!failed) result = list.release();
        }
    } else if (node == 0) {
        PyObject* arguments[] = {value, memo};
        result = PyObject_Vectorcall(common::cached_import<"copy", "deepcopy">().ptr(), arguments,
                                     2, nullptr);
    }
    Py_LeaveRecursiveCall();
    return result;
}

}  // namespace

// copy.deepcopy(node), made without a Python call per node: the copy of a function's tree was
// most of an updated function's apply.
py::object copied_tree(py::handle node) {
    common::OwnedRef memo(PyDict_New());
    if (!memo) throw py::error_already_set();
    PyObject* copy = copied(node.ptr(), memo.get(), common::cached_import<"ast", "AST">().ptr());
    if (copy == nullptr) throw py::error_already_set();
    return common::steal(copy);
}

namespace {

py::object start_line_of(py::handle member) {
    return live_definition(member).attr(interned<"block">()).attr(interned<"start_line">());
}

py::object function_type() {
    return common::cached_import<"types", "FunctionType">();
}

py::object not_a_parameter(py::object default_value) {
    py::dict options;
    options["init"] = false;
    options["default"] = std::move(default_value);
    return field_options(options);
}

py::object made_when_created(py::object factory) {
    py::dict options;
    options["init"] = false;
    options["compare"] = false;
    options["default_factory"] = std::move(factory);
    return field_options(options);
}

py::object swapped_attributes(py::handle self) {
    return self.attr(interned<"swapped_attributes">());
}

[[noreturn]] void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

bool carries_name(py::handle function, py::handle name) {
    py::object code_name = function.attr("__code__").attr("co_name");
    return code_name.equal(name);
}

// The functions of the definition among those the code registry found by the definition's first
// line: those whose code carries the definition's name (a lambda's, "<lambda>"). The registry
// keeps a function under every first line it has had, so one that moved away from this line is
// still filed here; the name, not the line, tells them apart, as a move that a failed reload
// kept leaves the code on lines the model does not have. Where a lambda beginning on a def's
// line hid the def's functions from the registry, they are looked for by their own code.
py::list definition_functions(py::handle found, py::handle definition, py::handle code,
                              py::handle line, py::handle globals) {
    py::object name = definition_code_name(definition);
    bool is_lambda = name.is_none();
    if (is_lambda) name = py::str("<lambda>");
    py::list own;
    for (py::handle function : found) {
        if (carries_name(function, name)) own.append(function);
    }
    if (py::len(own) > 0 || code.is_none() || is_lambda) return own;
    py::object code_utils = common::cached_import<"tamberlox.keldro.utils.code_utils">();
    return builtin("list")(
        code_utils.attr("functions_of_code")(definition_code(definition, code, line), globals));
}

// FunctionObject

py::object find_functions(py::object self) {
    py::object module = self.attr(interned<"module">());
    py::object member = self.attr(interned<"member">());
    py::object line = start_line_of(member);
    py::object found = code_registry().attr("cached_lookup")(code_location(module, line));
    return definition_functions(found, live_definition(member),
                                py::getattr(module, "code", py::none()), line,
                                module.attr("namespace_dict")());
}

// The new definition runs apart, in a copy of its container's namespace; the live namespace is
// left as it was. Only the definition the program runs is executed: overload stubs before it
// would bind stubs, and the function the member's first line leads to would be a stub's.
// Only what the statement makes can run the code it compiled, so the function is looked for among
// the objects made since it began, which the paused collector leaves in the youngest generation:
// a search of the whole heap for each updated or moved function would cost a reload time in
// proportion to everything the program holds.
py::object build_function(py::object self, py::object member, py::object parent, py::object) {
    (void)self;
    py::object definition = live_definition(member);
    py::object node = copied_tree(definition.attr(interned<"block">()).attr(interned<"node">()));
    common::GcPause pause;
    py::list counts = utils::collection_counts();
    py::object result = parent.attr("exec_stmt")(node);
    py::object line = definition.attr(interned<"block">()).attr(interned<"start_line">());
    py::object code = definition_code(definition, result.attr("code"), line);
    py::object globals = call(parent.attr(interned<"module">()), interned<"namespace_dict">());
    py::list made = builtin("list")(utils::functions_made_since(code, globals, counts));
    return made[py::int_(0)];
}

// Update

// What the rollback puts back is read when the action is prepared, right before it runs: read
// when the reload is planned, it would miss what the before-reload functions and the earlier
// actions of the same reload changed, and a rollback would undo those too. A member with no live
// function has nothing to save, and no code object to read.
bool read_old_code(py::handle self) {
    py::object obj = self.attr(interned<"obj">());
    if (py::len(obj.attr(interned<"functions">())) == 0) return false;
    self.attr(interned<"old_code">()) = call(obj, interned<"code">());
    return true;
}

void update_prepare(py::object self) {
    if (!read_old_code(self)) return;
    py::object functions = self.attr(interned<"obj">()).attr(interned<"functions">());
    py::object saved = self.attr(interned<"saved_attributes">());
    for (py::handle name : swapped_attributes(self)) {
        for (py::handle function : functions) {
            saved[function][name] = py::getattr(function, name);
        }
    }
}

// Namespace snapshots are not this action's: it changes the functions, not the namespace. The
// generic preparation is the action base's.
py::object action_preparation(py::handle self) {
    py::object update = base_module().attr("ReloadableObject").attr("Update");
    return builtin("super")(update, self);
}

void reregister(py::handle self) {
    py::object obj = self.attr(interned<"obj">());
    py::object functions = obj.attr(interned<"functions">());
    py::object registry = code_registry();
    py::object old_code = self.attr(interned<"old_code">());
    // The old code object leads to the first function, so a frame still running it finds it.
    if (!old_code.is_none()) registry.attr("map_code")(old_code, functions[py::int_(0)]);
    for (py::handle function : functions) {
        registry.attr("register")(function, obj.attr(interned<"module">()));
    }
}

void update_execute(py::object self) {
    py::object functions = self.attr(interned<"obj">()).attr(interned<"functions">());
    if (py::len(functions) == 0) return;
    py::object made = self.attr("make_new_function")(functions[py::int_(0)]);
    for (py::handle name : swapped_attributes(self)) {
        if (!py::hasattr(made, name)) continue;
        py::object value = py::getattr(made, name);
        for (py::handle function : functions) py::setattr(function, name, value);
    }
    reregister(self);
}

// Every saved attribute goes back, on every function, whether or not the copying reached it.
void update_rollback(py::object self) {
    py::object functions = self.attr(interned<"obj">()).attr(interned<"functions">());
    if (py::len(functions) == 0) return;
    py::object saved = self.attr(interned<"saved_attributes">());
    if (py::len(saved) == 0) return;
    for (auto [function, attributes] : py::reinterpret_borrow<py::dict>(saved)) {
        for (auto [name, value] : py::reinterpret_borrow<py::dict>(attributes)) {
            py::setattr(function, name, value);
        }
    }
    reregister(self);
}

py::object update_new_block(py::handle self) {
    return live_definition(self.attr(interned<"new">())).attr(interned<"block">());
}

py::object make_function_update(py::module_& m) {
    py::object base_update = base_module().attr("ReloadableObject").attr("Update");
    py::object typing = common::cached_import<"typing">();
    py::object saved_type = typing.attr("Dict")[py::make_tuple(
        function_type(), typing.attr("Dict")[py::make_tuple(builtin("str"), any_type())])];
    py::list swapped;
    for (const char* name : {"__code__", "__defaults__", "__kwdefaults__"}) swapped.append(name);
    py::object saved_factory = common::import_attr("functools", "partial")(
        common::import_attr("collections", "defaultdict"), builtin("dict"));
    return common::ClassBuilder(m, "Update", py::make_tuple(base_update), "FunctionObject.Update")
        .field("obj", py::str("FunctionObject"))
        .field("new", py::str("CodeMember"))
        .field("saved_attributes", saved_type, made_when_created(saved_factory))
        .field("old_code", common::cached_import<"types", "CodeType">(),
               not_a_parameter(py::none()))
        .field("swapped_attributes", class_var_of(typing.attr("List")[builtin("str")]), swapped)
        .method("prepare",
                [](py::object self) {
                    call(action_preparation(self), interned<"prepare">());
                    update_prepare(self);
                })
        .method(
            "make_new_function",
            [](py::object self, py::object function) {
                return self.attr(interned<"obj">())
                    .attr("build_function")(self.attr(interned<"new">()),
                                            self.attr(interned<"parent">()), function);
            },
            py::arg("function"))
        .method("execute", &update_execute)
        .method("rollback", &update_rollback)
        // Described by the lines of the definition that runs, not of an overload stub.
        .method("get_start_line",
                [](py::object self) { return update_new_block(self).attr("start_line"); })
        .method("get_end_line",
                [](py::object self) { return update_new_block(self).attr("end_line"); })
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

// DeepUpdate

// As in build_function, the functions of the new code are looked for among the objects made
// since the statement began, not in the whole heap.
void deep_update_execute(py::object self) {
    py::object obj = self.attr(interned<"obj">());
    py::object definition = live_definition(self.attr(interned<"new">()));
    py::object block = definition.attr(interned<"block">());
    common::GcPause pause;
    py::list counts = utils::collection_counts();
    py::object result = obj.attr(interned<"parent">()).attr("exec_stmt")(block.attr("node"));
    py::object name = obj.attr(interned<"member">()).attr(interned<"name">());
    py::object replacement = result.attr("new_values")[name];
    py::object module = obj.attr(interned<"module">());
    py::object registry = code_registry();
    py::object code = definition_code(definition, result.attr("code"), block.attr("start_line"));
    py::set made = utils::functions_made_since(code, module.attr("namespace_dict")(), counts);
    self.attr("replace_references")(obj.attr(interned<"py_obj">()), replacement);
    for (py::handle function : made) registry.attr("register")(function, module);
}

py::object make_function_deep_update(py::module_& m) {
    py::object base_deep_update = base_module().attr("ReloadableObject").attr("DeepUpdate");
    return common::ClassBuilder(m, "DeepUpdate", py::make_tuple(base_deep_update),
                                "FunctionObject.DeepUpdate")
        .method("execute", &deep_update_execute)
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

py::object make_function_object(py::module_& m) {
    py::object reloadable = base_module().attr("ReloadableObject");
    py::object functions_type = common::import_attr("typing", "List")[function_type()];
    return common::ClassBuilder(m, "FunctionObject",
                                py::make_tuple(reloadable, common::cached_import<"abc", "ABC">()))
        .attr("Update", make_function_update(m))
        .attr("DeepUpdate", make_function_deep_update(m))
        .field("member", py::str("CodeMember"))
        .field("functions", functions_type, made_when_created(builtin("list")))
        .field("type_name", class_var_of(builtin("str")), py::str("Callable"))
        // The functions are those alive when the object is made for a reload; they are not
        // looked for again.
        .method("__post_init__",
                [](py::object self) {
                    call(kind_steps(self, {"FunctionObject"}), interned<"__post_init__">());
                    self.attr(interned<"functions">()) = call(self, interned<"find_functions">());
                })
        .method("find_functions", &find_functions)
        .method("code",
                [](py::object self) {
                    return self.attr(interned<"functions">())[py::int_(0)].attr("__code__");
                })
        .method("build_function", &build_function, py::arg("member"), py::arg("parent"),
                py::arg("function"))
        .class_method("priority", [](py::object) { return 10; })
        .class_method("parent_types", &module_only)
        .class_method(
            "matches",
            [](py::object, py::object member, py::object, py::object) {
                return is_instance(member, model_kind("FunctionMember"));
            },
            py::arg("member"), py::arg("py_obj"), py::arg("container"))
        .method(
            "on_update", [](py::object, py::object) { raise_not_implemented(); }, py::arg("change"))
        // Additions inside a function body are part of its new code.
        .method(
            "on_add", [](py::object, py::object) { return py::list(); }, py::arg("change"))
        .method(
            "on_move", [](py::object, py::object) { return py::list(); }, py::arg("change"))
        .method("to_public",
                [](py::object self) {
                    return self.attr("build_public")(
                        common::cached_import<"tamberlox.keldro.public", "Function">());
                })
        .build_dataclass(py::dict(base_module().attr("OBJECT_DATACLASS_OPTIONS")));
}

// NestingFunctionObject

void require_function_member(py::handle member) {
    if (!is_instance(member, model_kind("FunctionMember"))) raise_assertion();
}

py::object decorators_of(py::handle member) {
    return live_definition(member).attr(interned<"block">()).attr("decorators");
}

// Decorators that only moved are equal: the comparison leaves positions out.
bool decorators_changed(py::handle loaded, py::handle edited) {
    py::object trees_equal = common::import_attr("tamberlox.keldro.utils.ast_utils", "trees_equal");
    return !truthy(trees_equal(decorators_of(loaded), decorators_of(edited)));
}

py::list nesting_on_update(py::object self, py::object change) {
    py::object edited = change.attr(interned<"new">());
    require_function_member(edited);
    const char* action =
        decorators_changed(self.attr(interned<"member">()), edited) ? "DeepUpdate" : "Update";
    py::list actions;
    actions.append(self.attr(action)(py::arg("obj") = self, py::arg("new") = edited));
    return actions;
}

py::list nesting_on_move(py::object self, py::object change) {
    py::object edited = change.attr(interned<"new">());
    require_function_member(edited);
    py::list actions;
    actions.append(self.attr("Move")(py::arg("obj") = self, py::arg("new") = edited));
    return actions;
}

// The function's own code object is left out of the walk: a nested function that has the
// enclosing function's name is the nested one, not the enclosing function itself.
py::object nesting_child_for(py::object self, py::object member) {
    py::object name = member.attr(interned<"name">());
    py::object own = call(self, interned<"code">());
    py::object walk = common::import_attr("tamberlox.keldro.utils.code_utils", "walk_code");
    for (py::handle code : walk(own)) {
        if (code.is(own)) continue;
        if (!py::reinterpret_borrow<py::object>(code.attr("co_name")).equal(name)) continue;
        return value_kinds_module()
            .attr("ClosureFunctionObject")
            .attr("create")(py::arg("member") = member, py::arg("py_obj") = code,
                            py::arg("parent") = self, py::arg("key") = name);
    }
    return py::none();
}

py::object make_nesting_update(py::module_& m, py::handle function_update) {
    return common::ClassBuilder(m, "Update", py::make_tuple(function_update),
                                "NestingFunctionObject.Update")
        .field("obj", py::str("NestingFunctionObject"))
        .field("new", py::str("FunctionMember"))
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

// The code of a definition whose text is unchanged, on the lines it now starts at: the same code
// with its first line, and those of the code nested in it, shifted alike. A line table counts
// from its code's first line, so every line of the body follows.
py::object shifted_code(py::handle code, const py::object& delta) {
    py::list constants;
    for (py::handle constant : py::reinterpret_borrow<py::tuple>(code.attr("co_consts"))) {
        if (PyCode_Check(constant.ptr())) {
            constants.append(shifted_code(constant, delta));
        } else {
            constants.append(constant);
        }
    }
    py::object first_line = code.attr("co_firstlineno");
    return code.attr("replace")(py::arg("co_firstlineno") = first_line + delta,
                                py::arg("co_consts") = py::tuple(constants));
}

// Only the lines moved: the live code takes the new ones without running the definition again,
// which would evaluate its defaults anew (a mutable default would lose what it holds) and call
// its decorators a second time (a registering decorator refuses a second registration).
void move_execute(py::object self) {
    py::object functions = self.attr(interned<"obj">()).attr(interned<"functions">());
    if (py::len(functions) == 0) return;
    py::object start = start_line_of(self.attr(interned<"new">()));
    py::dict shifted;
    for (py::handle function : functions) {
        py::object code = function.attr("__code__");
        if (!shifted.contains(code)) {
            shifted[code] = shifted_code(code, start - code.attr("co_firstlineno"));
        }
        function.attr("__code__") = shifted[code];
    }
    reregister(self);
}

// The logger of the module that defines the action's class (a kind's own module), else the
// object base's.
py::object action_logger(py::handle self) {
    py::str module_name(builtin("type")(self).attr("__module__"));
    py::object module = common::loaded_module(std::string(module_name).c_str());
    if (py::hasattr(module, "logger")) return module.attr(interned<"logger">());
    return base_module().attr(interned<"logger">());
}

// The old code still leads to its function once the move is done, and the codes the move
// replaces are kept, so that a failure of the reload puts the lines of the loaded text back.
void move_prepare(py::object self) {
    const py::object& sanitizer =
        common::cached_import<"tamberlox.keldro.telemetry.sanitizer", "sanitizer">();
    py::object described = sanitizer.attr("describe_action")(self);
    action_logger(self).attr("debug")(py::str("Executing action ") + py::str(described));
    update_prepare(self);
}

// A move is no change the developer made: the live code follows the new lines, and the move is
// logged at debug level and not reported to the Core. A failure of the reload undoes it with
// the rest, as the registered model is then the loaded one again.
py::object make_move(py::module_& m, py::handle nesting_update) {
    return common::ClassBuilder(m, "Move", py::make_tuple(nesting_update),
                                "NestingFunctionObject.Move")
        .field("name", class_var_of(builtin("str")), py::str("Move"))
        .method("execute", &move_execute)
        .method("prepare", &move_prepare)
        .method("report", [](py::object) {})
        .method("rollback", &update_rollback)
        .build_dataclass(py::dict(base_module().attr("ACTION_DATACLASS_OPTIONS")));
}

py::object make_nesting_function_object(py::module_& m) {
    py::object function_object = m.attr("FunctionObject");
    py::object nesting_update = make_nesting_update(m, function_object.attr("Update"));
    py::object move = make_move(m, nesting_update);
    return common::ClassBuilder(
               m, "NestingFunctionObject",
               py::make_tuple(function_object, base_module().attr("ContainerObject")))
        .attr("Update", nesting_update)
        .attr("Move", move)
        .field("member", py::str("FunctionMember"))
        .field("type_name", class_var_of(builtin("str")), py::str("Function"))
        .method("on_update", &nesting_on_update, py::arg("change"))
        .method("on_move", &nesting_on_move, py::arg("change"))
        .method("child_for", &nesting_child_for, py::arg("member"))
        .build_dataclass(py::dict(base_module().attr("OBJECT_DATACLASS_OPTIONS")));
}

}  // namespace

void define_function_kinds(py::module_& m) {
    m.attr("FunctionObject") = make_function_object(m);
    m.attr("NestingFunctionObject") = make_nesting_function_object(m);
}

}  // namespace tamberlox::keldro::objects
