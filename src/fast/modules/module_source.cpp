// ModuleSource: the system's handle on one source file of one module of the developer's program.
// It reads and parses the file into its module model, completes the model with imports, exported
// names and uses, compiles the module (plainly, or instrumented for frame restarts) and runs it
// in a module namespace, keeping the disk caches of models and code up to date on the way.
//
// Every collaborator is looked up in the module's namespace when it is used, so the steps always
// work with what the module holds at that moment (and tests can put stand-ins there).
#include <pybind11/gil_safe_call_once.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "common/cached_import.hpp"
#include "common/facade_drops_capsule.hpp"
#include "common/gc_pause.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/raw_method.hpp"
#include "common/source_lines.hpp"
#include "common/with_context.hpp"
#include "fast/modules/model_construction.hpp"
#include "fast/modules/registry_lookups.hpp"
#include "fast/modules/source_file_read.hpp"
#include "fast/modules/source_processor.hpp"

namespace tamberlox::fast::source_processor {

namespace {

using common::interned;

// --- Small helpers ------------------------------------------------------------------------------

const py::object& processor_module() {
    return common::cached_import<"tamberlox_fast_native.modules.source_processor">();
}

// The module's attribute `Name` as it stands now, read with a name kept interned, so that the
// read is a lookup and not a conversion of the name first.
template <common::Literal Name>
py::object named() {
    PyObject* value = PyObject_GetAttr(processor_module().ptr(), interned<Name>().ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

common::FacadeDrops facade_drops() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<common::FacadeDrops> storage;
    return storage
        .call_once_and_store_result([] {
            void* entry = PyCapsule_Import(common::kFacadeDropsCapsule, 0);
            if (entry == nullptr) throw py::error_already_set();
            return reinterpret_cast<common::FacadeDrops>(entry);
        })
        .get_stored();
}

// logger.debug(message), the message made only when the record is not dropped at once: outside
// debug runs the system's own facade drops every debug record, and a message that renders a
// path through the sanitiser costs more than the step it describes.
template <typename MakeMessage>
void log_debug_made(MakeMessage&& make_message) {
    py::object logger = named<"logger">();
    int drops = facade_drops()(interned<"debug">().ptr(), logger.ptr());
    if (drops < 0) throw py::error_already_set();
    if (drops == 1) return;
    logger.attr(interned<"debug">())(make_message());
}

void log_debug(const py::object& message) {
    log_debug_made([&] { return message; });
}

void log_info(const py::object& message) {
    named<"logger">().attr(interned<"info">())(message);
}

py::object quoted(const char* prefix, py::handle text) {
    return py::str(prefix) + py::str(text) + py::str("\"");
}

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

[[noreturn]] void fail_assertion(const char* text) {
    PyErr_SetString(PyExc_AssertionError, text);
    throw py::error_already_set();
}

[[noreturn]] void fail_type(const std::string& text) {
    throw py::type_error(text);
}

std::string type_name(py::handle value) {
    return py::str(py::type::of(value).attr(interned<"__name__">()));
}

void require_bool(py::handle value, const char* what) {
    if (!PyBool_Check(value.ptr())) {
        fail_type(std::string(what) + " must be a bool, not " + type_name(value));
    }
}

// A boolean that may also be absent (None).
bool optional_switch(py::handle value, const char* what) {
    if (value.is_none()) return false;
    require_bool(value, what);
    return value.ptr() == Py_True;
}

py::object path_text(const py::object& self) {
    return py::str(self.attr(interned<"path">()));
}

py::object sanitized_path(const py::object& self) {
    return named<"sanitizer">().attr(interned<"path">())(self.attr(interned<"path">()));
}

py::object current_core() {
    return named<"core_handle">().attr(interned<"core">());
}

void print_error(py::handle text) {
    common::cached_import<"tamberlox.keldro.utils.common", "print_error">()(text);
}

// The file's text from one read of its bytes; undecodable bytes fail as read_text would.
py::object file_text(SourceFileRead& read) {
    return read.bytes().attr(interned<"decode">())("utf-8");
}

py::object class_of(const py::object& self) {
    return py::type::of(self);
}

// --- Construction and identity ------------------------------------------------------------------

py::object checked_registry(const py::object& core) {
    py::object registry = core.attr(interned<"source_registry">());
    if (!py::type::of(registry).is(named<"SourceRegistry">())) {
        fail_type("info must be a SourceRegistry, not " + type_name(registry));
    }
    return registry;
}

// A dotted name (a str) split at its last dot: the text before it, or none without a dot, and
// the text after it (all of it without a dot).
struct DottedSplit {
    std::optional<py::object> parent;
    py::object last;
};

py::object substring(const py::object& text, Py_ssize_t start, Py_ssize_t end) {
    PyObject* part = PyUnicode_Substring(text.ptr(), start, end);
    if (part == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

DottedSplit split_at_last_dot(const py::object& full_name) {
    Py_ssize_t length = PyUnicode_GetLength(full_name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(full_name.ptr(), '.', 0, length, -1);
    if (dot == -2) throw py::error_already_set();
    DottedSplit split{std::nullopt, substring(full_name, dot + 1, length)};
    if (dot >= 0) split.parent = substring(full_name, 0, dot);
    return split;
}

void initialise(py::object self, py::object path, py::object full_name) {
    if (!PyUnicode_Check(full_name.ptr())) {
        fail_type("full_name must be a str, not " + type_name(full_name));
    }
    self.attr(interned<"path">()) = path;
    self.attr(interned<"full_name">()) = full_name;
    self.attr(interned<"tree">()) = py::none();
    self.attr(interned<"lock">()) = named<"RLock">()();
    self.attr(interned<"processed">()) = py::bool_(false);
    self.attr(interned<"processing">()) = py::bool_(false);
    self.attr(interned<"node_directives">()) = py::dict();
    self.attr(interned<"option_errors">()) = py::list();
    self.attr(interned<"info">()) = checked_registry(current_core());
    // full_name.split(".")[-1]
    self.attr(interned<"name">()) = split_at_last_dot(full_name).last;
}

bool equals(py::object self, py::object other) {
    int is_source = PyObject_IsInstance(other.ptr(), named<"ModuleSource">().ptr());
    if (is_source < 0) throw py::error_already_set();
    if (is_source == 0) return false;
    return self.attr(interned<"full_name">()).equal(other.attr(interned<"full_name">()));
}

// --- Reading the file ---------------------------------------------------------------------------

// The developer options name the self-test switch of a failing source fail_source_processing.
void check_source_error_switch() {
    py::object switches = named<"get_dev_options">()().attr(interned<"test_switches">());
    if (!optional_switch(switches.attr(interned<"fail_source_processing">()),
                         "fail_source_processing")) {
        return;
    }
    named<"test_harness">()
        .attr(interned<"test_hooks">())
        .attr(interned<"raise_test_error">())("Source process error");
}

// A cached model is complete, and the cache has already rebound it to the lines of the very
// bytes it judged fresh; reading the file again here could pair it with a newer text.
void adopt_cached(py::object self, py::object model) {
    py::object info = self.attr(interned<"info">());
    self.attr(interned<"model">()) = model;
    info.attr(interned<"add_model">())(model);
    model.attr(interned<"info">()) = info;
    self.attr(interned<"processed">()) = py::bool_(true);
}

// --- The steps the class calls on itself ----------------------------------------------------

// The steps call each other through the instance, or through its class, so that a subclass or a
// test can put another in place. While the one found is the one the classes were built with,
// the C++ function behind it runs directly, without the look-up and the call through pybind11.
void load(py::object self);
void register_in_parent(py::object self);
void report_option_errors(py::object self);

void register_model(py::object self) {
    self.attr(interned<"info">()).attr(interned<"add_model">())(self.attr(interned<"model">()));
}

py::object load_cached(py::object self) {
    return self.attr(interned<"info">())
        .attr(interned<"model_cache">())
        .attr(interned<"load">())(self.attr(interned<"path">()));
}

enum class Step { load, register_in_parent, report_option_errors, load_cached, register_model };
constexpr int kSteps = 5;

struct StockSteps {
    PyObject* plain[kSteps] = {};   // ModuleSource's own, as its class dict holds them
    PyObject* reload[kSteps] = {};  // ReloadModuleSource's own (the two it overrides)
};
StockSteps* stock_steps = nullptr;  // set once the classes are made, kept for the process

PyObject* step_name(Step step) {
    switch (step) {
        case Step::load:
            return interned<"load">().ptr();
        case Step::register_in_parent:
            return interned<"register_in_parent">().ptr();
        case Step::report_option_errors:
            return interned<"report_option_errors">().ptr();
        case Step::load_cached:
            return interned<"load_cached">().ptr();
        case Step::register_model:
            return interned<"register_model">().ptr();
    }
    return nullptr;
}

void remember_steps(const py::object& plain, const py::object& reload) {
    stock_steps = new StockSteps();
    for (int at = 0; at < kSteps; ++at) {
        PyObject* name = step_name(static_cast<Step>(at));
        stock_steps->plain[at] = Py_XNewRef(
            PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(plain.ptr())->tp_dict, name));
        stock_steps->reload[at] = Py_XNewRef(
            PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(reload.ptr())->tp_dict, name));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

enum class Found { plain, reload, other };

// Which built step `self.<step>` (or, through the class, `type(self).<step>`) finds.
Found found_step(const py::object& self, Step step, bool through_class) {
    if (stock_steps == nullptr) return Found::other;
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (Py_TYPE(type) != &PyType_Type ||
        (!through_class && type->tp_getattro != PyObject_GenericGetAttr)) {
        return Found::other;
    }
    PyObject* name = step_name(step);
    PyObject* found = _PyType_Lookup(type, name);
    auto at = static_cast<int>(step);
    Found kind = found == nullptr                   ? Found::other
                 : found == stock_steps->plain[at]  ? Found::plain
                 : found == stock_steps->reload[at] ? Found::reload
                                                    : Found::other;
    if (kind == Found::other || through_class) return kind;
    // An entry of the instance's own dict is found before the class's method.
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (dict == nullptr || *dict == nullptr) return kind;
    PyObject* own = PyDict_GetItemWithError(*dict, name);
    if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return own == nullptr ? kind : Found::other;
}

// self.<step>(), run directly while it is the built one.
template <Step S>
void run_step(py::object self, void (*stock)(py::object)) {
    if (found_step(self, S, false) == Found::plain) {
        stock(self);
        return;
    }
    self.attr(step_name(S))();
}

py::object cached_model(py::object self) {
    switch (found_step(self, Step::load_cached, true)) {
        case Found::plain:
            return load_cached(self);
        case Found::reload:
            return py::none();  // a reload never takes a cached model
        case Found::other:
            break;
    }
    return class_of(self).attr(step_name(Step::load_cached))(self);
}

void register_through_class(py::object self) {
    switch (found_step(self, Step::register_model, true)) {
        case Found::plain:
            register_model(self);
            return;
        case Found::reload:
            return;  // a reload's model stays out of the registry
        case Found::other:
            break;
    }
    class_of(self).attr(step_name(Step::register_model))(self);
}

void read_source(py::object self) {
    common::GcPause pause;
    py::object cached = cached_model(self);
    check_source_error_switch();
    if (!cached.is_none() && truth(cached)) {
        adopt_cached(self, cached);
        return;
    }
    run_step<Step::load>(self, &load);
}

// The user-code guard as the module was set up with it: the guard function, the class of the
// guards it makes and that class's __enter__.
struct StockGuard {
    PyObject* user_code;
    PyObject* guard_class;
    PyObject* enter;
};
StockGuard* stock_guard = nullptr;  // set once the module is set up, kept for the process

void remember_guard(const py::module_& m) {
    py::object guard_class = common::cached_import<"tamberlox.keldro.foundation.errors">().attr(
        interned<"UserCodeGuard">());
    PyObject* enter = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(guard_class.ptr()),
                                     interned<"__enter__">().ptr());
    py::object user_code = m.attr(interned<"user_code">());
    stock_guard =
        new StockGuard{user_code.release().ptr(), guard_class.release().ptr(), Py_XNewRef(enter)};
}

// The stock guard does nothing on entry and acts only on an exception that leaves it; while the
// module and the errors module hold it as it was made, a parse that succeeds needs no guard.
bool guard_acts_only_on_failure(const py::object& user_code) {
    if (stock_guard == nullptr || user_code.ptr() != stock_guard->user_code) return false;
    PyObject* guard_class =
        PyObject_GetAttr(common::cached_import<"tamberlox.keldro.foundation.errors">().ptr(),
                         interned<"UserCodeGuard">().ptr());
    if (guard_class == nullptr) throw py::error_already_set();
    bool stock = guard_class == stock_guard->guard_class && PyType_Check(guard_class) &&
                 _PyType_Lookup(reinterpret_cast<PyTypeObject*>(guard_class),
                                interned<"__enter__">().ptr()) == stock_guard->enter;
    Py_DECREF(guard_class);
    return stock;
}

py::object parsed_tree(const py::object& self, const py::object& text) {
    py::object path = self.attr(interned<"path">());
    const py::object& parse =
        common::cached_import<"tamberlox.keldro.utils.ast_utils", "parse_source">();
    py::object tree;
    common::with_context(self.attr(interned<"lock">()), [&] {
        py::object user_code = named<"user_code">();
        if (!guard_acts_only_on_failure(user_code)) {
            common::with_context(user_code(path), [&] { tree = parse(text, py::str(path)); });
            return;
        }
        try {
            tree = parse(text, py::str(path));
        } catch (py::error_already_set& failure) {
            // Raised again inside the guard, which turns it into the developer's error.
            common::with_context(user_code(path), [&] { throw failure; });
        }
    });
    return tree;
}

py::object module_trace(const py::object& self) {
    py::object key_class = named<"MemberKey">();
    py::list keys;
    for (py::handle part : self.attr(interned<"full_name">()).attr(interned<"split">())("."))
        keys.append(key_class(part));
    return named<"MemberTrace">()(py::tuple(keys));
}

// A tuple of the interned keyword names, made once and kept for the process.
template <common::Literal... Names>
PyObject* keyword_names() {
    static PyObject* const names = [] {
        PyObject* made = PyTuple_Pack(sizeof...(Names), interned<Names>().ptr()...);
        if (made == nullptr) throw py::error_already_set();
        return made;
    }();
    return names;
}

// callable(*arguments[:positional], **dict(zip(names, arguments[positional:]))) as one
// vectorcall: the model's classes take their keywords without a dict made and read back.
py::object call_with_keywords(const py::object& callable,
                              std::initializer_list<py::handle> arguments, std::size_t positional,
                              PyObject* names) {
    // The two calls here take five arguments at most.
    std::array<PyObject*, 8> stack{};
    if (arguments.size() > stack.size()) throw std::length_error("too many arguments");
    std::size_t at = 0;
    for (py::handle argument : arguments) stack[at++] = argument.ptr();
    PyObject* result = PyObject_Vectorcall(callable.ptr(), stack.data(), positional, names);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object built_model(const py::object& self, const py::object& tree, const py::object& lines) {
    py::object block =
        call_with_keywords(named<"ModuleBlock">(), {tree, lines}, 1, keyword_names<"lines">());
    py::object trace = module_trace(self);
    py::object info = self.attr(interned<"info">());
    py::object file = self.attr(interned<"path">());
    py::object key = named<"MemberKey">()(self.attr(interned<"name">()));
    return call_with_keywords(named<"ModuleModel">(), {trace, info, file, key, block}, 0,
                              keyword_names<"trace", "info", "file", "key", "source_block">());
}

// The reload options of the text; returns the visitor, whose errors the load reports last.
py::object collect_options(py::object self, const py::object& tree, const py::object& lines) {
    log_debug(py::str("Collecting Options"));
    PyObject* line_list[] = {lines.ptr()};
    py::object visitor = py::reinterpret_steal<py::object>(
        construct_model_object(named<"DirectiveVisitor">().ptr(), line_list, {}));
    if (!visitor) throw py::error_already_set();
    visitor.attr(interned<"run">())(tree);
    py::object node_directives = visitor.attr(interned<"node_directives">());
    if (!PyDict_Check(node_directives.ptr())) {
        fail_type("node_directives must be a dict, not " + type_name(node_directives));
    }
    self.attr(interned<"node_directives">()) = node_directives;
    self.attr(interned<"model">()).attr(interned<"node_directives">()) = node_directives;
    return visitor;
}

struct ParsedSource {
    py::object tree;
    py::object lines;
};

// Reads, parses and models the file; the model records the snapshot of the bytes parsed.
ParsedSource parsed_and_modelled(py::object self) {
    SourceFileRead read(self.attr(interned<"path">()));
    py::object text = named<"rewrite_directive_comments">()(file_text(read));
    py::object tree = parsed_tree(self, text);
    self.attr(interned<"tree">()) = tree;
    // The model cache splits the text by the same rule when it rebinds a cached model.
    py::object lines = common::source_lines(text);
    self.attr(interned<"model">()) = built_model(self, tree, lines);
    return {tree, lines};
}

// --- The super fix -------------------------------------------------------------------------------

// The class methods fix_super and run_super_fixer as the class was made with them.
struct StockRewriting {
    PyObject* fix_super;
    PyObject* run_super_fixer;
};
StockRewriting* stock_rewriting = nullptr;  // set once the class is made, kept for the process

void remember_rewriting(const py::object& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    stock_rewriting =
        new StockRewriting{Py_XNewRef(_PyType_Lookup(type, interned<"fix_super">().ptr())),
                           Py_XNewRef(_PyType_Lookup(type, interned<"run_super_fixer">().ptr()))};
}

bool stock_super_fix(const py::object& cls) {
    if (stock_rewriting == nullptr || Py_TYPE(cls.ptr()) != &PyType_Type) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    return _PyType_Lookup(type, interned<"fix_super">().ptr()) == stock_rewriting->fix_super &&
           _PyType_Lookup(type, interned<"run_super_fixer">().ptr()) ==
               stock_rewriting->run_super_fixer;
}

// fix_super(tree) through the instance's class, for the tree this load has just parsed. With the
// class methods and the fixer as made here, a new fixer walks the statement lists alone and
// visits the tree only when the walk met a node it does not know.
py::object super_fixed(const py::object& self, const py::object& tree) {
    py::object cls = class_of(self);
    if (!stock_super_fix(cls)) return cls.attr(interned<"fix_super">())(tree);
    py::object fixer_class = named<"SuperFixer">();
    if (!is_unchanged_super_fixer(fixer_class.ptr()))
        return cls.attr(interned<"fix_super">())(tree);
    log_debug(py::str("Fixing super"));
    py::object fixer = fixer_class();
    if (fix_super_in_statements(fixer.ptr(), tree.ptr())) return tree;
    return fixer.attr(interned<"visit">())(tree);
}

void load(py::object self) {
    log_debug_made([&] { return quoted("Loading source \"", sanitized_path(self)); });
    auto [tree, lines] = parsed_and_modelled(self);
    run_step<Step::register_in_parent>(self, &register_in_parent);
    register_through_class(self);
    py::object visitor = collect_options(self, tree, lines);
    named<"SymbolBuilder">()(self.attr(interned<"model">()), self.attr(interned<"info">()),
                             self.attr(interned<"node_directives">()))
        .attr(interned<"run">())(tree);
    self.attr(interned<"tree">()) = super_fixed(self, tree);
    // The errors describe the text just loaded; those of an earlier text no longer apply.
    py::object errors = visitor.attr(interned<"errors">());
    if (!PyList_Check(errors.ptr())) fail_type("errors must be a list, not " + type_name(errors));
    self.attr(interned<"option_errors">()) = py::list(errors);
    run_step<Step::report_option_errors>(self, &report_option_errors);
}

void report_option_errors(py::object self) {
    py::list errors = self.attr(interned<"option_errors">());
    if (errors.empty()) return;
    print_error(named<"constants">()
                    .attr(interned<"messages">())
                    .attr(interned<"option_errors">())(self.attr(interned<"path">())));
    log_info(quoted("Option errors in file \"", sanitized_path(self)));
    for (py::handle error : errors) {
        py::object message = error.attr(interned<"message">());
        if (!PyUnicode_Check(message.ptr())) {
            fail_type("an option error's message must be a str, not " + type_name(message));
        }
        log_info(message);
        print_error(message);
    }
    print_error(py::str(""));
}

// The dotted name without its last part, None for a top-level name.
py::object parent_module_name(const py::object& full_name) {
    if (!PyUnicode_Check(full_name.ptr())) fail_type("full_name must be a str");
    std::optional<py::object> parent = split_at_last_dot(full_name).parent;
    return parent ? *parent : py::none();
}

void register_in_parent(py::object self) {
    py::object parent_name = parent_module_name(self.attr(interned<"full_name">()));
    if (parent_name.is_none()) return;
    py::object info = self.attr(interned<"info">());
    py::object parent = py::reinterpret_steal<py::object>(
        registry_lookup(info.ptr(), RegistryLookup::model_by_name, parent_name.ptr()));
    if (!parent) throw py::error_already_set();
    if (parent.is_none() || !truth(parent)) return;
    py::object placeholder = named<"ast">().attr(interned<"fix_missing_locations">())(
        named<"ast">().attr(interned<"Pass">())());
    py::object member =
        self.attr(interned<"model">())
            .attr(interned<"create">())(placeholder, parent,
                                        py::arg("member_type") = named<"ImportMember">());
    py::object added = parent.attr(interned<"add">())(member);
    if (!added.is_none()) fail_type("add must return None, not " + type_name(added));
    info.attr(interned<"model_cache">()).attr(interned<"save">())(parent);
}

// --- Completing the model -----------------------------------------------------------------------

bool came_from_cache(const py::object& model) {
    py::object flag = model.attr(interned<"from_cache">());
    require_bool(flag, "from_cache");
    return flag.ptr() == Py_True;
}

void collect_imports(const py::object& self, const py::object& tree) {
    try {
        log_debug(py::str("Building imports"));
        named<"ImportCollector">()(self.attr(interned<"model">()), self.attr(interned<"info">()),
                                   self.attr(interned<"node_directives">()))
            .attr(interned<"visit">())(tree);
    } catch (py::error_already_set& error) {
        // An import cycle: the imports collected so far stay, the rest of the file goes on.
        if (!error.matches(named<"SourceProcessorFailure">())) throw;
    }
}

// set(model.members.values()): for a dict of the exact class, from a list of its values, without
// the view and its iterator.
py::set direct_members(const py::object& model) {
    py::object members = model.attr(interned<"members">());
    if (!PyDict_CheckExact(members.ptr())) return py::set(members.attr(interned<"values">())());
    py::object values = py::reinterpret_steal<py::object>(PyDict_Values(members.ptr()));
    if (!values) throw py::error_already_set();
    PyObject* made = PySet_New(values.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::set>(made);
}

void run_collectors(py::object self, bool save) {
    py::object tree = self.attr(interned<"tree">());
    if (tree.is_none() || !truth(tree)) fail_assertion("the source has no syntax tree");
    py::object model = self.attr(interned<"model">());
    collect_imports(self, tree);
    model.attr(interned<"exported">()) = direct_members(model);
    log_debug(py::str("Collecting exported"));
    named<"ExportCollector">()(model, self.attr(interned<"info">()),
                               self.attr(interned<"node_directives">()))
        .attr(interned<"visit">())(tree);
    log_debug(py::str("Collecting uses"));
    named<"UseCollector">()(model, self.attr(interned<"info">()),
                            self.attr(interned<"node_directives">()))
        .attr(interned<"visit">())(tree);
    model.attr(interned<"sort_members">())();
    if (save) self.attr(interned<"save">())();
    self.attr(interned<"processed">()) = py::bool_(true);
}

// Returns whether the collectors ran (false for a model that came complete from the cache).
bool process_steps(py::object self, bool save) {
    log_debug_made([&] { return quoted("Processing source \"", path_text(self)); });
    if (came_from_cache(self.attr(interned<"model">()))) return false;
    self.attr(interned<"processing">()) = py::bool_(true);
    // Cleared whatever happens: a source left "processing" would look like an import cycle to
    // every later importer of the module.
    try {
        run_collectors(self, save);
    } catch (...) {
        self.attr(interned<"processing">()) = py::bool_(false);
        throw;
    }
    self.attr(interned<"processing">()) = py::bool_(false);
    return true;
}

// time.perf_counter(), read from the module at each call as the system's Timer reads it.
py::object perf_counter() {
    return common::cached_import<"time">().attr(interned<"perf_counter">())();
}

// Timed as a Timer times a block: the clock read before and after, and the duration logged only
// when the collectors ran. The two clock reads take the place of a timer object and its entry
// and exit, which cost more than the message they feed, dropped outside debug runs.
void process(py::object self, py::object save) {
    require_bool(save, "save");
    py::object start = perf_counter();
    common::GcPause pause;
    if (!process_steps(self, save.ptr() == Py_True)) return;
    py::object seconds = perf_counter() - start;
    log_debug_made([&] { return py::str("Processing took {:.4f}s").format(seconds); });
}

void save_model(py::object self) {
    py::object model = self.attr(interned<"model">());
    if (came_from_cache(model)) return;
    self.attr(interned<"info">()).attr(interned<"model_cache">()).attr(interned<"save">())(model);
}

// --- Compiling and running ----------------------------------------------------------------------

// The code stored for the file in `cache`, when it holds a true entry.
bool take_cached_code(py::object self, const py::object& cache) {
    py::object entry =
        cache.attr(interned<"load">())(self.attr(interned<"model">()).attr(interned<"file">()));
    if (entry.is_none() || !truth(entry)) return false;
    self.attr(interned<"code">()) = entry.attr(interned<"to_code">())();
    return true;
}

py::object loaded_tree(py::object self) {
    if (self.attr(interned<"tree">()).is_none() || !truth(self.attr(interned<"tree">())))
        self.attr(interned<"load">())();
    py::object tree = self.attr(interned<"tree">());
    if (tree.is_none() || !truth(tree)) fail_assertion("the source has no syntax tree");
    return tree;
}

void store_code(py::object self, const py::object& cache) {
    cache.attr(interned<"save">())(named<"CompiledCode">().attr(interned<"from_code">())(
        py::arg("file") = self.attr(interned<"model">()).attr(interned<"file">()),
        py::arg("code") = self.attr(interned<"code">())));
}

void compile_injected(py::object self, bool save) {
    py::object cache = self.attr(interned<"info">()).attr(interned<"debug_code_cache">());
    if (take_cached_code(self, cache)) return;
    py::object tree = loaded_tree(self);
    py::object injector = named<"FunctionInjector">()(self.attr(interned<"path">()));
    log_debug(quoted("Injecting \"", path_text(self)));
    // The injector rewrites a copy: `tree` stays as parsed.
    self.attr(interned<"code">()) =
        injector.attr(interned<"compile_injected">())(named<"deepcopy">()(tree));
    if (save) store_code(self, cache);
}

void compile_plainly(py::object self, bool save) {
    py::object cache = self.attr(interned<"info">()).attr(interned<"run_code_cache">());
    if (take_cached_code(self, cache)) return;
    py::object tree = loaded_tree(self);
    common::with_context(named<"user_code">()(self.attr(interned<"path">())), [&] {
        self.attr(interned<"code">()) =
            common::cached_import<"tamberlox.keldro.utils.code_utils", "compile_code">()(
                tree,
                py::arg("path") = py::str(self.attr(interned<"model">()).attr(interned<"file">())),
                py::arg("mode") = "exec");
    });
    if (save) store_code(self, cache);
}

void compile_and_inject(py::object self, py::object save) {
    require_bool(save, "save");
    log_debug(quoted("Compiling \"", path_text(self)));
    // The two code caches never mix: instrumented code only while the Core reloads frames.
    if (truth(current_core().attr(interned<"frame_reloader">()))) {
        compile_injected(self, save.ptr() == Py_True);
    } else {
        compile_plainly(self, save.ptr() == Py_True);
    }
}

bool traced_by_debugger(const py::object& self) {
    py::object debugger = current_core().attr(interned<"debugger">());
    if (!truth(debugger.attr(interned<"is_debugging">()))) return false;
    return debugger.attr(interned<"traced_paths">()).contains(self.attr(interned<"path">()));
}

void run_body(const py::object& self, const py::object& module) {
    py::object code = self.attr(interned<"code">());
    py::object globals = module.attr(interned<"__dict__">());
    if (!PyDict_Check(globals.ptr())) {
        fail_type("a module's __dict__ must be a dict, not " + type_name(globals));
    }
    try {
        named<"_bootstrap">().attr(interned<"_call_with_frames_removed">())(
            common::cached_import<"builtins", "exec">(), code, globals);
    } catch (py::error_already_set& error) {
        // The module-return hook ends a body early this way.
        if (!error.matches(named<"SourceProcessingError">())) throw;
    }
}

void execute(py::object self, py::object module) {
    bool traced = traced_by_debugger(self);
    log_debug_made([&] {
        return py::str("Executing module ") +
               py::str(named<"sanitizer">().attr(interned<"full_name">())(
                   self.attr(interned<"full_name">())));
    });
    py::object tracing = named<"debugger_state_instance">().attr(interned<"tracing">())(traced);
    common::with_context(tracing, [&] {
        common::with_context(
            named<"user_code">()(self.attr(interned<"path">()), py::arg("reraise") = false),
            [&] { run_body(self, module); });
    });
}

// --- The entry points, as raw fast calls ----------------------------------------------------

// The reload calls the constructor, read_source and process once each per file from Python; as
// raw fast calls they take their arguments without pybind11's dispatch, which still answers any
// call of another shape with the errors it always gave.
PyMethodDef initialise_def;
PyMethodDef read_source_def;
PyMethodDef process_def;

PyObject* initialise_method(PyObject* fallback, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    PyObject* names[] = {interned<"path">().ptr(), interned<"full_name">().ptr()};
    PyObject* values[2] = {};
    if (!common::read_arguments(args, nargs, kwnames, names, 2, 2, values)) {
        return PyObject_Vectorcall(fallback, args, static_cast<std::size_t>(nargs), kwnames);
    }
    return common::raw_result([&] {
        initialise(py::reinterpret_borrow<py::object>(args[0]),
                   py::reinterpret_borrow<py::object>(values[0]),
                   py::reinterpret_borrow<py::object>(values[1]));
        return py::none();
    });
}

PyObject* read_source_method(PyObject* fallback, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    if (nargs != 1 || kwnames != nullptr) {
        return PyObject_Vectorcall(fallback, args, static_cast<std::size_t>(nargs), kwnames);
    }
    return common::raw_result([&] {
        read_source(py::reinterpret_borrow<py::object>(args[0]));
        return py::none();
    });
}

PyObject* process_method(PyObject* fallback, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    PyObject* names[] = {interned<"save">().ptr()};
    PyObject* values[1] = {Py_True};
    if (!common::read_arguments(args, nargs, kwnames, names, 1, 0, values)) {
        return PyObject_Vectorcall(fallback, args, static_cast<std::size_t>(nargs), kwnames);
    }
    return common::raw_result([&] {
        process(py::reinterpret_borrow<py::object>(args[0]),
                py::reinterpret_borrow<py::object>(values[0]));
        return py::none();
    });
}

py::str public_module() {
    return py::str(kPublicModule);
}

// --- The class ----------------------------------------------------------------------------------

void add_reading(common::ClassBuilder& builder) {
    builder
        .attr("read_source",
              common::raw_method(
                  read_source_def, "read_source", &read_source_method,
                  py::cpp_function(&read_source, py::name("read_source"), py::arg("self")),
                  public_module()))
        .method("load", &load)
        .method("report_option_errors", &report_option_errors)
        .method("register_model", &register_model)
        .method("register_in_parent", &register_in_parent)
        .method("load_cached", &load_cached);
}

void add_processing(common::ClassBuilder& builder) {
    builder
        .attr("process",
              common::raw_method(process_def, "process", &process_method,
                                 py::cpp_function(&process, py::name("process"), py::arg("self"),
                                                  py::arg("save") = true),
                                 public_module()))
        .method("save", &save_model)
        .method("compile_and_inject", &compile_and_inject, py::arg("save") = true)
        .method("execute", &execute, py::arg("module"));
}

void add_rewriting(common::ClassBuilder& builder) {
    builder
        .class_method(
            "fix_super",
            [](py::object cls, py::object tree) {
                log_debug(py::str("Fixing super"));
                return cls.attr(interned<"run_super_fixer">())(tree);
            },
            py::arg("tree"))
        .class_method(
            "run_super_fixer",
            [](py::object, py::object tree) {
                return named<"SuperFixer">()().attr(interned<"visit">())(tree);
            },
            py::arg("tree"))
        .class_method(
            "rewrite_function_defs",
            [](py::object, py::object tree) {
                return named<"FunctionDefRewriter">()().attr(interned<"visit">())(tree);
            },
            py::arg("tree"));
}

}  // namespace

void bind_module_source(py::module_& m) {
    remember_path_reader();
    common::ClassBuilder builder(m, "ModuleSource");
    builder.attr("__module__", py::str(kPublicModule))
        .attr("__doc__", py::str("The handle on one source file of a module of the program."))
        .attr("__init__", common::raw_method(
                              initialise_def, "__init__", &initialise_method,
                              py::cpp_function(&initialise, py::name("__init__"), py::arg("self"),
                                               py::arg("path"), py::arg("full_name")),
                              public_module()))
        // Equality without hashing: sources are kept as dictionary values only.
        .method("__eq__", &equals, py::arg("other"))
        .method(
            "__ne__", [](py::object self, py::object other) { return !equals(self, other); },
            py::arg("other"))
        .attr("__hash__", py::none())
        .method("__repr__",
                [](py::object self) { return py::str(self.attr(interned<"full_name">())); });
    add_reading(builder);
    add_processing(builder);
    add_rewriting(builder);
    m.attr(interned<"ModuleSource">()) = builder.build();
    remember_rewriting(m.attr(interned<"ModuleSource">()));
    remember_guard(m);
    bind_reload_module_source(m);
    remember_steps(m.attr(interned<"ModuleSource">()), m.attr(interned<"ReloadModuleSource">()));
}

}  // namespace tamberlox::fast::source_processor
