// Internals of the module module_model shared by its files: the parts each file adds to the
// module, the declaration helpers of its dataclasses and the line helpers of its blocks.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

inline constexpr const char* kModuleModelModule = "tamberlox.keldro.source_analysis.module_model";

// SourceBlock and its simple kinds.
void bind_source_blocks(py::module_& m);
// BodyBlock, DefinitionBlock, FunctionBlock, ClassBlock, ModuleBlock; needs the source blocks.
void bind_body_blocks(py::module_& m);

// Construction steps of the source blocks that the body blocks build on.
void complete_text_block(py::handle self);
void compute_source_span(py::handle self);

// --- Declaration helpers (model_fields.cpp) ---
py::object builtin(const char* name);
py::object ast_class(const char* name);
// typing.<generic>[argument] and typing.<generic>[arguments...].
py::object typing_of(const char* generic, py::object argument);
py::object typing_of(const char* generic, py::tuple arguments);
// A field outside the constructor: without a default, with one, or with a fresh value per
// instance made by `factory`.
py::object unset_field();
py::object computed_field(py::object default_value);
py::object fresh_field(py::object factory);
// Dataclass options of the model classes: generated equality, no ordering, not frozen; the
// generated text form only where asked for.
py::dict model_options(bool with_repr);

// --- Line helpers (block_lines.cpp) ---
// lines[first:past] as a new list; indexes follow Python's slicing rules.
py::list line_slice(py::handle lines, Py_ssize_t first, Py_ssize_t past);
// lines[first:past] concatenated.
py::str joined_lines(py::handle lines, Py_ssize_t first, Py_ssize_t past);
// The same with every trailing white space character removed.
py::str trimmed_lines(py::handle lines, Py_ssize_t first, Py_ssize_t past);
// The leading lines of lines[first:] that inspect.getblock takes as one block.
py::object leading_block(py::handle lines, Py_ssize_t first);
// The source text that `node` spans in `lines`, from its column positions (UTF-8 byte offsets);
// none when the node has no positions or they do not fall on the given lines.
std::optional<py::str> node_segment(py::handle lines, py::handle node);
// ast_utils.node_last_line.
py::object node_last_line(py::handle node);
// Whether a line holds nothing but white space, or only a comment.
bool is_blank_or_comment(py::handle line);
// The integer value of an attribute, none when absent or None.
std::optional<Py_ssize_t> int_attribute(py::handle object, const char* name);

}  // namespace tamberlox::keldro::analysis::model
