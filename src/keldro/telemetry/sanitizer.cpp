// The anonymiser: every name, path and text of the developer's project passes through the one
// `sanitizer` before it is logged or sent. Names become pseudonyms that stay stable for the life
// of the process; free texts lose the package, working and home directories.
#include <string>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/with_context.hpp"
#include "keldro/modules.hpp"
#include "keldro/telemetry/pseudonym_words.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char* kModuleName = "tamberlox.keldro.telemetry.sanitizer";
constexpr const char* kFailText = "<sanitize_fail>";
constexpr const char* kKeepPatterns[] = {"\\*+", "~", "tamberlox", "py", ".*pydev.*", "<.*>"};

#ifdef _WIN32
constexpr bool kIsWindows = true;
#else
constexpr bool kIsWindows = false;
#endif

using common::interned;
using common::steal;

[[noreturn]] void raise_type_error(const char* message) {
    PyErr_SetString(PyExc_TypeError, message);
    throw py::error_already_set();
}

void require_text(const py::handle& value, const char* what) {
    if (!PyUnicode_Check(value.ptr())) raise_type_error(what);
}

py::object dev_options() {
    py::object get_dev_options =
        common::cached_import<"tamberlox.keldro.foundation.dev_options">().attr(
            interned<"get_dev_options">());
    return steal(PyObject_CallNoArgs(get_dev_options.ptr()));
}

bool sanitizing() {
    py::object sanitize = dev_options().attr(interned<"sanitize">());
    return common::checked(PyObject_IsTrue(sanitize.ptr())) == 1;
}

// The product's own test runs want to see a failing sanitiser, not its placeholder.
bool in_self_test() {
    try {
        return !dev_options().attr("test_kind").is_none();
    } catch (py::error_already_set&) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Failure handling

// A failure is logged on the logger of this module; the log manager sanitises the traceback of
// that record, so a second failure on the same thread while logging the first is not logged
// again, or the two would call each other without end.
thread_local bool logging_failure = false;

void log_failure_of_handled_exception() {
    if (logging_failure) return;
    logging_failure = true;
    try {
        py::object logger = common::cached_import<"tamberlox.keldro.foundation.logs">()
                                .attr("log_manager")
                                .attr("get_logger")(kModuleName);
        logger.attr("warning")("Could not sanitize", py::arg("exc_info") = true);
    } catch (...) {
        // Logging is not ready, or broken: the placeholder result still tells the story.
    }
    logging_failure = false;
}

// Runs the work of one operation: an ordinary error becomes the placeholder text, an interrupt
// or exit request passes, and in the product's own tests every error passes.
template <typename Work>
py::object guarded(Work&& work) {
    try {
        return work();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception) || in_self_test()) throw;
        common::HandledException handled(error);
        log_failure_of_handled_exception();
    } catch (py::builtin_exception& error) {
        if (in_self_test()) throw;
        error.set_error();
        py::error_already_set fetched;
        common::HandledException handled(fetched);
        log_failure_of_handled_exception();
    }
    return py::str(kFailText);
}

// The decision of `guarded`, for the Python-facing guard whose __exit__ sees the exception.
bool swallow_exit(const py::object& exc_type) {
    if (exc_type.is_none()) return false;
    if (PyObject_IsSubclass(exc_type.ptr(), PyExc_Exception) != 1) return false;
    if (in_self_test()) return false;
    log_failure_of_handled_exception();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Names

bool has_newline(PyObject* text) {
    return PyUnicode_FindChar(text, '\n', 0, PyUnicode_GetLength(text), 1) >= 0;
}

bool is_dunder(PyObject* text) {
    Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 2) return false;
    return PyUnicode_ReadChar(text, 0) == '_' && PyUnicode_ReadChar(text, 1) == '_' &&
           PyUnicode_ReadChar(text, length - 2) == '_' &&
           PyUnicode_ReadChar(text, length - 1) == '_';
}

// Whole-text matches of the keep patterns, written out: "\*+", "~", "tamberlox", "py",
// ".*pydev.*" and "<.*>" (the dot never matching a line break).
bool is_kept(PyObject* text) {
    Py_ssize_t length = PyUnicode_GetLength(text);
    if (length == 0) return false;
    bool all_asterisks = true;
    for (Py_ssize_t i = 0; i < length && all_asterisks; ++i)
        all_asterisks = PyUnicode_ReadChar(text, i) == '*';
    if (all_asterisks) return true;
    for (const char* exact : {"~", "tamberlox", "py"}) {
        if (PyUnicode_CompareWithASCIIString(text, exact) == 0) return true;
    }
    if (has_newline(text)) return false;
    if (PyUnicode_Find(text, interned<"pydev">().ptr(), 0, length, 1) >= 0) return true;
    return length >= 2 && PyUnicode_ReadChar(text, 0) == '<' &&
           PyUnicode_ReadChar(text, length - 1) == '>';
}

// The pseudonym of the n-th distinct name: a word of the vocabulary, and from the second pass
// over it on, the pass number.
py::str pseudonym_for(Py_ssize_t count) {
    auto words = pseudonym_words();
    auto size = static_cast<Py_ssize_t>(words.size());
    std::string pseudonym(words[static_cast<size_t>(count % size)]);
    if (count / size != 0) pseudonym += std::to_string(count / size);
    return py::str(pseudonym);
}

// The pseudonym of `name` in `table`, handed out on first sight. Look-up and allocation run
// without releasing the interpreter lock in between (no Python code runs for a text key), so two
// threads never hand out the same slot.
py::object pseudonym_in(const py::object& table, const py::object& name) {
    PyObject* known = PyDict_GetItemWithError(table.ptr(), name.ptr());
    if (known == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (known != nullptr) {
        // Held alive through its own truth test, which may run code that drops it from the table.
        py::object stored = py::reinterpret_borrow<py::object>(known);
        int truth = PyObject_IsTrue(stored.ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth == 1) return stored;
    }
    py::str pseudonym = pseudonym_for(PyDict_Size(table.ptr()));
    if (PyDict_SetItem(table.ptr(), name.ptr(), pseudonym.ptr()) != 0) {
        throw py::error_already_set();
    }
    return pseudonym;
}

// The option is read once per operation: the parts of a dotted name or a path are passed
// through `name` with the answer their operation read.
py::object name_work(const py::object& self, const py::object& name, bool sanitize) {
    if (!sanitize) return name;
    require_text(name, "a name to sanitize must be text");
    if (is_dunder(name.ptr()) || is_kept(name.ptr())) return name;
    py::object table = self.attr(interned<"pseudonyms">());
    if (!PyDict_Check(table.ptr())) raise_type_error("the pseudonym table must be a dict");
    return pseudonym_in(table, name);
}

py::object sanitize_name(const py::object& self, const py::object& name, bool sanitize) {
    return guarded([&] { return name_work(self, name, sanitize); });
}

py::object full_name_work(const py::object& self, const py::object& full_name) {
    bool sanitize = sanitizing();
    if (!sanitize) return full_name;
    require_text(full_name, "a dotted name to sanitize must be text");
    PyObject* dot = interned<".">().ptr();
    py::object parts = steal(PyUnicode_Split(full_name.ptr(), dot, -1));
    py::list sanitized;
    for (py::handle part : parts)
        sanitized.append(sanitize_name(self, py::reinterpret_borrow<py::object>(part), sanitize));
    return steal(PyUnicode_Join(dot, sanitized.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Paths

// A part keeps its last suffix outside the pseudonym; a part whose only dot is its first or
// last character is all stem.
py::object part_text(const py::object& self, const py::object& part, bool sanitize) {
    require_text(part, "a path part must be text");
    Py_ssize_t length = PyUnicode_GetLength(part.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(part.ptr(), '.', 0, length, -1);
    if (dot == -2) throw py::error_already_set();
    Py_ssize_t stem_end = (dot > 0 && dot < length - 1) ? dot : length;
    py::object stem = steal(PyUnicode_Substring(part.ptr(), 0, stem_end));
    py::object suffix = steal(PyUnicode_Substring(part.ptr(), stem_end, length));
    py::object sanitized = sanitize_name(self, stem, sanitize);
    return steal(PyUnicode_Concat(sanitized.ptr(), suffix.ptr()));
}

py::object path_work(const py::object& self, const py::object& path) {
    bool sanitize = sanitizing();
    if (!sanitize) return py::str(path);
    py::object pure = common::cached_import<"pathlib">().attr("Path")(path);
    py::tuple parts = pure.attr("parts");
    py::list sanitized;
    // On Windows the first part of an anchored path is the drive with its root: no stem.
    bool drive_first = kIsWindows && PyObject_IsTrue(pure.attr("anchor").ptr()) == 1;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Outside Windows the first part goes, whatever it is: the root of an absolute path,
        // the first directory of a relative one.
        if (i == 0 && !kIsWindows) continue;
        py::object part = parts[i];
        if (i == 0 && drive_first) {
            sanitized.append(sanitize_name(self, py::str(""), sanitize));
            continue;
        }
        sanitized.append(part_text(self, part, sanitize));
    }
    py::str slash("/");
    py::object joined = steal(PyUnicode_Join(slash.ptr(), sanitized.ptr()));
    return steal(PyUnicode_Concat(slash.ptr(), joined.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Texts

// Only a known absolute directory below the root is replaced: an empty or relative one ("" or
// "." for an empty HOME) or the bare root would scatter tokens over the whole text and hide
// nothing.
bool is_replaceable(const py::object& directory) {
    if (directory.is_none() || PyUnicode_GetLength(directory.ptr()) == 0) return false;
    const py::object& os_path = common::cached_import<"os.path">();
    if (PyObject_IsTrue(os_path.attr("isabs")(directory).ptr()) != 1) return false;
    return !os_path.attr("dirname")(directory).equal(directory);
}

py::object replace_directory(const py::object& text, const py::object& directory,
                             const py::object& token) {
    if (!is_replaceable(directory)) return text;
    return steal(PyUnicode_Replace(text.ptr(), directory.ptr(), token.ptr(), -1));
}

py::object package_directory() {
    py::object package = common::cached_import<"tamberlox">();
    return common::cached_import<"os.path">().attr("dirname")(package.attr("__file__"));
}

// The working directory may be gone; the text then keeps it.
py::object current_directory() {
    try {
        return common::cached_import<"os">().attr("getcwd")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

// "~" comes back unchanged when no home directory is known.
py::object home_directory() {
    return common::cached_import<"os.path">().attr("expanduser")("~");
}

py::object text_work(const py::object& text) {
    if (!sanitizing()) return text;
    require_text(text, "a text to sanitize must be text");
    py::object package_name = common::cached_import<"tamberlox">().attr("__name__");
    py::object result =
        replace_directory(text, package_directory(), py::str(".../") + py::str(package_name));
    result = replace_directory(result, current_directory(), py::str("<cwd>"));
    return replace_directory(result, home_directory(), py::str("<home>"));
}

// ---------------------------------------------------------------------------------------------
// The class

py::object describe_sanitized(const py::object& described) {
    return guarded([&] { return described.attr("describe")(py::arg("sanitize") = true); });
}

// A list of texts in every case: when walking the list fails, the descriptions made so far and
// then the placeholder, so a caller that joins or iterates the result never meets a lone text.
py::object describe_all(const py::object& self, const py::object& actions) {
    py::list described;
    py::object result = guarded([&]() -> py::object {
        for (py::handle action : actions) described.append(self.attr("describe_action")(action));
        return described;
    });
    if (result.ptr() != described.ptr()) described.append(result);
    return described;
}

py::object make_guard_class(py::module_& m) {
    return common::ClassBuilder(m, "SanitizeGuard")
        .method("__enter__", [](py::object self) { return self; })
        .method("__exit__", [](py::object, py::object exc_type, py::object,
                               py::object) { return swallow_exit(exc_type); })
        .build();
}

py::object make_sanitizer_class(py::module_& m, py::object guard_class) {
    py::list patterns;
    for (const char* pattern : kKeepPatterns) patterns.append(pattern);
    return common::ClassBuilder(m, "Sanitizer")
        .attr("keep_patterns", patterns)
        .attr("fail_text", py::str(kFailText))
        .method("__init__", [](py::object self) { self.attr("pseudonyms") = py::dict(); })
        .method(
            "name",
            [](py::object self, py::object name) {
                return guarded([&] { return name_work(self, name, sanitizing()); });
            },
            py::arg("name"))
        .method(
            "full_name",
            [](py::object self, py::object full_name) {
                return guarded([&] { return full_name_work(self, full_name); });
            },
            py::arg("full_name"))
        .method(
            "path",
            [](py::object self, py::object path) {
                return guarded([&] { return path_work(self, path); });
            },
            py::arg("path"))
        .method(
            "text",
            [](py::object, py::object text) { return guarded([&] { return text_work(text); }); },
            py::arg("text"))
        .method(
            "describe_object", [](py::object, py::object obj) { return describe_sanitized(obj); },
            py::arg("obj"))
        .method(
            "describe_action",
            [](py::object, py::object action) { return describe_sanitized(action); },
            py::arg("action"))
        .method(
            "describe_actions",
            [](py::object self, py::object actions) { return describe_all(self, actions); },
            py::arg("actions"))
        .method("clear", [](py::object self) { self.attr("pseudonyms").attr("clear")(); })
        .method("guard", [guard_class](py::object) { return guard_class(); })
        .build();
}

py::list vocabulary() {
    py::list words;
    for (std::string_view word : pseudonym_words()) words.append(py::str(word.data(), word.size()));
    return words;
}

}  // namespace

void init_telemetry_sanitizer(py::module_& m) {
    m.attr("__all__") = py::make_tuple("Sanitizer", "sanitizer");
    m.attr("pseudonym_words") = vocabulary();
    py::object guard_class = make_guard_class(m);
    m.attr("SanitizeGuard") = guard_class;
    m.attr("Sanitizer") = make_sanitizer_class(m, guard_class);
    m.attr("sanitizer") = m.attr("Sanitizer")();
}

}  // namespace tamberlox::keldro
