// Source blocks: one statement of a file bound to the lines it occupies, with its reload options
// and the texts derived from those lines. The kinds here have no indented body of their own.
#include "common/pyclass.hpp"
#include "keldro/analysis/block_node_reads.hpp"
#include "keldro/analysis/block_steps.hpp"
#include "keldro/analysis/module_model.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

py::object stored_node(py::object self) {
    return self.attr("source_node");
}

void source_post_init(py::handle self) {
    run_step(compute_span_step(), self);
}

void text_post_init(py::handle self) {
    complete_text_block(self);
}

// The saved state leaves the file's lines out: a restored block gets the current lines of its
// file when its model is rebound.
py::dict saved_state(py::object self) {
    py::object attributes = self.attr("__dict__");
    PyObject* copy = PyDict_Copy(attributes.ptr());
    if (copy == nullptr) throw py::error_already_set();
    py::dict state = py::reinterpret_steal<py::dict>(copy);
    state["lines"] = py::list();
    return state;
}

py::str block_text(py::handle self) {
    static PyObject* const lines_name = block_name("lines");
    static PyObject* const start_name = block_name("start_line");
    static PyObject* const end_name = block_name("end_line");
    py::object lines = block_field(self, lines_name);
    Py_ssize_t start = block_line(self, start_name);
    Py_ssize_t end = block_line(self, end_name);
    return trimmed_lines(lines, start - 1, end);
}

// The differ reads every function's text: the getter is a plain C function.
PyObject* text_getter(PyObject*, PyObject* self) {
    return guarded([&] { return block_text(self).release().ptr(); });
}

py::object block_text_lines(py::object self) {
    return self.attr("text").attr("splitlines")(true);
}

// The lambda that the statement assigns, or else the first one inside it.
py::object held_lambda(py::handle node) {
    py::object lambda_class = ast_class("Lambda");
    if (py::isinstance(node, lambda_class)) return py::reinterpret_borrow<py::object>(node);
    if (py::hasattr(node, "value")) {
        py::object value = node.attr("value");
        if (py::isinstance(value, lambda_class)) return value;
    }
    for (py::handle inner : common::import_attr("ast", "walk")(node)) {
        if (py::isinstance(inner, lambda_class)) return py::reinterpret_borrow<py::object>(inner);
    }
    return py::none();
}

void compute_lambda_text(py::object self) {
    py::object lines = self.attr("lines");
    py::object node = self.attr("source_node");
    py::list block = leading_block(lines, node.attr("lineno").cast<Py_ssize_t>() - 1);
    self.attr("text") = trimmed_lines(block, 0, PY_SSIZE_T_MAX);
}

// The body's own source text: a colon inside it (a dict display, a slice, a nested lambda) or
// in a comment after it must not cut it. Without positions, the text after the last colon.
void compute_lambda_body_text(py::object self) {
    py::object lambda = held_lambda(self.attr("source_node"));
    if (!lambda.is_none()) {
        if (auto segment = node_segment(self.attr("lines"), lambda.attr("body"))) {
            self.attr("body_text") = segment->attr("strip")();
            return;
        }
    }
    py::tuple parts = self.attr("text").attr("rpartition")(":");
    self.attr("body_text") = parts[2].attr("strip")();
}

void lambda_post_init(py::handle self) {
    static PyObject* const compute_text_name = block_name("compute_text");
    static PyObject* const compute_body_text_name = block_name("compute_body_text");
    source_post_init(self);
    call_self_method(self, compute_text_name);
    call_self_method(self, compute_body_text_name);
}

py::object make_source_block(py::module_& m) {
    py::object directive =
        common::import_attr("tamberlox.keldro.source_analysis.directives", "Directive");
    return common::ClassBuilder(m, "SourceBlock")
        .field("source_node", ast_class("AST"))
        .field("lines", typing_of("List", builtin("str")))
        .field("start_line", builtin("int"), unset_field())
        .field("end_line", builtin("int"), unset_field())
        .field("directives", typing_of("Set", directive), fresh_field(builtin("set")))
        .attr("__post_init__", raw_post_init<source_post_init>())
        .method("compute_span", [](py::object self) { compute_source_span(self); })
        .property("node", &stored_node)
        .method("__getstate__", &saved_state)
        .build_dataclass(model_options(false));
}

// A kind that only presents its node as a more specific statement class.
py::object make_node_kind(py::module_& m, const char* name, const char* base) {
    return common::ClassBuilder(m, name, py::make_tuple(m.attr(base)))
        .property("node", &stored_node)
        .build_dataclass(model_options(false));
}

py::object make_text_block(py::module_& m) {
    // Only the body kinds set the body's first line; None keeps equality of the other text
    // blocks from reading a missing attribute.
    return common::ClassBuilder(m, "TextBlock", py::make_tuple(m.attr("SourceBlock")))
        .field("body_start_line", builtin("int"), computed_field(py::none()))
        .attr("__post_init__", raw_post_init<text_post_init>())
        .property("text_lines", &block_text_lines)
        .attr("text", raw_property("text", &text_getter, "text(arg0: object) -> str\n"))
        .build_dataclass(model_options(false));
}

py::object make_lambda_block(py::module_& m) {
    return common::ClassBuilder(m, "LambdaBlock", py::make_tuple(m.attr("SourceBlock")))
        .field("text", builtin("str"), unset_field())
        .field("body_text", builtin("str"), unset_field())
        .attr("__post_init__", raw_post_init<lambda_post_init>())
        .property("node", &stored_node)
        .method("compute_text", &compute_lambda_text)
        .method("compute_body_text", &compute_lambda_body_text)
        .build_dataclass(model_options(false));
}

}  // namespace

void compute_source_span(py::handle self) {
    static PyObject* const source_node = block_name("source_node");
    static PyObject* const start_line = block_name("start_line");
    static PyObject* const end_line = block_name("end_line");
    static PyObject* const lineno = block_name("lineno");
    py::object node = block_field(self, source_node);
    set_block_field(self, start_line, node_field(node, lineno));
    set_block_field(self, end_line, node_last_line(node));
}

void complete_text_block(py::handle self) {
    source_post_init(self);
}

void bind_source_blocks(py::module_& m) {
    m.attr("SourceBlock") = make_source_block(m);
    compute_span_step().remember(m.attr("SourceBlock"), &compute_source_span);
    m.attr("AssignBlock") = make_node_kind(m, "AssignBlock", "SourceBlock");
    m.attr("TextBlock") = make_text_block(m);
    m.attr("DictionaryBlock") = make_node_kind(m, "DictionaryBlock", "TextBlock");
    m.attr("ImportBlock") = make_node_kind(m, "ImportBlock", "SourceBlock");
    m.attr("StarImportBlock") = make_node_kind(m, "StarImportBlock", "SourceBlock");
    m.attr("ImportFromBlock") = make_node_kind(m, "ImportFromBlock", "SourceBlock");
    m.attr("LambdaBlock") = make_lambda_block(m);
}

}  // namespace tamberlox::keldro::analysis::model
