// ModuleSource: the system's handle on one source file of one module of the developer's program.
// It reads and parses the file into its module model, completes the model with imports, exported
// names and uses, compiles the module (plainly, or instrumented for frame restarts) and runs it
// in a module namespace, keeping the disk caches of models and code up to date on the way.
//
// Every collaborator is looked up in the module's namespace when it is used, so the steps always
// work with what the module holds at that moment (and tests can put stand-ins there).
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "common/cached_import.hpp"
#include "common/gc_pause.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/source_lines.hpp"
#include "common/tree_headroom.hpp"
#include "common/with_context.hpp"
#include "fast/modules/source_processor/source_processor.hpp"

namespace tamberlox::fast::source_processor {

namespace {

using common::interned;

// --- Small helpers ------------------------------------------------------------------------------

const py::object& processor_module() {
    return common::cached_import<"tamberlox_fast_native.modules.source_processor">();
}

// The module's attribute `Name` as it is now.
template <common::Literal Name>
py::object named() {
    return processor_module().attr(interned<Name>());
}

// The calls of a load and a process, each one vectorcall: no tuple or dict of the arguments is
// made and read back, and a method is called without a bound method where the class holds a
// plain one.

// callable(*arguments)
template <typename... Arguments>
py::object call(py::handle callable, const Arguments&... arguments) {
    PyObject* stack[] = {nullptr, py::handle(arguments).ptr()...};
    return common::steal(PyObject_Vectorcall(
        callable.ptr(), stack + 1, sizeof...(Arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// object.name(*arguments)
template <common::Literal Name, typename... Arguments>
py::object call_method(py::handle object, const Arguments&... arguments) {
    PyObject* stack[] = {object.ptr(), py::handle(arguments).ptr()...};
    return common::steal(PyObject_VectorcallMethod(interned<Name>().ptr(), stack,
                                                   1 + sizeof...(Arguments), nullptr));
}

// A tuple of the interned keyword names, made once and held for the process.
template <common::Literal... Names>
PyObject* keyword_names() {
    static PyObject* const names = [] {
        PyObject* made = PyTuple_Pack(sizeof...(Names), interned<Names>().ptr()...);
        if (made == nullptr) throw py::error_already_set();
        return made;
    }();
    return names;
}

// callable(*arguments, **dict(zip(Names, keyword_values)))
template <common::Literal... Names, std::size_t Positional>
py::object call_with_keywords(py::handle callable,
                              const std::array<py::handle, Positional>& arguments,
                              const std::array<py::handle, sizeof...(Names)>& keyword_values) {
    std::array<PyObject*, 1 + Positional + sizeof...(Names)> stack{};
    std::size_t at = 1;
    for (py::handle argument : arguments) stack[at++] = argument.ptr();
    for (py::handle value : keyword_values) stack[at++] = value.ptr();
    return common::steal(PyObject_Vectorcall(callable.ptr(), stack.data() + 1,
                                             Positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             keyword_names<Names...>()));
}

// Whether the logger keeps a debug record: the system's log manager drops every record below its
// level before anything of it is made. A logger of any other kind is given every message.
bool debug_enabled(const py::object& logger) {
    py::object manager = py::getattr(logger, interned<"manager">(), py::none());
    const py::object& manager_class =
        common::cached_import<"tamberlox.keldro.foundation.logs", "LogManager">();
    if (!py::isinstance(manager, manager_class)) return true;
    py::object level = manager.attr(interned<"level">());
    return level <= common::cached_import<"logging", "DEBUG">();
}

// The debug messages of one operation, to the module logger as it is when the operation starts.
// Whether that logger keeps them is asked once then, and a message is made and sent only when it
// does: one that renders a path through the sanitiser costs more than the step it describes, and
// the manager would drop the others unread.
class DebugLog {
  public:
    DebugLog() : logger_(named<"logger">()), enabled_(debug_enabled(logger_)) {}

    bool enabled() const { return enabled_; }

    void operator()(const char* message) const {
        if (enabled_) send(py::str(message));
    }

    // logger.debug(make_message())
    template <typename MakeMessage>
    void made(MakeMessage&& make_message) const {
        if (enabled_) send(make_message());
    }

  private:
    void send(const py::object& message) const { logger_.attr(interned<"debug">())(message); }

    py::object logger_;
    bool enabled_;
};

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
    return call_method<"path">(named<"sanitizer">(), self.attr(interned<"path">()));
}

py::object current_core() {
    return named<"core_handle">().attr(interned<"core">());
}

void print_error(py::handle text) {
    common::cached_import<"tamberlox.keldro.utils.common", "print_error">()(text);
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
    py::object switches = call(named<"get_dev_options">()).attr(interned<"test_switches">());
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
    call_method<"register_in_parent">(self);
    info.attr(interned<"add_model">())(model);
    model.attr(interned<"info">()) = info;
    self.attr(interned<"processed">()) = py::bool_(true);
}

// --- Loading ---------------------------------------------------------------------------------

void register_model(py::object self) {
    self.attr(interned<"info">()).attr(interned<"add_model">())(self.attr(interned<"model">()));
}

py::object load_cached(py::object self) {
    return self.attr(interned<"info">())
        .attr(interned<"model_cache">())
        .attr(interned<"load">())(self.attr(interned<"path">()));
}

// The steps call each other through the instance, or through its class where the class decides
// (a reload source takes no cached model and registers none), so a subclass or a test can put
// another step in place.
void read_source(py::object self) {
    common::GcPause pause;
    py::object cached = call_method<"load_cached">(class_of(self), self);
    check_source_error_switch();
    if (!cached.is_none() && truth(cached)) {
        adopt_cached(self, cached);
        return;
    }
    call_method<"load">(self);
}

// The guard around the developer's text: a failure becomes a UserError, shown at once; or, for a
// source whose `reraise_user_errors` is false (the first load at an import, which the import
// statement must fail as plain Python does), it leaves unchanged, marked as the developer's.
py::object user_code_guard(const py::object& self) {
    py::object path = self.attr(interned<"path">());
    if (truth(self.attr(interned<"reraise_user_errors">())))
        return call(named<"user_code">(), path);
    return named<"user_code">()(path, py::arg("reraise") = false);
}

// A failed parse is the developer's error, raised by the guard; the lock keeps two loads of one
// source from parsing at once.
py::object parsed_tree(const py::object& self, const py::object& text) {
    py::object path = self.attr(interned<"path">());
    const py::object& parse =
        common::cached_import<"tamberlox.keldro.utils.ast_utils", "parse_source">();
    py::object tree;
    common::with_context(self.attr(interned<"lock">()), [&] {
        common::with_context(user_code_guard(self),
                             [&] { tree = call(parse, text, py::str(path)); });
    });
    return tree;
}

py::object module_trace(const py::object& self) {
    py::object key_class = named<"MemberKey">();
    py::list parts = call_method<"split">(self.attr(interned<"full_name">()), interned<".">());
    py::tuple keys(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        keys[i] = call(key_class, py::handle(PyList_GET_ITEM(parts.ptr(), i)));
    }
    return call(named<"MemberTrace">(), keys);
}

py::object built_model(const py::object& self, const py::object& tree, const py::object& lines) {
    py::object block = call_with_keywords<"lines">(named<"ModuleBlock">(),
                                                   std::array<py::handle, 1>{tree}, {lines});
    py::object trace = module_trace(self);
    py::object info = self.attr(interned<"info">());
    py::object file = self.attr(interned<"path">());
    py::object key = call(named<"MemberKey">(), self.attr(interned<"name">()));
    return call_with_keywords<"trace", "info", "file", "key", "source_block">(
        named<"ModuleModel">(), std::array<py::handle, 0>{}, {trace, info, file, key, block});
}

// The reload options of the text; returns the visitor, whose errors the load reports last.
py::object collect_options(py::object self, const py::object& tree, const py::object& lines,
                           const DebugLog& debug) {
    debug("Collecting Options");
    py::object visitor = call(named<"DirectiveVisitor">(), lines);
    call_method<"run">(visitor, tree);
    py::object node_directives = visitor.attr(interned<"node_directives">());
    if (!PyDict_Check(node_directives.ptr())) {
        fail_type("node_directives must be a dict, not " + type_name(node_directives));
    }
    self.attr(interned<"node_directives">()) = node_directives;
    self.attr(interned<"model">()).attr(interned<"node_directives">()) = node_directives;
    return visitor;
}

void load(py::object self) {
    DebugLog debug;
    debug.made([&] { return quoted("Loading source \"", sanitized_path(self)); });
    py::object tree;
    py::object lines;
    std::optional<common::TreeHeadroom> headroom;
    {
        // Read, parsed and modelled under one read: the model records the snapshot of the bytes
        // parsed.
        SourceFileRead read(self.attr(interned<"path">()));
        py::object text = call(named<"rewrite_directive_comments">(), read.text());
        tree = parsed_tree(self, text);
        self.attr(interned<"tree">()) = tree;
        // Every walk of the tree from here on goes as deep as the tree, the model's build first.
        headroom.emplace(tree);
        // The model cache splits the text by the same rule when it rebinds a cached model.
        lines = common::source_lines(text);
        self.attr(interned<"model">()) = built_model(self, tree, lines);
    }
    call_method<"register_in_parent">(self);
    call_method<"register_model">(class_of(self), self);
    py::object visitor = collect_options(self, tree, lines, debug);
    py::object builder =
        call(named<"SymbolBuilder">(), self.attr(interned<"model">()),
             self.attr(interned<"info">()), self.attr(interned<"node_directives">()));
    call_method<"run">(builder, tree);
    self.attr(interned<"tree">()) = call_method<"fix_super">(class_of(self), tree);
    // The errors describe the text just loaded; those of an earlier text no longer apply.
    py::object errors = visitor.attr(interned<"errors">());
    if (!PyList_Check(errors.ptr())) fail_type("errors must be a list, not " + type_name(errors));
    self.attr(interned<"option_errors">()) = py::list(errors);
    call_method<"report_option_errors">(self);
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

// The placeholder member by which a package's model holds a loaded submodule: an import member
// made from a `pass` statement.
bool is_submodule_placeholder(py::handle member) {
    if (!py::isinstance(member, named<"ImportMember">())) return false;
    py::object node = member.attr(interned<"block">()).attr(interned<"node">());
    return py::isinstance(node, named<"ast">().attr(interned<"Pass">()));
}

// Whether `package` already holds the placeholder of `submodule`, under its key or among the
// redefinitions of the member of that name.
bool holds_submodule(const py::object& package, const py::object& submodule) {
    py::object found = package.attr(interned<"members">())
                           .attr(interned<"get">())(submodule.attr(interned<"key">()));
    if (found.is_none()) return false;
    if (is_submodule_placeholder(found)) return true;
    for (py::handle redefinition : found.attr(interned<"redefinitions">())) {
        if (is_submodule_placeholder(redefinition)) return true;
    }
    return false;
}

// Puts `placeholder`, just added to `package` as the last redefinition of `first`, in first's
// place: `first` and its other redefinitions become the placeholder's.
void put_first(const py::object& package, const py::object& first, const py::object& placeholder) {
    py::list earlier = first.attr(interned<"redefinitions">());
    py::list redefinitions = placeholder.attr(interned<"redefinitions">());
    redefinitions.append(first);
    for (py::handle redefinition : earlier) {
        if (!redefinition.is(placeholder)) redefinitions.append(redefinition);
    }
    earlier.attr(interned<"clear">())();
    package.attr(interned<"members">())[first.attr(interned<"key">())] = placeholder;
}

// Adds the placeholder of `submodule` to `package`, once: a submodule loaded again (each reload
// loads it) is not added a second time. Returns whether it was added. The placeholder comes
// before any member of the same name (a package's `from . import mod`), so the package's model
// reads the same whether the submodule loaded before the package was processed (imported while
// the package ran) or after it, and on a reload of the package.
bool add_submodule(const py::object& package, const py::object& submodule) {
    if (holds_submodule(package, submodule)) return false;
    py::object placeholder = named<"ast">().attr(interned<"fix_missing_locations">())(
        named<"ast">().attr(interned<"Pass">())());
    py::object member = submodule.attr(interned<"create">())(
        placeholder, package, py::arg("member_type") = named<"ImportMember">());
    py::object first =
        package.attr(interned<"members">()).attr(interned<"get">())(member.attr(interned<"key">()));
    py::object added = package.attr(interned<"add">())(member);
    if (!added.is_none()) fail_type("add must return None, not " + type_name(added));
    if (!first.is_none()) put_first(package, first, member);
    return true;
}

// Runs on every load, from the file or from the cache: the placeholders say which submodules
// this run loaded, so the package's cached model is not saved again for them. Saving it on each
// one pickled the whole package once per submodule (a package of 300 modules: 0.9 s of a cold
// start), and a cached package would still miss the submodules that came from the cache.
void register_in_parent(py::object self) {
    py::object parent_name = parent_module_name(self.attr(interned<"full_name">()));
    if (parent_name.is_none()) return;
    py::object parent = call_method<"model_by_name">(self.attr(interned<"info">()), parent_name);
    if (parent.is_none() || !truth(parent)) return;
    add_submodule(parent, self.attr(interned<"model">()));
}

// Whether the name a trace makes has `package` before its last dot: the package's name, a dot,
// then text without a dot.
bool names_submodule_of(py::handle trace, const py::object& package) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(package.ptr());
    Py_ssize_t at = 0;  // characters of the name read so far
    auto take = [&](Py_UCS4 c) {
        if (at < length) {
            if (PyUnicode_READ_CHAR(package.ptr(), at) != c) return false;
        } else if (at == length) {
            if (c != '.') return false;
        } else if (c == '.') {
            return false;
        }
        ++at;
        return true;
    };
    py::object keys = common::steal(PyObject_GetIter(trace.ptr()));
    bool first = true;
    while (PyObject* next = PyIter_Next(keys.ptr())) {
        py::object key = common::steal(next);
        if (!first && !take('.')) return false;
        first = false;
        py::object text = common::steal(PyObject_Str(key.ptr()));
        if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
        const Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!take(PyUnicode_READ_CHAR(text.ptr(), i))) return false;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return at > length;
}

// A package's text binds none of its loaded submodules, but the package does: its model, read
// again (the package's own reload), holds them as the earlier model did, so that comparing the
// two never reports a loaded submodule as deleted from the package.
//
// Every load asks this of every registered model: a model's name (its trace's key texts joined
// with dots) is compared with the package's key by key, never made, so the model of another
// module stops at its first key that differs.
void add_loaded_submodules(const py::object& self) {
    py::object full_name = self.attr(interned<"full_name">());
    if (!PyUnicode_Check(full_name.ptr())) fail_type("full_name must be a str");
    if (PyUnicode_READY(full_name.ptr()) < 0) throw py::error_already_set();
    py::object model = self.attr(interned<"model">());
    py::list registered(
        call_method<"values">(self.attr(interned<"info">()).attr(interned<"models">())));
    for (py::handle submodule : registered) {
        if (submodule.is_none() || !truth(submodule)) continue;
        if (!names_submodule_of(submodule.attr(interned<"trace">()), full_name)) continue;
        add_submodule(model, py::reinterpret_borrow<py::object>(submodule));
    }
}

// --- Completing the model -----------------------------------------------------------------------

bool came_from_cache(const py::object& model) {
    py::object flag = model.attr(interned<"from_cache">());
    require_bool(flag, "from_cache");
    return flag.ptr() == Py_True;
}

void collect_imports(const py::object& self, const py::object& tree, const DebugLog& debug) {
    try {
        debug("Building imports");
        py::object collector =
            call(named<"ImportCollector">(), self.attr(interned<"model">()),
                 self.attr(interned<"info">()), self.attr(interned<"node_directives">()));
        call_method<"visit">(collector, tree);
    } catch (py::error_already_set& error) {
        // An import cycle: the imports collected so far stay, the rest of the file goes on.
        if (!error.matches(named<"SourceProcessorFailure">())) throw;
    }
}

py::set direct_members(const py::object& model) {
    return py::set(call_method<"values">(model.attr(interned<"members">())));
}

void run_collectors(py::object self, bool save, const DebugLog& debug) {
    py::object tree = self.attr(interned<"tree">());
    if (tree.is_none() || !truth(tree)) fail_assertion("the source has no syntax tree");
    // The collectors walk the tree, and the save pickles it.
    common::TreeHeadroom headroom(tree);
    py::object model = self.attr(interned<"model">());
    collect_imports(self, tree, debug);
    model.attr(interned<"exported">()) = direct_members(model);
    debug("Collecting exported");
    py::object info = self.attr(interned<"info">());
    py::object node_directives = self.attr(interned<"node_directives">());
    call_method<"visit">(call(named<"ExportCollector">(), model, info, node_directives), tree);
    debug("Collecting uses");
    call_method<"visit">(call(named<"UseCollector">(), model, info, node_directives), tree);
    // Last, as at the program's start, where the submodules join the package after it was
    // processed.
    add_loaded_submodules(self);
    call_method<"sort_members">(model);
    if (save) call_method<"save">(self);
    self.attr(interned<"processed">()) = py::bool_(true);
}

// Returns whether the collectors ran (false for a model that came complete from the cache).
bool process_steps(py::object self, bool save, const DebugLog& debug) {
    debug.made([&] { return quoted("Processing source \"", path_text(self)); });
    if (came_from_cache(self.attr(interned<"model">()))) return false;
    self.attr(interned<"processing">()) = py::bool_(true);
    // Cleared whatever happens: a source left "processing" would look like an import cycle to
    // every later importer of the module.
    try {
        run_collectors(self, save, debug);
    } catch (...) {
        self.attr(interned<"processing">()) = py::bool_(false);
        throw;
    }
    self.attr(interned<"processing">()) = py::bool_(false);
    return true;
}

void process(py::object self, py::object save) {
    require_bool(save, "save");
    common::GcPause pause;
    DebugLog debug;
    // The timer measures for the closing message alone, so it runs only when that is logged.
    if (!debug.enabled()) {
        process_steps(self, save.ptr() == Py_True, debug);
        return;
    }
    py::object timer = common::cached_import<"tamberlox.keldro.utils.common", "Timer">()();
    bool collected = false;
    common::with_context(timer,
                         [&] { collected = process_steps(self, save.ptr() == Py_True, debug); });
    // A model that came complete from the cache took no time worth telling.
    if (!collected) return;
    debug.made([&] {
        return py::str("Processing took {:.4f}s").format(timer.attr(interned<"seconds">()));
    });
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

// The entry stamps itself with the file as it is now. When the file changed after the read the
// code was compiled from, that stamp would hand the older code to the next start as the code of
// the newer text, so no entry is saved.
void store_code(py::object self, const py::object& cache) {
    py::object model = self.attr(interned<"model">());
    py::object entry = named<"CompiledCode">().attr(interned<"from_code">())(
        py::arg("file") = model.attr(interned<"file">()),
        py::arg("code") = self.attr(interned<"code">()));
    if (!entry.attr(interned<"content_hash">()).equal(model.attr(interned<"content_hash">())))
        return;
    cache.attr(interned<"save">())(entry);
}

void compile_injected(py::object self, bool save, const DebugLog& debug) {
    py::object cache = self.attr(interned<"info">()).attr(interned<"debug_code_cache">());
    if (take_cached_code(self, cache)) return;
    py::object tree = loaded_tree(self);
    common::TreeHeadroom headroom(tree);
    py::object injector = named<"FunctionInjector">()(self.attr(interned<"path">()));
    debug.made([&] { return quoted("Injecting \"", path_text(self)); });
    // The injector rewrites a copy: `tree` stays as parsed.
    self.attr(interned<"code">()) =
        injector.attr(interned<"compile_injected">())(named<"deepcopy">()(tree));
    if (save) store_code(self, cache);
}

void compile_plainly(py::object self, bool save) {
    py::object cache = self.attr(interned<"info">()).attr(interned<"run_code_cache">());
    if (take_cached_code(self, cache)) return;
    py::object tree = loaded_tree(self);
    // The compiler takes the tree over from its Python objects level by level.
    common::TreeHeadroom headroom(tree);
    common::with_context(user_code_guard(self), [&] {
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
    DebugLog debug;
    debug.made([&] { return quoted("Compiling \"", path_text(self)); });
    // The two code caches never mix: instrumented code only while the Core reloads frames.
    if (truth(current_core().attr(interned<"frame_reloader">()))) {
        compile_injected(self, save.ptr() == Py_True, debug);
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
    DebugLog debug;
    debug.made([&] {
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

// --- The class ----------------------------------------------------------------------------------

void add_reading(common::ClassBuilder& builder) {
    builder.method("read_source", &read_source)
        .method("load", &load)
        .method("report_option_errors", &report_option_errors)
        .method("register_model", &register_model)
        .method("register_in_parent", &register_in_parent)
        .method("load_cached", &load_cached);
}

void add_processing(common::ClassBuilder& builder) {
    builder.method("process", &process, py::arg("save") = true)
        .method("save", &save_model)
        .method("compile_and_inject", &compile_and_inject, py::arg("save") = true)
        .method("execute", &execute, py::arg("module"));
}

void add_rewriting(common::ClassBuilder& builder) {
    builder
        .class_method(
            "fix_super",
            [](py::object cls, py::object tree) {
                DebugLog debug;
                debug("Fixing super");
                return call_method<"run_super_fixer">(cls, tree);
            },
            py::arg("tree"))
        .class_method(
            "run_super_fixer",
            [](py::object, py::object tree) {
                return call_method<"visit">(call(named<"SuperFixer">()), tree);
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
    common::ClassBuilder builder(m, "ModuleSource");
    builder.attr("__module__", py::str(kPublicModule))
        .attr("__doc__", py::str("The handle on one source file of a module of the program."))
        .method("__init__", &initialise, py::arg("path"), py::arg("full_name"))
        // Equality without hashing: sources are stored as dictionary values only.
        .method("__eq__", &equals, py::arg("other"))
        .method(
            "__ne__", [](py::object self, py::object other) { return !equals(self, other); },
            py::arg("other"))
        .attr("__hash__", py::none())
        .attr("reraise_user_errors", py::bool_(true))
        .method("__repr__",
                [](py::object self) { return py::str(self.attr(interned<"full_name">())); });
    add_reading(builder);
    add_processing(builder);
    add_rewriting(builder);
    m.attr(interned<"ModuleSource">()) = builder.build();
    bind_reload_module_source(m);
}

}  // namespace tamberlox::fast::source_processor
