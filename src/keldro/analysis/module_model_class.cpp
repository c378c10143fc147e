// ModuleModel: the model of one source file as a whole. It is the root of the file's member tree
// and a disk-cache entry at once, so it answers for both: its own `key` stays the member key of
// the module, while the cache's name for it, the path's digest, lives in `path_hash`.
#include <pybind11/gil_safe_call_once.h>

#include <cstring>
#include <optional>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"
#include "keldro/analysis/model_file_snapshot.hpp"
#include "keldro/analysis/model_path_text.hpp"
#include "keldro/analysis/module_model.hpp"
#include "keldro/analysis/native_dataclass_init.hpp"
#include "keldro/analysis/pending_source_read.hpp"
#include "keldro/analysis/raw_methods.hpp"
#include "keldro/utils/file_cache.hpp"
#include "keldro/utils/file_cache/file_cache_internal.hpp"
#include "keldro/utils/hashing.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

// The cache entry's mark for a record whose modification time cannot vouch for its bytes: the
// file is then always judged by its digest.
constexpr const char* kUnvouchedTime = utils::kUnvouchedTimeAttribute;

const py::object& cache_entry_class() {
    return common::cached_import<"tamberlox.keldro.utils.file_cache", "CacheEntry">();
}

const py::object& no_reload_class() {
    return common::cached_import<"tamberlox.keldro.source_analysis.directives", "NoReload">();
}

py::dict attributes_of(py::handle self) {
    return self.attr("__dict__");
}

py::object stored_attribute(py::handle self, const char* name) {
    PyObject* value = PyDict_GetItemWithError(attributes_of(self).ptr(), py::str(name).ptr());
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, name);
    throw py::error_already_set();
}

// The bytes of a text as the file held them: text decoded with escaped undecodable bytes comes
// back exactly; any other lone surrogate still encodes, to bytes no UTF-8 file holds.
py::bytes encoded(const py::str& text) {
    PyObject* data = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (data == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        data = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
        if (data == nullptr) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::bytes>(data);
}

// The model describes the text it was built from, not whatever the file held when the entry
// read it: when the two differ, the recorded digest is the text's and the modification time no
// longer vouches, so the first look at the file finds the model stale.
void record_built_text(py::object self) {
    py::object block = self.attr("source_block");
    if (!py::hasattr(block, "lines")) return;
    py::str text = py::str("").attr("join")(block.attr("lines"));
    py::str digest = utils::md5_hex(encoded(text));
    if (digest.equal(self.attr("content_hash"))) return;
    self.attr("content_hash") = digest;
    attributes_of(self)[kUnvouchedTime] = true;
}

// The entry's own initialisation as the model's class found it, and its digest step: while both
// are still in place the model reads the file itself and hashes once where the text it was built
// from is the file's bytes.
struct EntrySteps {
    py::object post_init;
    py::object compute_hash;
};

const EntrySteps& original_entry_steps() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<EntrySteps> storage;
    return storage
        .call_once_and_store_result([] {
            py::dict own = cache_entry_class().attr("__dict__");
            return EntrySteps{own["__post_init__"], own["compute_hash"]};
        })
        .get_stored();
}

bool entry_steps_unchanged(py::handle self) {
    static PyObject* const post_init_name = interned_name("__post_init__");
    static PyObject* const compute_hash_name = interned_name("compute_hash");
    const EntrySteps& steps = original_entry_steps();
    auto* entry = reinterpret_cast<PyTypeObject*>(cache_entry_class().ptr());
    PyObject* post_init = PyDict_GetItemWithError(entry->tp_dict, post_init_name);
    if (post_init == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return post_init == steps.post_init.ptr() &&
           _PyType_Lookup(Py_TYPE(self.ptr()), compute_hash_name) == steps.compute_hash.ptr();
}

bool same_bytes(const py::bytes& a, const py::bytes& b) {
    Py_ssize_t size = PyBytes_GET_SIZE(a.ptr());
    return size == PyBytes_GET_SIZE(b.ptr()) &&
           std::memcmp(PyBytes_AS_STRING(a.ptr()), PyBytes_AS_STRING(b.ptr()),
                       static_cast<std::size_t>(size)) == 0;
}

// Whether the lines joined are the file's bytes, told without joining them where every line
// is an ASCII text (its characters are its bytes); none where only the encoded join can tell.
std::optional<bool> lines_are_bytes(py::handle lines, const py::bytes& data) {
    if (!PyList_CheckExact(lines.ptr())) return std::nullopt;
    const char* bytes = PyBytes_AS_STRING(data.ptr());
    const Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    Py_ssize_t offset = 0;
    bool same = true;
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(lines.ptr()); ++index) {
        PyObject* line = PyList_GET_ITEM(lines.ptr(), index);
        if (!PyUnicode_CheckExact(line)) return std::nullopt;
        if (PyUnicode_READY(line) < 0) throw py::error_already_set();
        if (!PyUnicode_IS_ASCII(line)) return std::nullopt;
        Py_ssize_t length = PyUnicode_GET_LENGTH(line);
        if (!same) continue;  // The rest is still checked to be ASCII text the join accepts.
        if (length > size - offset || std::memcmp(bytes + offset, PyUnicode_DATA(line),
                                                  static_cast<std::size_t>(length)) != 0) {
            same = false;
            continue;
        }
        offset += length;
    }
    return same && offset == size;
}

struct EntryNames {
    PyObject* file = interned_name("file");
    PyObject* from_cache = interned_name("from_cache");
    PyObject* mtime = interned_name("mtime");
    PyObject* unvouched = interned_name(kUnvouchedTime);
    PyObject* compute_key = interned_name("compute_key");
    PyObject* source_block = interned_name("source_block");
    PyObject* lines = interned_name("lines");
    PyObject* content_hash = interned_name("content_hash");
    PyObject* path_hash = interned_name("path_hash");
    PyObject* trace = interned_name("trace");
    PyObject* original_trace = interned_name("original_trace");
    PyObject* original_type = interned_name("original_type");
    PyObject* relative_trace = interned_name("relative_trace");
};

const EntryNames& entry_names() {
    static const EntryNames* held = new EntryNames();
    return *held;
}

py::object read_field(py::handle self, PyObject* name) {
    PyObject* value = PyObject_GetAttr(self.ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void write_field(py::handle self, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// block.lines, none where the block has no lines.
std::optional<py::object> block_lines_of(py::handle block) {
    PyObject* lines = nullptr;
    int found = _PyObject_LookupAttr(block.ptr(), entry_names().lines, &lines);
    if (found < 0) throw py::error_already_set();
    if (found == 0) return std::nullopt;
    return py::reinterpret_steal<py::object>(lines);
}

py::bytes encoded_join(py::handle lines) {
    static PyObject* const nothing = interned_name("");
    PyObject* text = PyUnicode_Join(nothing, lines.ptr());
    if (text == nullptr) throw py::error_already_set();
    return encoded(py::reinterpret_steal<py::str>(text));
}

void compute_key(py::object self);

// The model's own compute_key, once its class is made.
PyObject*& own_compute_key() {
    static PyObject* held = nullptr;
    return held;
}

// self.compute_key(), called directly while it is still the model's own and not shadowed.
void run_compute_key(py::handle self) {
    const EntryNames& n = entry_names();
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (own_compute_key() != nullptr && type->tp_getattro == PyObject_GenericGetAttr &&
        _PyType_Lookup(type, n.compute_key) == own_compute_key()) {
        PyObject** dict = _PyObject_GetDictPtr(self.ptr());
        PyObject* own = (dict == nullptr || *dict == nullptr)
                            ? nullptr
                            : PyDict_GetItemWithError(*dict, n.compute_key);
        if (own == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (own == nullptr) {
            compute_key(py::reinterpret_borrow<py::object>(self));
            return;
        }
    }
    PyObject* done = PyObject_CallMethodNoArgs(self.ptr(), n.compute_key);
    if (done == nullptr) throw py::error_already_set();
    Py_DECREF(done);
}

// CacheEntry.__post_init__ followed by record_built_text, with the same attributes set in the
// same order; the file's digest is the text's digest when their bytes are the same. The snapshot
// is the source processor's own where it read the file for this model.
void initialise_as_entry(py::object self) {
    const EntryNames& n = entry_names();
    py::object file = read_field(self, n.file);
    std::optional<file_cache::FileSnapshot> read = take_pending_snapshot(file);
    if (!read) read = fast_snapshot(file);
    file_cache::FileSnapshot snapshot = read ? std::move(*read) : file_cache::read_snapshot(file);
    write_field(self, n.from_cache, Py_False);
    write_field(self, n.mtime, py::float_(snapshot.mtime));
    if (snapshot.recent_write) write_field(self, n.unvouched, Py_True);
    run_compute_key(self);
    std::optional<py::object> lines = block_lines_of(read_field(self, n.source_block));
    std::optional<bool> same;
    std::optional<py::bytes> text;
    if (lines) {
        same = lines_are_bytes(*lines, snapshot.data);
        if (!same) {
            text = encoded_join(*lines);
            same = same_bytes(*text, snapshot.data);
        }
    }
    py::str file_digest = utils::md5_hex(snapshot.data);
    write_field(self, n.content_hash, file_digest);
    if (!lines || *same) return;
    if (!text) text = encoded_join(*lines);
    py::str digest = utils::md5_hex(*text);
    if (digest.equal(file_digest)) return;
    write_field(self, n.content_hash, digest);
    attributes_of(self)[kUnvouchedTime] = true;
}

// MemberTrace(()): the model's trace relative to itself.
py::object empty_trace() {
    static PyObject* const no_keys = PyTuple_New(0);  // kept for the process
    if (no_keys == nullptr) throw py::error_already_set();
    PyObject* arguments[] = {no_keys};
    return owned(PyObject_Vectorcall(member_key_classes().trace.ptr(), arguments, 1, nullptr));
}

void post_init(py::object self) {
    const EntryNames& n = entry_names();
    if (entry_steps_unchanged(self)) {
        initialise_as_entry(self);
    } else {
        cache_entry_class().attr("__post_init__")(self);
        record_built_text(self);
    }
    write_field(self, n.original_trace, read_field(self, n.trace));
    write_field(self, n.original_type, reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    write_field(self, n.relative_trace, empty_trace());
}

void post_init_body(py::handle self) {
    post_init(py::reinterpret_borrow<py::object>(self));
}

// The digest of a path's text depends on the text alone, and a file's model is built again on
// every save: the digests of recent paths are kept. A full table starts over.
constexpr Py_ssize_t kRememberedPaths = 256;

py::str remembered_path_hash(py::handle file) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
    py::dict& digests = storage.call_once_and_store_result([] { return py::dict(); }).get_stored();
    py::str text = path_text(file);
    if (!PyUnicode_CheckExact(text.ptr())) return utils::md5_hex(text);
    PyObject* known = PyDict_GetItemWithError(digests.ptr(), text.ptr());  // Borrowed
    if (known != nullptr) return py::reinterpret_borrow<py::str>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::str digest = utils::md5_hex(text);
    if (PyDict_GET_SIZE(digests.ptr()) >= kRememberedPaths) PyDict_Clear(digests.ptr());
    if (PyDict_SetItem(digests.ptr(), text.ptr(), digest.ptr()) < 0) throw py::error_already_set();
    return digest;
}

// The model's own path_hash property, once its class is made.
PyObject*& own_path_hash() {
    static PyObject* held = nullptr;
    return held;
}

// self.path_hash = digest; the model's own property stores it in the instance dict, which is
// written here directly while the class still has that property.
void store_path_hash(py::handle self, py::handle digest) {
    const EntryNames& n = entry_names();
    if (own_path_hash() == nullptr ||
        _PyType_Lookup(Py_TYPE(self.ptr()), n.path_hash) != own_path_hash() ||
        Py_TYPE(self.ptr())->tp_setattro != PyObject_GenericSetAttr) {
        write_field(self, n.path_hash, digest);
        return;
    }
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (dict == nullptr || *dict == nullptr) {
        attributes_of(self)[n.path_hash] = digest;
        return;
    }
    if (PyDict_SetItem(*dict, n.path_hash, digest.ptr()) < 0) throw py::error_already_set();
}

void compute_key(py::object self) {
    store_path_hash(self, remembered_path_hash(read_field(self, entry_names().file)));
}

// PurePath(file).name. A path object already holds its parts, and PurePath of it takes them
// over unchanged, so its own `name` gives the same text without a new path made in Python code
// (several microseconds, once per relative import of every load).
py::object file_name_of(const py::object& file) {
    const py::object& pure_path = common::cached_import<"pathlib", "PurePath">();
    static PyObject* const name = PyUnicode_InternFromString("name");
    PyObject* own_name = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(pure_path.ptr()), name);
    int is_path = PyObject_IsInstance(file.ptr(), pure_path.ptr());
    if (is_path < 0) throw py::error_already_set();
    if (is_path == 1 && own_name != nullptr &&
        _PyType_Lookup(Py_TYPE(file.ptr()), name) == own_name) {
        return file.attr(name);
    }
    return pure_path(file).attr(name);
}

py::object package_name(py::object self, Py_ssize_t level) {
    static PyObject* const trace = PyUnicode_InternFromString("trace");
    static PyObject* const value = PyUnicode_InternFromString("value");
    static PyObject* const file = PyUnicode_InternFromString("file");
    py::list parts;
    for (py::handle key : self.attr(trace)) parts.append(py::str(key.attr(value)));
    py::str dot(".");
    if (level <= 0) return dot.attr("join")(parts);
    py::object file_name = file_name_of(self.attr(file));
    Py_ssize_t kept = static_cast<Py_ssize_t>(parts.size());
    if (!file_name.equal(py::str("__init__.py"))) --kept;
    kept -= level - 1;
    if (kept <= 0) return py::str("");
    return dot.attr("join")(line_slice(parts, 0, kept));
}

bool is_no_reload_node(py::object self, py::object node) {
    py::object directives = self.attr("node_directives");
    py::object options;
    if (PyDict_Check(directives.ptr())) {
        // Read without inserting, even when the map is a defaultdict.
        PyObject* found = PyDict_GetItemWithError(directives.ptr(), node.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        options = py::reinterpret_borrow<py::object>(found);
    } else {
        options = directives.attr("get")(node);
        if (options.is_none()) return false;
    }
    for (py::handle option : options) {
        if (py::isinstance(option, no_reload_class())) return true;
    }
    return false;
}

PyObject* is_no_reload_node_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                   PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind_arguments("is_no_reload_node", {"self", "node"}, args, nargsf, kwnames, bound)) {
        return nullptr;
    }
    return guarded([&] {
        bool found = is_no_reload_node(py::reinterpret_borrow<py::object>(bound[0]),
                                       py::reinterpret_borrow<py::object>(bound[1]));
        return py::bool_(found).release().ptr();
    });
}

// Exports go out as a list: unpickling a set hashes its members at once, and a member reached
// through a cycle may not have its state back yet.
py::dict saved_state(py::object self) {
    PyObject* copy = PyDict_Copy(attributes_of(self).ptr());
    if (copy == nullptr) throw py::error_already_set();
    py::dict state = py::reinterpret_steal<py::dict>(copy);
    if (PyDict_DelItemString(state.ptr(), "info") != 0) throw py::error_already_set();
    if (state.contains("exports")) state["exports"] = py::list(state["exports"]);
    return state;
}

bool state_restored(py::handle member) {
    if (!py::hasattr(member, "__dict__")) return true;
    py::dict attributes = member.attr("__dict__");
    return attributes.contains("trace") && attributes.contains("key");
}

// Turns saved exports back into a set once every member in it can be hashed.
bool settle_exports(py::handle self) {
    py::dict attributes = attributes_of(self);
    if (!attributes.contains("exports")) return false;
    py::object saved = attributes["exports"];
    if (!PyList_Check(saved.ptr())) return true;
    for (py::handle member : saved) {
        if (!state_restored(member)) return false;
    }
    attributes["exports"] = py::set(saved);
    return true;
}

void restore_state(py::object self, py::dict state) {
    cache_entry_class().attr("__setstate__")(self, state);
    settle_exports(self);
}

// Exports still waiting for their members after a restore settle on first use.
py::object exports(py::object self) {
    settle_exports(self);
    return stored_attribute(self, "exports");
}

// The getter of `exports`: a stored value that is no saved list is the answer as it stands.
PyObject* exports_getter(PyObject*, PyObject* self) {
    static PyObject* const exports_name = interned_name("exports");
    PyObject** dict = _PyObject_GetDictPtr(self);
    if (dict != nullptr && *dict != nullptr) {
        PyObject* stored = PyDict_GetItemWithError(*dict, exports_name);  // Borrowed
        if (stored != nullptr && !PyList_Check(stored)) return Py_NewRef(stored);
        if (stored == nullptr && PyErr_Occurred()) return nullptr;
    }
    return guarded(
        [&] { return exports(py::reinterpret_borrow<py::object>(self)).release().ptr(); });
}

// The pybind11 setter of `exports`, kept for the calls the raw one leaves to it.
PyObject*& bound_exports_setter() {
    static PyObject* held = nullptr;
    return held;
}

// self.__dict__["exports"] = value, as the pybind11 setter stores it, for the property's own call
// of two positional arguments; every other call goes to that setter, which answers it as it
// always has. Every model is given its exports through this setter.
PyObject* exports_setter(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static PyObject* const dict_name = interned_name("__dict__");
    static PyObject* const exports_name = interned_name("exports");
    if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != 2)
        return PyObject_Vectorcall(bound_exports_setter(), args, nargsf, kwnames);
    PyObject* attributes = PyObject_GetAttr(args[0], dict_name);
    if (attributes == nullptr) return nullptr;
    int stored = PyObject_SetItem(attributes, exports_name, args[1]);
    Py_DECREF(attributes);
    if (stored < 0) return nullptr;
    Py_RETURN_NONE;
}

py::object exports_property() {
    py::cpp_function bound(
        [](py::object self, py::object value) { attributes_of(self)["exports"] = value; },
        py::name("exports"));
    bound_exports_setter() = py::object(bound).release().ptr();  // Held like the class.
    return raw_property("exports", exports_getter, "exports(arg0: object) -> object\n")
        .attr("setter")(raw_function("exports", exports_setter,
                                     "exports(arg0: object, arg1: object) -> None\n"));
}

py::str module_name(py::object self) {
    py::list parts;
    for (py::handle key : self.attr("trace")) parts.append(py::str(key));
    return py::str(".").attr("join")(parts);
}

py::object usages_factory() {
    return common::import_attr("functools", "partial")(
        common::import_attr("collections", "defaultdict"), builtin("set"));
}

py::object make_module_model(py::module_& m) {
    py::object container = m.attr("ContainerMember");
    py::object trace_type = py::str("MemberTrace");
    py::object node_type = ast_class("AST");
    py::tuple bases = py::make_tuple(cache_entry_class(), m.attr("CodeContainerMember"));
    common::ClassBuilder builder(m, "ModuleModel", bases);
    builder.field("key", py::str("MemberKey"))
        .field("trace", trace_type, py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .field("info", py::str("ModuleInfo"), py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .field("file", common::import_attr("pathlib", "Path"),
               py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .field("parent", typing_of("Optional", container), py::none())
        .field("exports", typing_of("Set", py::str("Member")), fresh_field(builtin("set")))
        .field("declares_all", builtin("bool"), computed_field(py::bool_(false)))
        .field("usages", typing_of("Dict", py::make_tuple(trace_type, typing_of("Set", node_type))),
               fresh_field(usages_factory()))
        .field("from_imports",
               typing_of("Dict", py::make_tuple(trace_type, ast_class("ImportFrom"))),
               fresh_field(builtin("dict")))
        .field("kind", builtin("str"), computed_field(py::str("Module")))
        .field("node_directives",
               typing_of("Dict", py::make_tuple(node_type, typing_of("Set", py::str("Directive")))),
               fresh_field(builtin("dict")))
        .attr("__post_init__", raw_post_init<post_init_body>())
        .attr("block", block_property())
        .method("package_name", &package_name, py::arg("level"))
        .attr("is_no_reload_node",
              raw_method("is_no_reload_node", is_no_reload_node_method,
                         "is_no_reload_node(self: object, node: object) -> bool\n"))
        .method("__getstate__", &saved_state)
        .method("__setstate__", &restore_state, py::arg("state"))
        .method("collect_dependencies", [](py::object) {})
        .property("name", &module_name)
        .method("__repr__", [](py::object self) { return py::repr(self.attr("trace")); })
        .method("__str__", [](py::object self) { return py::str(self.attr("trace")); })
        .method("compute_key", &compute_key)
        .property(
            "path_hash", [](py::object self) { return stored_attribute(self, "path_hash"); },
            [](py::object self, py::object value) { attributes_of(self)["path_hash"] = value; });
    add_member_identity(builder, true);
    py::object model = builder.build_dataclass(model_options(false));
    // Set after the class is made: as the field's default it would become the default value.
    model.attr("exports") = exports_property();
    // The source processor and the reload engine know these two by their other names.
    model.attr("exported") = model.attr("exports");
    model.attr("has_all") = common::import_attr("builtins", "property")(
        py::cpp_function([](py::object self) { return self.attr("declares_all"); },
                         py::name("has_all")),
        py::cpp_function(
            [](py::object self, py::object value) { self.attr("declares_all") = value; },
            py::name("has_all")));
    return model;
}

}  // namespace

void bind_module_model_class(py::module_& m) {
    original_entry_steps();
    remember_path_classes();
    py::object model = make_module_model(m);
    py::dict own = model.attr("__dict__");
    // Held like the class.
    own_compute_key() = py::object(own["compute_key"]).release().ptr();
    own_path_hash() = py::object(own["path_hash"]).release().ptr();
    m.attr("ModuleModel") = model;
    install_native_init(model);
}

}  // namespace tamberlox::keldro::analysis::model
