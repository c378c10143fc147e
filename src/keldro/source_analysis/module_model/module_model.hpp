// Internals of the module module_model shared by its files: the parts each file adds to the
// module, the declaration helpers of its dataclasses and the line helpers of its blocks.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>

namespace tamberlox::common {
class ClassBuilder;
}

namespace tamberlox::keldro::analysis::model {

namespace py = pybind11;

inline constexpr const char* kModuleModelModule = "tamberlox.keldro.source_analysis.module_model";

// The module's name, as the functions bound in it carry it.
py::handle model_module_name();

// SourceBlock and its simple kinds.
void bind_source_blocks(py::module_& m);
// BodyBlock, DefinitionBlock, FunctionBlock, ClassBlock, ModuleBlock; needs the source blocks.
void bind_body_blocks(py::module_& m);

// Member, ContainerMember, CodeMember, CodeContainerMember, DefinitionMember; needs the blocks.
void bind_member_tree(py::module_& m);
// The eleven concrete member kinds; needs the member tree.
void bind_member_kinds(py::module_& m);

// getattr(object, name) and setattr(object, name, value), as the interpreter does them.
py::object attribute(py::handle object, py::handle name);
void store(py::handle object, py::handle name, py::handle value);
// The index value of an attribute (a line number): a TypeError for what is no integer.
Py_ssize_t index_attribute(py::handle object, py::handle name);

// self.<name>(), looked up on the object as the interpreter looks it up: an operation that a
// subclass, a patch or an instance entry may replace.
void call_own_method(py::handle self, py::handle name);

// Construction steps of the source blocks that the body blocks build on.
void complete_text_block(py::handle self);
void compute_source_span(py::handle self);
// The same for the node the caller has read from the block.
void compute_source_span(py::handle self, py::handle node);

// --- Member tree (member_tree*.cpp) ---
// The tree's base classes, stored once the tree is bound.
struct MemberClasses {
    py::object member;
    py::object container;
};
const MemberClasses& member_classes();
bool is_member(py::handle value);
bool is_container(py::handle value);

// MemberKey and MemberTrace of the native toolkit, imported on first use so that the model
// loads without it.
struct MemberKeyClasses {
    py::object key;
    py::object trace;
};
const MemberKeyClasses& member_key_classes();

// Member's initialisation: trace, relative trace, original trace and type, dependencies.
void member_post_init(py::handle self);
// trace[first:], as the interpreter slices it.
py::object trace_from(py::handle trace, Py_ssize_t first);
// Member's equality (same path, same syntax apart from positions) and hash (of the trace).
bool member_equal(py::handle self, py::handle other);
Py_ssize_t member_hash(py::handle self);
// The root of the member's tree.
py::object member_module(py::handle self);
// Whether a directive of the member's block is an instance of `directive_type`; NoReload.
bool member_has_directive(py::handle member, py::handle directive_type);
bool has_no_reload_directive(py::handle member);
// The telemetry sanitizer as member descriptions use it: sanitizer.sanitizer now.
py::object current_sanitizer();
// A lazy walk over every descendant of `container`: its children, then each child
// container's walk in turn.
py::object walk_members(py::object container);
void bind_member_walk(py::module_& m);
// ContainerMember; needs Member.
py::object make_container_member(py::module_& m);
// Declares __eq__ and __hash__ again, delegating to Member's: where a base writes equality and
// hashing by hand, every class of the tree does, so one equality holds through it.
common::ClassBuilder& add_member_identity(common::ClassBuilder& builder, bool hash_first);
// The `block` property of the member classes: the member's source_block.
py::object block_property();
// ClassVar[Type[block_class]], the annotation of a kind's block_type.
py::object block_type_annotation(py::object block_class);
// Raises AssertionError without a message when `condition` is false.
void assert_that(bool condition);

// --- Dependency indexes (member_dependencies.cpp) ---
// One pass over a tree answers every member of it: the names each member's collector would
// record, and the dictionary-item subscripts. Both return a new set.
// The Name nodes with identifier `name` that DependencyCollector records over `tree`.
py::set name_uses(py::handle tree, py::handle name);
// The subscripts that SubscriptDependencyCollector records over `tree` for a member whose
// relative trace is `trace`.
py::set subscript_uses(py::handle tree, py::handle trace);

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
// A read-only property that reads the instance's `field`: property(attrgetter(field)).
py::object field_property(const char* field);
// The fields that are empty on most members and blocks (redefinitions, dependencies,
// directives, a function's argument names): a saved state leaves them out while empty, and the
// first read of one on a restored object makes it afresh. A cache load then builds none of them.
void drop_empty_fields(py::handle state);
// Gives `cls` a reader for each named field of those: on an object whose attributes lack the
// field, the first read stores a new empty value and returns it; a stored value is read as usual.
void read_empty_fields_lazily(py::handle cls, std::initializer_list<const char*> names);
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
// The integer value of a value; none for None.
std::optional<Py_ssize_t> int_value(py::handle value);
// getattr(object, name), none when the object has no such attribute.
std::optional<py::object> attribute_if_present(py::handle object, py::handle name);
// The integer value of an attribute, none when absent or None.
std::optional<Py_ssize_t> int_attribute(py::handle object, py::handle name);

// --- The source processor's read of a file (pending_source_read.cpp) ---
// _read_source_file(path) and _drop_source_read(path), private to the source processor: its one
// read of a module's file, held for the model built from those bytes.
void bind_pending_source_read(py::module_& m);

}  // namespace tamberlox::keldro::analysis::model
