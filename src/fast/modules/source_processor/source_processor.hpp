// Internals of the module source_processor shared by its files: each file adds its part of the
// module's namespace.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace tamberlox::fast::source_processor {

namespace py = pybind11;

inline constexpr const char* kSourceProcessorModule =
    "tamberlox_fast_native.modules.source_processor";
// The name the module's classes report, as the library's classes all do, so pickles name it.
inline constexpr const char* kPublicModule = "tamberlox.fast.modules.source_processor";

// The names the module imports from the interpreter's library, the product and the core, and
// its __all__ (module_setup.cpp).
void bind_module_setup(py::module_& m);
// Narrows __all__ to the public names the module defines, in their order, so a star import of
// it works while some of them are still to come.
void keep_defined_public_names(py::module_& m);

// ModuleSource, then ReloadModuleSource on it (module_source.cpp, reload_module_source.cpp).
// Before the registry: its create_source makes module sources by this name.
void bind_module_source(py::module_& m);
void bind_reload_module_source(py::module_& m);

// SourceRegistry, also named ModuleInfo: every module source and model, and the disk caches.
void bind_source_registry(py::module_& m);

// correct_line: where a line of the old version of a body lands in the new version.
void bind_line_correction(py::module_& m);

// return_from_module, logger, SourceProcessingError, the module-return hook on the hook
// namespace, and SourceProcessorFailure, in this order.
void bind_source_errors(py::module_& m);

// FunctionDefRewriter and SuperFixer, the passes that change a parsed file before it is compiled.
void bind_source_rewriters(py::module_& m);

// --- Source visitors (source_visitor_base.cpp, symbol_builder.cpp) ---

// The fields of SourceVisitorBase; the visitors derived from it add none.
struct SourceVisitorObject {
    PyObject_HEAD PyObject* root;  // each field null only before construction
    PyObject* info;
    PyObject* node_directives;  // a dict
    PyObject* scope_stack;      // a collections.deque, innermost container last
};

// A visitor class with the fields of SourceVisitorBase, on `base` (new reference), registered as
// compiled. `qualified_name` must outlive the class (a literal).
PyTypeObject* create_source_visitor_type(PyTypeObject* base, const char* qualified_name,
                                         const char* doc, PyMethodDef* methods);

// The innermost open container (new reference), or null with an error set.
PyObject* current_scope(PyObject* visitor);
// 0, or -1 with an error set.
int push_scope(PyObject* visitor, PyObject* container);
int pop_scope(PyObject* visitor);
// A new member of `kind` for `node`, under `parent` (null or None: the current scope), with the
// further constructor arguments of `keywords` (null or a dict). New reference, or null.
PyObject* create_member(PyObject* visitor, PyObject* kind, PyObject* node, PyObject* parent,
                        PyObject* keywords);
// create_member with the keywords {"key": key, "accessor": accessor}, the accessor left out when
// it is null, without a dict to carry them.
PyObject* create_keyed_member(PyObject* visitor, PyObject* kind, PyObject* node, PyObject* parent,
                              PyObject* key, PyObject* accessor = nullptr);

// The source processor module itself (borrowed; held for the process).
PyObject* source_processor_module();

// SymbolBuilder on the visitor base (new reference).
PyTypeObject* create_symbol_builder_type(PyTypeObject* base);

// SourceVisitorBase and SymbolBuilder.
void bind_source_visitors(py::module_& m);

// ImportCollector, ExportCollector and UseCollector, the visitors that complete a model once its
// definitions are built (import_collector.cpp, export_use_collectors.cpp).
void bind_source_collectors(py::module_& m);

// --- The source's read of its file (source_file_read.cpp) ---
// One read of a source's file for the model built next from its bytes: the module model's
// reader holds its snapshot for that model, and the snapshot goes when the scope ends, whether
// the model took it or the load failed first.
class SourceFileRead {
  public:
    explicit SourceFileRead(py::object path) : path_(std::move(path)) {}
    SourceFileRead(const SourceFileRead&) = delete;
    SourceFileRead& operator=(const SourceFileRead&) = delete;
    ~SourceFileRead();

    // The file's bytes, read through the module model's reader, which keeps their snapshot for
    // the model; path.read_bytes() where that reader cannot read the file by itself.
    py::object bytes();

    // The text of those bytes as the interpreter's import reads it (common::source_text);
    // undecodable bytes fail as a read of the text as UTF-8 would.
    py::object text();

  private:
    py::object path_;
    bool pending_ = false;
};

}  // namespace tamberlox::fast::source_processor
