// SuperFixer and FunctionDefRewriter: the two passes that change a parsed source file before it
// is compiled. The fixer gives every method the implicit __class__ cell that zero-argument
// super() needs, so a method keeps that cell whatever a later version of its body calls; the
// rewriter hands each function defined directly in a function body to the runtime hook
// __register_closure__ as soon as its definition has run.
//
// The statements they insert are built as syntax nodes, with the positions the parser gives
// their text, rather than parsed: no text of the developer's (a function name) ever becomes
// code, and no parse runs per method.
#include <pybind11/gil_safe_call_once.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/interned.hpp"
#include "common/pyref.hpp"
#include "fast/ast_tools/visitors/handler_methods.hpp"
#include "fast/ast_tools/visitors/visitors.hpp"
#include "fast/modules/source_processor/source_processor.hpp"
#include "fast/native_types/call_args.hpp"
#include "fast/native_types/native_types.hpp"

namespace tamberlox::fast::source_processor {

using common::at_python_boundary;
using common::OwnedRef;

namespace {

constexpr const char* kHookNamesModule = "tamberlox.keldro.utils.hook_names";

// Classes deriving from these build a new class in place of the one their body defines, so a
// method given the __class__ cell makes the class statement fail ("__class__ not set defining
// ..."). The base counts as a plain name (NamedTuple) and as an attribute (typing.NamedTuple),
// which fails the same way.
constexpr const char* kExcludedBaseNames[] = {"NamedTuple"};

// --- syntax nodes ----------------------------------------------------------------------------

struct AstClasses {
    py::object function_def;
    py::object class_def;
    py::object name;
    py::object attribute;
    py::object call;
    py::object expr;
    py::object if_statement;
    py::object constant;
    py::object load;
};

const AstClasses& ast_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<AstClasses> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ ast = py::module_::import("ast");
            return AstClasses{ast.attr("FunctionDef"), ast.attr("ClassDef"), ast.attr("Name"),
                              ast.attr("Attribute"),   ast.attr("Call"),     ast.attr("Expr"),
                              ast.attr("If"),          ast.attr("Constant"), ast.attr("Load")};
        })
        .get_stored();
}

// Whether the node is of the syntax-tree class `cls` or of a class derived from it.
bool is_instance(py::handle node, const py::object& cls) {
    return PyObject_TypeCheck(node.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

// Where a node is: one line, and the columns (in UTF-8 bytes, as the parser counts them)
// that its text spans.
struct Span {
    py::object line;
    std::size_t start;
    std::size_t end;
};

// One field of a node under construction: its interned name and its value.
struct Field {
    py::handle name;
    py::object value;
};

void set_field(PyObject* node, py::handle name, PyObject* value) {
    if (PyObject_SetAttr(node, name.ptr(), value) < 0) throw py::error_already_set();
}

// cls(**fields, lineno=..., col_offset=..., end_lineno=..., end_col_offset=...) without the
// keyword handling: the class's __init__ runs with no arguments, which sets nothing, and the
// fields and positions are then set in the order the keywords would have set them. The node's
// dict ends up as the keywords would have made it, at a fraction of the cost; a method of every
// class in a file gets such a statement on each load.
py::object located(const py::object& cls, std::initializer_list<Field> fields, const Span& span) {
    py::object node = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(cls.ptr()));
    if (!node) throw py::error_already_set();
    for (const Field& field : fields) set_field(node.ptr(), field.name, field.value.ptr());
    py::int_ start(span.start);
    py::int_ end(span.end);
    set_field(node.ptr(), common::interned<"lineno">(), span.line.ptr());
    set_field(node.ptr(), common::interned<"col_offset">(), start.ptr());
    set_field(node.ptr(), common::interned<"end_lineno">(), span.line.ptr());
    set_field(node.ptr(), common::interned<"end_col_offset">(), end.ptr());
    return node;
}

py::object loaded_name(const std::string& id, const Span& span) {
    const AstClasses& ast = ast_classes();
    return located(
        ast.name,
        {{common::interned<"id">(), py::str(id)}, {common::interned<"ctx">(), ast.load()}}, span);
}

py::object call_statement(py::object function, py::list args, const Span& span) {
    const AstClasses& ast = ast_classes();
    py::object call = located(ast.call,
                              {{common::interned<"func">(), std::move(function)},
                               {common::interned<"args">(), std::move(args)},
                               {common::interned<"keywords">(), py::list()}},
                              span);
    return located(ast.expr, {{common::interned<"value">(), std::move(call)}}, span);
}

// --- the hook reference ----------------------------------------------------------------------

// The parts of "__kv__.__register_closure__": the text by which generated code names the hook.
std::vector<std::string> read_hook_reference() {
    py::module_ hook_names = py::module_::import(kHookNamesModule);
    py::object table = hook_names.attr("HookNames");
    py::str qualified =
        hook_names.attr("hook_namespace").attr("qualified")(table.attr("register_closure"));
    std::vector<std::string> parts;
    for (py::handle part : qualified.attr("split")(".")) {
        if (!part.attr("isidentifier")().cast<bool>()) {
            throw py::value_error("the hook reference " + std::string(py::repr(qualified)) +
                                  " is not a dotted name");
        }
        parts.push_back(part.cast<std::string>());
    }
    return parts;
}

// The hook names are fixed texts of the table: read once per process.
const std::vector<std::string>& hook_reference() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::vector<std::string>> storage;
    return storage.call_once_and_store_result(read_hook_reference).get_stored();
}

// The hook as an expression on `line`: a name followed by attributes, each spanning the text
// from the start up to its own part. `end` receives the column after the reference.
py::object hook_expression(const py::object& line, std::size_t& end) {
    const AstClasses& ast = ast_classes();
    const std::vector<std::string>& parts = hook_reference();
    end = parts.front().size();
    py::object expression = loaded_name(parts.front(), {line, 0, end});
    for (std::size_t i = 1; i < parts.size(); ++i) {
        end += 1 + parts[i].size();
        expression = located(ast.attribute,
                             {{common::interned<"value">(), std::move(expression)},
                              {common::interned<"attr">(), py::str(parts[i])},
                              {common::interned<"ctx">(), ast.load()}},
                             {line, 0, end});
    }
    return expression;
}

// `<hook>(<name>)` on the definition's line: the statement that hands the function object to the
// hook right after its definition ran.
py::object closure_registration(py::handle definition) {
    py::object line = definition.attr("lineno");
    py::object name = definition.attr("name");
    if (!PyUnicode_Check(name.ptr())) {
        raise_expected_type("a function definition's name", "a str", name.ptr());
        throw py::error_already_set();
    }
    std::string id = name.cast<std::string>();
    std::size_t reference_end = 0;
    py::object hook = hook_expression(line, reference_end);
    std::size_t argument_start = reference_end + 1;
    py::list args;
    args.append(loaded_name(id, {line, argument_start, argument_start + id.size()}));
    return call_statement(std::move(hook), std::move(args),
                          {line, 0, argument_start + id.size() + 1});
}

// "if False:\n    super()\n" on the method's line. Mentioning super is what makes the compiler
// give the function the __class__ cell; the statement itself never runs.
py::object never_run_super(const py::object& line) {
    const AstClasses& ast = ast_classes();
    py::object test = located(
        ast.constant,
        {{common::interned<"value">(), py::bool_(false)}, {common::interned<"kind">(), py::none()}},
        {line, 3, 8});
    py::list body;
    body.append(call_statement(loaded_name("super", {line, 4, 9}), py::list(), {line, 4, 11}));
    return located(ast.if_statement,
                   {{common::interned<"test">(), std::move(test)},
                    {common::interned<"body">(), std::move(body)},
                    {common::interned<"orelse">(), py::list()}},
                   {line, 0, 11});
}

// --- FunctionDefRewriter ---------------------------------------------------------------------

// Replaces the contents of `body` and keeps the object, which other passes may hold.
void replace_contents(const py::object& body, const py::list& contents) {
    if (PyList_Check(body.ptr())) {
        if (PyList_SetSlice(body.ptr(), 0, PY_SSIZE_T_MAX, contents.ptr()) < 0) {
            throw py::error_already_set();
        }
        return;
    }
    body.attr("clear")();
    body.attr("extend")(contents);
}

void register_nested_functions(py::handle node) {
    if (Py_EnterRecursiveCall(" while rewriting nested function definitions")) {
        throw py::error_already_set();
    }
    struct LeaveRecursion {
        ~LeaveRecursion() { Py_LeaveRecursiveCall(); }
    } leave;
    const py::object& function_def = ast_classes().function_def;
    py::object body = node.attr("body");
    py::list statements;
    bool nested = false;
    for (py::handle statement : body) {
        statements.append(statement);
        if (!is_instance(statement, function_def)) continue;
        nested = true;
        statements.append(closure_registration(statement));
        register_nested_functions(statement);
    }
    // A body without nested definitions is left as it is.
    if (nested) replace_contents(body, statements);
}

PyObject* rewrite_function(PyObject* /*self*/, PyObject* node) {
    return at_python_boundary([node] {
        register_nested_functions(node);
        return py::reinterpret_borrow<py::object>(node);
    });
}

// --- SuperFixer ------------------------------------------------------------------------------

struct SuperFixerObject {
    PyObject_HEAD PyObject* visited;  // a set of the class and method nodes already handled
};

PyObject* visited_of(PyObject* self) {
    return reinterpret_cast<SuperFixerObject*>(self)->visited;
}

bool was_visited(PyObject* self, py::handle node) {
    int found = PySet_Contains(visited_of(self), node.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

void record_visited(PyObject* self, py::handle node) {
    if (PySet_Add(visited_of(self), node.ptr()) < 0) throw py::error_already_set();
}

void prepend_never_run_super(PyObject* self, py::handle method) {
    if (was_visited(self, method)) return;
    record_visited(self, method);
    py::list body;
    body.append(never_run_super(method.attr(common::interned<"lineno">())));
    for (py::handle statement : method.attr(common::interned<"body">())) body.append(statement);
    method.attr(common::interned<"body">()) = body;
}

// The name a base is written with: the identifier of a plain name, the last part of a dotted
// one; None for any other expression.
py::object written_name(py::handle base) {
    const AstClasses& ast = ast_classes();
    if (is_instance(base, ast.name)) return base.attr(common::interned<"id">());
    if (is_instance(base, ast.attribute)) return base.attr(common::interned<"attr">());
    return py::none();
}

// A parsed name is an exact text, compared in place; anything else compares as `==` does.
bool is_named(const py::object& name, const char* excluded) {
    if (PyUnicode_CheckExact(name.ptr())) {
        return PyUnicode_CompareWithASCIIString(name.ptr(), excluded) == 0;
    }
    return py::str(excluded).equal(name);
}

bool has_excluded_base(py::handle node) {
    for (py::handle base : node.attr(common::interned<"bases">())) {
        py::object name = written_name(base);
        if (name.is_none()) continue;
        for (const char* excluded : kExcludedBaseNames) {
            if (is_named(name, excluded)) return true;
        }
    }
    return false;
}

// The class body is not walked further: only its own methods are fixed.
PyObject* fix_class(PyObject* self, PyObject* node) {
    return at_python_boundary([self, node] {
        py::handle cls(node);
        // An excluded class is not recorded: it is checked again on every visit.
        if (was_visited(self, cls) || has_excluded_base(cls)) {
            return py::reinterpret_borrow<py::object>(node);
        }
        record_visited(self, cls);
        const py::object& function_def = ast_classes().function_def;
        for (py::handle statement : cls.attr(common::interned<"body">())) {
            if (is_instance(statement, function_def)) prepend_never_run_super(self, statement);
        }
        return py::reinterpret_borrow<py::object>(node);
    });
}

PyObject* fix_method(PyObject* self, PyObject* node) {
    return at_python_boundary([self, node] {
        prepend_never_run_super(self, node);
        return py::reinterpret_borrow<py::object>(node);
    });
}

// --- the fixer's descent ---------------------------------------------------------------------

// The node kinds that hold statements, each with the fields that hold them: statement lists, or
// lists of the handlers and cases whose bodies are statement lists. A class definition appears
// in a statement list and nowhere else, so these fields are all the fixer walks.
struct StatementHolder {
    const char* kind;
    const char* fields[4];  // null after the last
};

constexpr StatementHolder kStatementHolders[] = {
    {"Module", {"body"}},
    {"Interactive", {"body"}},
    {"FunctionDef", {"body"}},
    {"AsyncFunctionDef", {"body"}},
    {"For", {"body", "orelse"}},
    {"AsyncFor", {"body", "orelse"}},
    {"While", {"body", "orelse"}},
    {"If", {"body", "orelse"}},
    {"With", {"body"}},
    {"AsyncWith", {"body"}},
    {"Match", {"cases"}},
    {"match_case", {"body"}},
    {"Try", {"body", "handlers", "orelse", "finalbody"}},
    {"ExceptHandler", {"body"}},
};

// A holder kind as the walk uses it: the node class and the interned field names.
struct HolderClass {
    py::object cls;
    std::vector<py::object> fields;
};

const std::vector<HolderClass>& holder_classes() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::vector<HolderClass>> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ ast = py::module_::import("ast");
            std::vector<HolderClass> classes;
            for (const StatementHolder& holder : kStatementHolders) {
                HolderClass entry{ast.attr(holder.kind), {}};
                for (const char* field : holder.fields) {
                    if (field != nullptr) entry.fields.push_back(common::interned(field));
                }
                classes.push_back(std::move(entry));
            }
            return classes;
        })
        .get_stored();
}

// One walk of the statement lists below a node. Each class definition found goes to the fixer's
// visit (so visit_ClassDef, as the class holds it then, fixes it) and what that returns takes
// its place as the transformer's descent would put it; every other statement is only looked
// into: one without statement lists holds no class definition.
class ClassDefinitionWalk {
  public:
    explicit ClassDefinitionWalk(PyObject* fixer) : fixer_(fixer) {}

    void walk(py::handle node) {
        const Kind kind = kind_of(node);
        if (kind.holder != nullptr) walk_holder(node, *kind.holder);
    }

  private:
    // What the walk does with a node of one class: hands it to visit, or walks its lists.
    struct Kind {
        PyTypeObject* type;
        bool class_definition;
        const HolderClass* holder;  // null for a node that holds no statement list
    };

    // Found once per node class in a walk.
    Kind kind_of(py::handle node) {
        PyTypeObject* type = Py_TYPE(node.ptr());
        for (const Kind& kind : kinds_) {
            if (kind.type == type) return kind;
        }
        Kind made{type, is_instance(node, ast_classes().class_def), nullptr};
        for (const HolderClass& holder : holder_classes()) {
            if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(holder.cls.ptr()))) {
                made.holder = &holder;
                break;
            }
        }
        kinds_.push_back(made);
        return made;
    }

    void walk_holder(py::handle node, const HolderClass& holder) {
        if (Py_EnterRecursiveCall(" while fixing the classes of a syntax tree")) {
            throw py::error_already_set();
        }
        struct LeaveRecursion {
            ~LeaveRecursion() { Py_LeaveRecursiveCall(); }
        } leave;
        for (const py::object& field : holder.fields) {
            PyObject* found = nullptr;
            // A field the node lacks is passed over, as the transformer's descent passes it.
            if (common::checked(common::lookup_attribute(node.ptr(), field.ptr(), &found)) == 0) {
                continue;
            }
            py::object value = py::reinterpret_steal<py::object>(found);
            if (PyList_Check(value.ptr())) walk_list(value);
        }
    }

    void walk_list(const py::object& list) {
        std::optional<py::list> contents;  // made once a handler returns another value
        // The length is read again at each step: a handler may append to the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
            const Kind kind = kind_of(item);
            if (!kind.class_definition) {
                if (kind.holder != nullptr) walk_holder(item, *kind.holder);
                if (contents) contents->append(item);
                continue;
            }
            py::object result = common::steal(transform_node(fixer_, item.ptr()));
            if (result.is(item) && !contents) continue;
            if (!contents) contents.emplace(common::steal(PyList_GetSlice(list.ptr(), 0, i)));
            add_result(*contents, result);
        }
        if (!contents) return;
        if (PyList_CheckExact(list.ptr())) {
            common::checked(PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, contents->ptr()));
        } else {
            common::checked(PySequence_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, contents->ptr()));
        }
    }

    // As in the transformer's descent: None removes the item, a node replaces it, and any
    // other value is taken as an iterable of items.
    static void add_result(py::list& contents, const py::object& result) {
        if (result.is_none()) return;
        if (is_ast_node(result.ptr())) {
            contents.append(result);
            return;
        }
        for (py::handle item : result) contents.append(item);
    }

    PyObject* fixer_;
    std::vector<Kind> kinds_;
};

// The handler of every node kind that holds statements: fixes the classes found below it.
PyObject* fix_nested_classes(PyObject* self, PyObject* node) {
    return at_python_boundary([self, node] {
        ClassDefinitionWalk(self).walk(node);
        return py::reinterpret_borrow<py::object>(node);
    });
}

PyObject* get_visited(PyObject* self, void*) {
    common::assert_gil_held();
    return Py_NewRef(visited_of(self));
}

int set_visited(PyObject* self, PyObject* value, void*) {
    common::assert_gil_held();
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "visited cannot be deleted: it must stay a set");
        return -1;
    }
    if (!PySet_Check(value)) {
        raise_expected_type("visited", "a set", value);
        return -1;
    }
    Py_SETREF(reinterpret_cast<SuperFixerObject*>(self)->visited, Py_NewRef(value));
    return 0;
}

PyGetSetDef fixer_getset[] = {
    {"visited", get_visited, set_visited,
     "The class and method nodes already handled (compared by identity).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- the two classes -------------------------------------------------------------------------

template <PyObject* (*Operation)(PyObject*, PyObject*)>
PyObject* node_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    common::assert_gil_held();
    PyObject* node = single_argument("visit", "node", args, nargsf, kwnames);
    return node != nullptr ? Operation(self, node) : nullptr;
}

PyObject* fixer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    common::assert_gil_held();
    OwnedRef self(new_compiled_without_arguments(type, args, kwargs));
    if (!self) return nullptr;
    PyObject* visited = PySet_New(nullptr);
    if (visited == nullptr) return nullptr;
    reinterpret_cast<SuperFixerObject*>(self.get())->visited = visited;
    return self.release();
}

void fixer_dealloc(PyObject* self) {
    common::assert_gil_held();
    Py_CLEAR(reinterpret_cast<SuperFixerObject*>(self)->visited);
    free_instance(self);
}

PyMethodDef rewriter_methods[] = {
    {"visit_FunctionDef", as_c_function(node_method<rewrite_function>), kFastCall,
     "visit_FunctionDef($self, /, node)\n--\n\nFollows each function defined directly in the "
     "body with a call handing it to __register_closure__; returns the node."},
    {nullptr, nullptr, 0, nullptr},
};

// Returns the node as it is: the node holds no statement, so no class definition either.
PyObject* keep_node(PyObject* /*self*/, PyObject* node) {
    return Py_NewRef(node);
}

// The nodes that hold no statement: the statements without a body, the expressions and the
// parts of definitions and compound statements made of expressions. Class definitions stand in
// statement lists only, so the fixer's visit returns these as they are.
constexpr const char* kNodesWithoutStatements[] = {
    // statements without a body
    "visit_Return", "visit_Delete", "visit_Assign", "visit_AugAssign", "visit_AnnAssign",
    "visit_Raise", "visit_Assert", "visit_Import", "visit_ImportFrom", "visit_Global",
    "visit_Nonlocal", "visit_Expr", "visit_Pass", "visit_Break", "visit_Continue",
    // expressions
    "visit_Slice", "visit_BoolOp", "visit_BinOp", "visit_UnaryOp", "visit_Lambda", "visit_IfExp",
    "visit_Dict", "visit_Set", "visit_ListComp", "visit_SetComp", "visit_DictComp",
    "visit_GeneratorExp", "visit_Await", "visit_Yield", "visit_YieldFrom", "visit_Compare",
    "visit_Call", "visit_FormattedValue", "visit_JoinedStr", "visit_Constant", "visit_Attribute",
    "visit_Subscript", "visit_Starred", "visit_Name", "visit_List", "visit_Tuple",
    // parts made of expressions
    "visit_arguments", "visit_arg", "visit_keyword", "visit_alias", "visit_withitem",
    "visit_comprehension"};

const PyMethodDef kFixerMethods[] = {
    {"visit_ClassDef", as_c_function(node_method<fix_class>), kFastCall,
     "visit_ClassDef($self, /, node)\n--\n\nFixes the methods of the class body; returns the "
     "node."},
    {"fix_method", as_c_function(node_method<fix_method>), kFastCall,
     "fix_method($self, /, node)\n--\n\nPuts a never-run statement mentioning super at the top "
     "of the method body; returns the node."},
};

// The handler names of the node kinds that hold statements, "visit_" and the kind.
const std::vector<std::string>& holder_handler_names() {
    static const std::vector<std::string>* const names = [] {
        auto* made = new std::vector<std::string>();
        for (const StatementHolder& holder : kStatementHolders) {
            made->push_back(std::string("visit_") + holder.kind);
        }
        return made;
    }();
    return *names;
}

// The methods above, a handler per node kind with statements and per node kind without, and the
// end marker; held for the class.
PyMethodDef* fixer_methods() {
    static std::vector<PyMethodDef>* const methods = [] {
        auto* all =
            new std::vector<PyMethodDef>(std::begin(kFixerMethods), std::end(kFixerMethods));
        for (const std::string& name : holder_handler_names()) {
            all->push_back({name.c_str(), as_c_function(node_method<fix_nested_classes>), kFastCall,
                            "Fixes the classes in the node's statement lists; returns the node."});
        }
        for (const char* name : kNodesWithoutStatements) {
            all->push_back({name, as_c_function(node_method<keep_node>), kFastCall,
                            "Returns the node: it holds no class definition."});
        }
        all->push_back({nullptr, nullptr, 0, nullptr});
        return all;
    }();
    return methods->data();
}

py::object create_type(PyType_Spec& spec, py::handle transformer) {
    py::tuple bases = py::make_tuple(transformer);
    auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&spec, bases.ptr()));
    if (type == nullptr) throw py::error_already_set();
    py::object cls = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(type));
    register_compiled_type(type);
    return cls;
}

py::object create_function_def_rewriter_type(py::handle transformer) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("FunctionDefRewriter()\n--\n\n"
                                      "Hands every function defined directly in a function "
                                      "body to the runtime hook __register_closure__.")},
        {Py_tp_new, reinterpret_cast<void*>(new_compiled_without_arguments)},
        {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
        {Py_tp_methods, rewriter_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tamberlox.fast.modules.source_processor.FunctionDefRewriter",
        sizeof(PyObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    py::object cls = create_type(spec, transformer);
    return cls;
}

py::object create_super_fixer_type(py::handle transformer) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("SuperFixer()\n--\n\n"
                                      "Gives the methods of every class the __class__ cell "
                                      "that zero-argument super() needs.")},
        {Py_tp_new, reinterpret_cast<void*>(fixer_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(fixer_dealloc)},
        {Py_tp_methods, fixer_methods()},
        {Py_tp_getset, fixer_getset},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "tamberlox.fast.modules.source_processor.SuperFixer",
        sizeof(SuperFixerObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    py::object cls = create_type(spec, transformer);
    return cls;
}

}  // namespace

void bind_source_rewriters(py::module_& m) {
    py::object transformer =
        py::module_::import("tamberlox.fast.ast_tools.visitors").attr("FastNodeTransformer");
    m.attr("FunctionDefRewriter") = create_function_def_rewriter_type(transformer);
    m.attr("SuperFixer") = create_super_fixer_type(transformer);
}

}  // namespace tamberlox::fast::source_processor
