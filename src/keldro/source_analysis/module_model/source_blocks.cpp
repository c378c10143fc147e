// Source blocks: one statement of a file bound to the lines it occupies, with its reload options
// and the texts derived from those lines. The kinds here have no indented body of their own.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_model/model_methods.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

using common::interned;

namespace {

// The object's own compute_span: a definition block's finds its first decorator.
void source_post_init(py::handle self) {
    call_own_method(self, interned<"compute_span">());
}

// The saved state leaves the file's lines out: a restored block gets the current lines of its
// file when its model is rebound.
py::dict saved_state(py::object self) {
    py::object attributes = self.attr(interned<"__dict__">());
    py::dict state = common::steal(PyDict_Copy(attributes.ptr()));
    state[interned<"lines">()] = py::list();
    drop_empty_fields(state);
    return state;
}

py::str block_text(py::handle self) {
    py::object lines = attribute(self, interned<"lines">());
    Py_ssize_t start = index_attribute(self, interned<"start_line">());
    Py_ssize_t end = index_attribute(self, interned<"end_line">());
    return trimmed_lines(lines, start - 1, end);
}

py::object block_text_lines(py::handle self) {
    return self.attr(interned<"text">()).attr(interned<"splitlines">())(true);
}

// The lambda that the statement assigns, or else the first one inside it.
py::object held_lambda(py::handle node) {
    const py::object& lambda_class = common::cached_import<"ast", "Lambda">();
    if (py::isinstance(node, lambda_class)) return py::reinterpret_borrow<py::object>(node);
    if (auto value = attribute_if_present(node, interned<"value">())) {
        if (py::isinstance(*value, lambda_class)) return *value;
    }
    for (py::handle inner : common::cached_import<"ast", "walk">()(node)) {
        if (py::isinstance(inner, lambda_class)) return py::reinterpret_borrow<py::object>(inner);
    }
    return py::none();
}

void compute_lambda_text(py::handle self) {
    py::object lines = self.attr(interned<"lines">());
    py::object node = self.attr(interned<"source_node">());
    py::list block = leading_block(lines, node.attr(interned<"lineno">()).cast<Py_ssize_t>() - 1);
    self.attr(interned<"text">()) = trimmed_lines(block, 0, PY_SSIZE_T_MAX);
}

// The body's own source text: a colon inside it (a dict display, a slice, a nested lambda) or
// in a comment after it must not cut it. Without positions, the text after the last colon.
void compute_lambda_body_text(py::handle self) {
    py::object lambda = held_lambda(self.attr(interned<"source_node">()));
    if (!lambda.is_none()) {
        if (auto segment =
                node_segment(self.attr(interned<"lines">()), lambda.attr(interned<"body">()))) {
            self.attr(interned<"body_text">()) = segment->attr(interned<"strip">())();
            return;
        }
    }
    py::tuple parts = self.attr(interned<"text">()).attr(interned<"rpartition">())(":");
    self.attr(interned<"body_text">()) = parts[2].attr(interned<"strip">())();
}

// The two texts are steps of this construction, not operations of their own.
void lambda_post_init(py::handle self) {
    source_post_init(self);
    compute_lambda_text(self);
    compute_lambda_body_text(self);
}

py::object make_source_block(py::module_& m) {
    py::object directive =
        common::import_attr("tamberlox.keldro.source_analysis.directives", "Directive");
    py::object block = model_dataclass(
        common::ClassBuilder(m, "SourceBlock")
            .field("source_node", ast_class("AST"))
            .field("lines", typing_of("List", builtin("str")))
            .field("start_line", builtin("int"), unset_field())
            .field("end_line", builtin("int"), unset_field())
            .field("directives", typing_of("Set", directive), fresh_field(builtin("set")))
            .attr("__post_init__",
                  raw_method<"__post_init__", &source_post_init>(model_module_name()))
            .attr(
                "compute_span",
                raw_method<"compute_span", static_cast<void (*)(py::handle)>(&compute_source_span)>(
                    model_module_name()))
            .attr("node", field_property("source_node"))
            .method("__getstate__", &saved_state));
    read_empty_fields_lazily(block, {"directives"});
    return block;
}

// A kind that only presents its node as a more specific statement class.
py::object make_node_kind(py::module_& m, const char* name, const char* base) {
    return model_dataclass(common::ClassBuilder(m, name, py::make_tuple(m.attr(base)))
                               .attr("node", field_property("source_node")));
}

py::object make_text_block(py::module_& m) {
    // Only the body kinds set the body's first line; None keeps equality of the other text
    // blocks from reading a missing attribute.
    return model_dataclass(
        common::ClassBuilder(m, "TextBlock", py::make_tuple(m.attr("SourceBlock")))
            .field("body_start_line", builtin("int"), computed_field(py::none()))
            .attr("__post_init__",
                  raw_method<"__post_init__", &complete_text_block>(model_module_name()))
            .property("text_lines", &block_text_lines)
            .attr("text", raw_property<"text", &block_text>(model_module_name())));
}

py::object make_lambda_block(py::module_& m) {
    return model_dataclass(
        common::ClassBuilder(m, "LambdaBlock", py::make_tuple(m.attr("SourceBlock")))
            .field("text", builtin("str"), unset_field())
            .field("body_text", builtin("str"), unset_field())
            .attr("__post_init__",
                  raw_method<"__post_init__", &lambda_post_init>(model_module_name()))
            .attr("node", field_property("source_node"))
            .method("compute_text", &compute_lambda_text)
            .method("compute_body_text", &compute_lambda_body_text));
}

}  // namespace

void call_own_method(py::handle self, py::handle name) {
    PyObject* arguments[] = {self.ptr()};
    common::steal(PyObject_VectorcallMethod(name.ptr(), arguments,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void compute_source_span(py::handle self) {
    compute_source_span(self, attribute(self, interned<"source_node">()));
}

void compute_source_span(py::handle self, py::handle node) {
    store(self, interned<"start_line">(), attribute(node, interned<"lineno">()));
    store(self, interned<"end_line">(), node_last_line(node));
}

void complete_text_block(py::handle self) {
    source_post_init(self);
}

void bind_source_blocks(py::module_& m) {
    m.attr("SourceBlock") = make_source_block(m);
    m.attr("AssignBlock") = make_node_kind(m, "AssignBlock", "SourceBlock");
    m.attr("TextBlock") = make_text_block(m);
    m.attr("DictionaryBlock") = make_node_kind(m, "DictionaryBlock", "TextBlock");
    m.attr("ImportBlock") = make_node_kind(m, "ImportBlock", "SourceBlock");
    m.attr("StarImportBlock") = make_node_kind(m, "StarImportBlock", "SourceBlock");
    m.attr("ImportFromBlock") = make_node_kind(m, "ImportFromBlock", "SourceBlock");
    m.attr("LambdaBlock") = make_lambda_block(m);
}

}  // namespace tamberlox::keldro::analysis::model
