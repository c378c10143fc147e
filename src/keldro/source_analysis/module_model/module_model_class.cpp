// ModuleModel: the model of one source file as a whole. It is the root of the file's member tree
// and a disk-cache entry at once, so it answers for both: its own `key` stays the member key of
// the module, while the cache's name for it, the path's digest, lives in `path_hash`.
#include <cstring>
#include <memory>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "common/source_lines.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"
#include "keldro/utils/file_cache/file_cache_internal.hpp"
#include "keldro/utils/hashing.hpp"

namespace tamberlox::keldro::analysis::model {

using common::interned;

namespace {

// The cache entry's mark for a record whose modification time cannot vouch for its bytes: the
// file is then always judged by its digest.
constexpr const char* kUnvouchedTime = file_cache::kUnvouchedTimeAttribute;

const py::object& cache_entry_class() {
    return common::cached_import<"tamberlox.keldro.utils.file_cache", "CacheEntry">();
}

py::dict attributes_of(py::handle self) {
    return self.attr(interned<"__dict__">());
}

py::object stored_attribute(py::handle self, const char* name) {
    py::dict attributes = attributes_of(self);
    py::str key(name);
    if (!attributes.contains(key)) {
        PyErr_SetString(PyExc_AttributeError, name);
        throw py::error_already_set();
    }
    return attributes[key];
}

// The bytes of a text as the file held them: text decoded with escaped undecodable bytes comes
// back exactly; any other lone surrogate still encodes, to bytes no UTF-8 file holds.
py::bytes encoded(const py::str& text) {
    PyObject* data = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (data == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        data = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    }
    return common::steal(data);
}

py::bytes encoded_text(const py::object& lines) {
    return encoded(common::steal(PyUnicode_Join(interned<"">().ptr(), lines.ptr())));
}

// Whether the lines joined are `data`, read where every line is ASCII text (whose characters
// are its bytes); none where only the encoding can tell.
std::optional<bool> ascii_lines_are(const py::object& lines, const py::bytes& data) {
    py::object items = common::steal(PySequence_Fast(lines.ptr(), "lines must be iterable"));
    const char* bytes = PyBytes_AS_STRING(data.ptr());
    const Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    Py_ssize_t offset = 0;
    for (Py_ssize_t at = 0; at < PySequence_Fast_GET_SIZE(items.ptr()); ++at) {
        PyObject* line = PySequence_Fast_GET_ITEM(items.ptr(), at);
        if (!PyUnicode_Check(line) || PyUnicode_READY(line) < 0 || !PyUnicode_IS_ASCII(line)) {
            PyErr_Clear();
            return std::nullopt;
        }
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
        if (length > size - offset ||
            std::memcmp(bytes + offset, PyUnicode_DATA(line), static_cast<std::size_t>(length)))
            return false;
        offset += length;
    }
    return offset == size;
}

// The load's read where the entry's initialisation left it in place (a replaced initialisation
// that read the file itself), recorded as the entry records the read it takes.
bool record_read(py::handle self, const py::object& file,
                 const std::shared_ptr<file_cache::HeldRead>& parsed) {
    if (file_cache::held_read(file) != parsed) return false;
    std::optional<file_cache::FileSnapshot> left = file_cache::take_held_read(file);
    if (!left) return false;
    self.attr(interned<"mtime">()) = py::float_(left->mtime);
    py::dict attributes = attributes_of(self);
    if (left->recent_write) {
        attributes[kUnvouchedTime] = true;
    } else if (attributes.contains(kUnvouchedTime)) {
        common::checked(PyDict_DelItemString(attributes.ptr(), kUnvouchedTime));
    }
    self.attr(interned<"compute_hash">())(left->data);
    return true;
}

// The model describes the text it was built from, not whatever the file held when the entry
// read it: when the two differ, the recorded digest is the text's and the modification time no
// longer vouches, so the first look at the file finds the model stale.
void record_built_text(py::handle self, const py::bytes& text) {
    py::str digest = utils::md5_hex(text);
    if (digest.equal(self.attr(interned<"content_hash">()))) return;
    self.attr(interned<"content_hash">()) = digest;
    attributes_of(self)[kUnvouchedTime] = true;
}

// The record is of the bytes the load parsed where the load read the file: the entry takes that
// read. The text's digest is worked out only when the text is not those very bytes.
void record_text(py::handle self, const std::shared_ptr<file_cache::HeldRead>& parsed) {
    std::optional<py::object> lines =
        attribute_if_present(self.attr(interned<"source_block">()), interned<"lines">());
    if (!lines) return;
    const bool of_parsed = parsed && parsed->taken;
    if (of_parsed && ascii_lines_are(*lines, parsed->snapshot.data).value_or(false)) return;
    py::bytes text = encoded_text(*lines);
    if (of_parsed && text.equal(parsed->snapshot.data)) return;
    // A load reads the bytes as text (no byte order mark, "\n" line ends): text that is
    // exactly that reading still describes the parsed bytes.
    if (of_parsed &&
        text.equal(encoded(common::source_text(parsed->snapshot.data, "surrogateescape"))))
        return;
    record_built_text(self, text);
}

// The cache entry's initialisation, then the model's own fields; no member initialisation runs.
void post_init(py::handle self) {
    py::object file = self.attr(interned<"file">());
    std::shared_ptr<file_cache::HeldRead> parsed = file_cache::held_read(file);
    cache_entry_class().attr(interned<"__post_init__">())(self);
    if (parsed && !parsed->taken) record_read(self, file, parsed);
    record_text(self, parsed);
    self.attr(interned<"original_trace">()) = self.attr(interned<"trace">());
    self.attr(interned<"original_type">()) = py::type::handle_of(self);
    self.attr(interned<"relative_trace">()) = member_key_classes().trace(py::tuple());
}

void compute_key(py::handle self) {
    self.attr(interned<"path_hash">()) = utils::path_hash(self.attr(interned<"file">()));
}

py::object package_name(py::handle self, Py_ssize_t level) {
    py::list parts;
    for (py::handle key : self.attr(interned<"trace">()))
        parts.append(py::str(key.attr(interned<"value">())));
    py::str dot(".");
    if (level <= 0) return dot.attr("join")(parts);
    py::object file_name =
        common::cached_import<"pathlib", "PurePath">()(self.attr(interned<"file">()))
            .attr(interned<"name">());
    Py_ssize_t package_parts = static_cast<Py_ssize_t>(parts.size());
    if (!file_name.equal(py::str("__init__.py"))) --package_parts;
    package_parts -= level - 1;
    if (package_parts <= 0) return py::str("");
    return dot.attr("join")(line_slice(parts, 0, package_parts));
}

// Looked up without inserting, even when the map is a defaultdict.
bool is_no_reload_node(py::handle self, py::handle node) {
    py::object options = self.attr(interned<"node_directives">()).attr(interned<"get">())(node);
    if (options.is_none()) return false;
    for (py::handle option : options) {
        if (py::isinstance(
                option,
                common::cached_import<"tamberlox.keldro.source_analysis.directives", "NoReload">()))
            return true;
    }
    return false;
}

// Exports go out as a list: unpickling a set hashes its members at once, and a member reached
// through a cycle may not have its state back yet.
py::dict saved_state(py::handle self) {
    py::dict state = common::steal(PyDict_Copy(attributes_of(self).ptr()));
    state.attr("pop")("info");
    if (state.contains("exports")) state["exports"] = py::list(state["exports"]);
    drop_empty_fields(state);
    return state;
}

bool state_restored(py::handle member) {
    std::optional<py::object> attributes = attribute_if_present(member, interned<"__dict__">());
    if (!attributes) return true;
    py::dict fields = *attributes;
    return fields.contains("trace") && fields.contains("key");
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

void restore_state(py::handle self, py::dict state) {
    cache_entry_class().attr("__setstate__")(self, state);
    settle_exports(self);
}

// Exports still waiting for their members after a restore settle on first use.
py::object exports(py::handle self) {
    settle_exports(self);
    return stored_attribute(self, "exports");
}

py::str module_name(py::handle self) {
    py::list parts;
    for (py::handle key : self.attr(interned<"trace">())) parts.append(py::str(key));
    return py::str(".").attr("join")(parts);
}

py::object usages_factory() {
    return common::import_attr("functools", "partial")(
        common::import_attr("collections", "defaultdict"), builtin("set"));
}

py::object property_of(py::cpp_function getter, py::cpp_function setter) {
    return builtin("property")(getter, setter);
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
        .method("__post_init__", &post_init)
        .attr("block", block_property())
        .method("package_name", &package_name, py::arg("level"))
        .method("is_no_reload_node", &is_no_reload_node, py::arg("node"))
        .method("__getstate__", &saved_state)
        .method("__setstate__", &restore_state, py::arg("state"))
        .method("collect_dependencies", [](py::handle) {})
        .property("name", &module_name)
        .method("__repr__",
                [](py::handle self) { return py::repr(self.attr(interned<"trace">())); })
        .method("__str__", [](py::handle self) { return py::str(self.attr(interned<"trace">())); })
        .method("compute_key", &compute_key)
        .property(
            "path_hash", [](py::handle self) { return stored_attribute(self, "path_hash"); },
            [](py::handle self, py::handle value) { attributes_of(self)["path_hash"] = value; });
    add_member_identity(builder, true);
    py::object model = builder.build_dataclass(model_options(false));
    read_empty_fields_lazily(model, {"from_imports"});
    // Set after the class is made: as the field's default it would become the default value.
    model.attr("exports") = property_of(
        py::cpp_function(&exports, py::name("exports")),
        py::cpp_function(
            [](py::handle self, py::handle value) { attributes_of(self)["exports"] = value; },
            py::name("exports")));
    // The source processor and the reload engine know these two by their other names.
    model.attr("exported") = model.attr("exports");
    model.attr("has_all") = property_of(
        py::cpp_function([](py::handle self) { return self.attr(interned<"declares_all">()); },
                         py::name("has_all")),
        py::cpp_function([](py::handle self,
                            py::handle value) { self.attr(interned<"declares_all">()) = value; },
                         py::name("has_all")));
    return model;
}

}  // namespace

void bind_module_model_class(py::module_& m) {
    m.attr("ModuleModel") = make_module_model(m);
}

}  // namespace tamberlox::keldro::analysis::model
