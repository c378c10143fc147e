// The disk caches of the source analysis: models of source files, and compiled module code in the
// interpreter's marshal form. The generic file cache does the storing; here are the entry type
// for code and what a loaded model needs before it can be used.
#include <string>

#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/source_lines.hpp"
#include "common/with_context.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"
#include "keldro/utils/file_cache/file_cache_internal.hpp"
#include "keldro/utils/hashing.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

const py::object& file_cache_class() {
    return common::cached_import<"tamberlox.keldro.utils.file_cache", "FileCache">();
}

const py::object& cache_entry_class() {
    return common::cached_import<"tamberlox.keldro.utils.file_cache", "CacheEntry">();
}

// --- CompiledCode ---

py::object from_code(py::object, py::object file, py::object code) {
    // Serialised first, so code that cannot be stored makes no entry.
    py::object data = common::import_attr("marshal", "dumps")(code);
    py::object entry = py::module_::import(kModuleModelModule).attr("CompiledCode")(file);
    entry.attr("value") = data;
    return entry;
}

py::object to_code(py::object self) {
    py::memoryview view(self.attr("value"));
    return common::cached_import<"marshal", "loads">()(view);
}

py::object make_compiled_code(py::module_& m) {
    return common::ClassBuilder(m, "CompiledCode", py::make_tuple(cache_entry_class()))
        .field("value", builtin("bytes"), unset_field())
        .method("__post_init__",
                [](py::object self) { cache_entry_class().attr("__post_init__")(self); })
        .class_method("from_code", &from_code, py::arg("file"), py::arg("code"))
        .method("to_code", &to_code)
        .build_dataclass();
}

// --- ModuleCache ---

// Every block of a restored model lost its lines, redefinitions' included, and all of them
// describe the very text the lines come from. A member restored without redefinitions has none,
// and asking for them would give it an empty list it does not need.
// The value the object's own dict holds under `name`, or a null object when it holds none.
py::object stored_value(const py::dict& stored, py::handle name) {
    PyObject* value = PyDict_GetItemWithError(stored.ptr(), name.ptr());
    if (value == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

void rebind_every_block(py::handle member, const py::object& lines) {
    py::object block = member.attr("block");
    if (!block.is_none()) block.attr("lines") = lines;
    py::dict stored = member.attr(common::interned<"__dict__">());
    if (py::object redefinitions = stored_value(stored, common::interned<"redefinitions">())) {
        for (py::handle redefinition : redefinitions) rebind_every_block(redefinition, lines);
    }
    if (!is_container(member)) return;
    // A container restored without members (a function with no nested definitions) has none.
    if (py::object children = stored_value(stored, common::interned<"members">())) {
        for (auto item : py::reinterpret_borrow<py::dict>(children))
            rebind_every_block(item.second, lines);
    }
}

void log_failure(const py::object& self, const py::error_already_set& error) {
    common::HandledException handled(error);
    self.attr("logger").attr("warning")(py::str("Couldn't load ") + py::str(self.attr("name")),
                                        py::arg("exc_info") = true);
}

// The model is rebound to bytes read once and checked against its digest here, so the file
// cannot change between the judgement and the lines the model gets.
py::object rebound(const py::object& self, py::object model, const py::object& file) {
    py::bytes data = file_cache::read_bytes(file);
    if (!utils::md5_hex(data).equal(model.attr("content_hash"))) {
        self.attr("logger").attr("debug")(py::str("Stale cache ") +
                                          py::str(file_cache::sanitized_path(file)) +
                                          py::str(", not loading"));
        return py::none();
    }
    // The lines as a load reads them, so a cached model sees the text a fresh one would.
    rebind_every_block(model, common::source_lines(common::source_text(data, "surrogateescape")));
    return model;
}

py::object load_model(py::object self, py::object file) {
    py::object model = file_cache_class().attr("load")(self, file);
    if (model.is_none()) return model;
    try {
        return rebound(self, model, file);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        log_failure(self, error);
        return py::none();
    }
}

py::object make_module_cache(py::module_& m) {
    py::object base = file_cache_class()[m.attr("ModuleModel")];
    return common::ClassBuilder(m, "ModuleCache", py::make_tuple(base))
        .method("load", &load_model, py::arg("file"))
        .build_dataclass();
}

py::object make_compiled_code_cache(py::module_& m) {
    py::object base = file_cache_class()[m.attr("CompiledCode")];
    return common::ClassBuilder(m, "CompiledCodeCache", py::make_tuple(base)).build_dataclass();
}

}  // namespace

void bind_model_caches(py::module_& m) {
    m.attr("CompiledCode") = make_compiled_code(m);
    m.attr("ModuleCache") = make_module_cache(m);
    m.attr("CompiledCodeCache") = make_compiled_code_cache(m);
}

}  // namespace tamberlox::keldro::analysis::model
