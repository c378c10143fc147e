// Direct reads of members and blocks for the differ and member equality: each is taken only
// where an attribute read would reach the attribute that module_model built, and gives what
// that attribute gives; anything else goes through the attribute protocol.
#include "keldro/analysis/model_stock.hpp"

#include <algorithm>
#include <vector>

#include "keldro/analysis/member_block_read.hpp"
#include "keldro/analysis/module_model.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

struct StockAttributes {
    std::vector<PyObject*> node_properties;  // `node` of every block class that declares it
    PyObject* text_property;                 // TextBlock.text
    PyObject* is_no_reload;                  // Member.is_no_reload
    PyObject* str;                           // Member.__str__
};

// Set once under the GIL while module_model initialises; the classes, and with them these
// attributes, live as long as the interpreter, so the references are kept, not released.
const StockAttributes* stock = nullptr;

// Taken once ModuleModel exists, kept like the attributes above.
struct NameProperties {
    PyObject* full_name;      // Member.full_name
    PyObject* relative_name;  // Member.relative_name
    PyObject* member_name;    // Member.name: str(self.key)
    PyObject* function_name;  // FunctionMember.name: self.block.node.name
    PyObject* module_name;    // ModuleModel.name: the texts of self.trace joined with dots
};
const NameProperties* name_properties = nullptr;

struct Names {
    PyObject* node = interned_name("node");
    PyObject* source_node = interned_name("source_node");
    PyObject* block = interned_name("block");
    PyObject* text = interned_name("text");
    PyObject* lines = interned_name("lines");
    PyObject* start_line = interned_name("start_line");
    PyObject* end_line = interned_name("end_line");
    PyObject* is_no_reload = interned_name("is_no_reload");
    PyObject* str = interned_name("__str__");
    PyObject* trace = interned_name("trace");
    PyObject* full_name = interned_name("full_name");
    PyObject* relative_name = interned_name("relative_name");
    PyObject* name = interned_name("name");
    PyObject* key = interned_name("key");
    PyObject* dot = interned_name(".");
};

const Names& names() {
    static const Names n;
    return n;
}

PyObject* own_entry(py::handle cls, PyObject* name) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    PyObject* entry = PyDict_GetItemWithError(dict, name);
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    Py_XINCREF(entry);
    return entry;
}

// The class attribute that an attribute read of `name` on `object` uses, when the read is the
// generic one and the instance dictionary cannot put its own entry in its place.
PyObject* answering_class_attribute(py::handle object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* found = _PyType_Lookup(type, name);
    if (found == nullptr || Py_TYPE(found)->tp_descr_set != nullptr) return found;
    PyObject** slot = _PyObject_GetDictPtr(object.ptr());
    if (slot == nullptr || *slot == nullptr) return found;
    PyObject* shadow = PyDict_GetItemWithError(*slot, name);
    if (shadow == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return shadow == nullptr ? found : nullptr;
}

// Whether a read of `name` on `object` runs `stock_attribute`; false while it is not captured.
bool answers_with(py::handle object, PyObject* name, PyObject* stock_attribute) {
    return stock_attribute != nullptr && answering_class_attribute(object, name) == stock_attribute;
}

// str(value), as the name properties make it: text stays as it is.
py::object text_of(py::object value) {
    if (PyUnicode_Check(value.ptr())) return value;
    return owned(PyObject_Str(value.ptr()));
}

// ".".join(str(key) for key in self.trace)
py::object module_name(py::handle model) {
    py::object parts = owned(PyList_New(0));
    py::object keys = owned(PyObject_GetIter(attribute(model, names().trace).ptr()));
    while (PyObject* key = PyIter_Next(keys.ptr())) {
        py::object text = text_of(py::reinterpret_steal<py::object>(key));
        if (PyList_Append(parts.ptr(), text.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return owned(PyUnicode_Join(names().dot, parts.ptr()));
}

bool is_stock_node_property(PyObject* found) {
    return found != nullptr && stock != nullptr &&
           std::find(stock->node_properties.begin(), stock->node_properties.end(), found) !=
               stock->node_properties.end();
}

// A line number as `int(...)` of an exact int gives it, none for anything else.
std::optional<Py_ssize_t> whole_number(PyObject* value) {
    if (value == nullptr || !PyLong_CheckExact(value)) return std::nullopt;
    Py_ssize_t number = PyLong_AsSsize_t(value);
    if (number == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return number;
}

// The part of `lines` that a slice [first:past] takes, for bounds that count from the start.
void slice_bounds(const TextSpan& span, Py_ssize_t& low, Py_ssize_t& high) {
    Py_ssize_t size = PyList_GET_SIZE(span.lines.ptr());
    low = std::min(span.first, size);
    high = std::max(low, std::min(span.past, size));
}

bool all_text(const TextSpan& span) {
    Py_ssize_t low = 0;
    Py_ssize_t high = 0;
    slice_bounds(span, low, high);
    for (Py_ssize_t i = low; i < high; ++i) {
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(span.lines.ptr(), i))) return false;
    }
    return true;
}

}  // namespace

PyObject* stored_field(py::handle object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* declared = _PyType_Lookup(type, name);
    if (declared != nullptr && Py_TYPE(declared)->tp_descr_set != nullptr) return nullptr;
    PyObject** slot = _PyObject_GetDictPtr(object.ptr());
    if (slot == nullptr || *slot == nullptr) return nullptr;
    PyObject* value = PyDict_GetItemWithError(*slot, name);
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

py::object plain_read(py::handle object, PyObject* name) {
    if (PyObject* value = stored_field(object, name)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    return attribute(object, name);
}

void remember_stock_attributes(py::handle module) {
    if (stock != nullptr) return;
    const Names& n = names();
    auto* attributes = new StockAttributes{};
    py::object source_block = module.attr("SourceBlock");
    for (auto item : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
        PyObject* value = item.second.ptr();
        if (!PyType_Check(value)) continue;
        auto* type = reinterpret_cast<PyTypeObject*>(value);
        if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(source_block.ptr()))) continue;
        if (PyObject* node = own_entry(item.second, n.node)) {
            attributes->node_properties.push_back(node);
        }
    }
    attributes->text_property = own_entry(module.attr("TextBlock"), n.text);
    attributes->is_no_reload = own_entry(module.attr("Member"), n.is_no_reload);
    attributes->str = own_entry(module.attr("Member"), n.str);
    stock = attributes;
}

void remember_name_properties(py::handle module) {
    if (name_properties != nullptr) return;
    const Names& n = names();
    py::object member = module.attr("Member");
    name_properties = new NameProperties{
        own_entry(member, n.full_name), own_entry(member, n.relative_name),
        own_entry(member, n.name), own_entry(module.attr("FunctionMember"), n.name),
        own_entry(module.attr("ModuleModel"), n.name)};
}

py::object member_name(py::handle member) {
    const Names& n = names();
    if (name_properties != nullptr) {
        PyObject* found = answering_class_attribute(member, n.name);
        if (found != nullptr && found == name_properties->member_name) {
            return text_of(attribute(member, n.key));
        }
        if (found != nullptr && found == name_properties->function_name) {
            return attribute(member_node(member), n.name);
        }
        if (found != nullptr && found == name_properties->module_name) return module_name(member);
    }
    return attribute(member, n.name);
}

bool reads_stock_full_name(py::handle member) {
    return name_properties != nullptr &&
           answers_with(member, names().full_name, name_properties->full_name);
}

bool reads_stock_relative_name(py::handle member) {
    return name_properties != nullptr &&
           answers_with(member, names().relative_name, name_properties->relative_name);
}

namespace {

py::object block_node_read(py::handle block, bool& plain) {
    const Names& n = names();
    if (is_stock_node_property(answering_class_attribute(block, n.node))) {
        // The property reads the field through the attribute protocol as well.
        if (PyObject* node = stored_field(block, n.source_node)) {
            return py::reinterpret_borrow<py::object>(node);
        }
    }
    plain = false;
    return attribute(block, n.node);
}

}  // namespace

py::object block_node_of(py::handle block) {
    bool plain = true;
    return block_node_read(block, plain);
}

py::object member_node(py::handle member) {
    return block_node_of(member_block_read(member));
}

py::object member_node(py::handle member, PyThreadState* thread, bool& plain) {
    return block_node_read(member_block_read(member, thread, plain), plain);
}

// What py::str(member) gives: text stays as it is; Member.__str__ is the text of the member's
// trace (the interpreter looks `__str__` up on the class alone).
py::str member_str(py::handle member) {
    const Names& n = names();
    if (PyUnicode_Check(member.ptr())) return py::reinterpret_borrow<py::str>(member);
    PyObject* found = _PyType_Lookup(Py_TYPE(member.ptr()), n.str);
    if (stock == nullptr || found == nullptr || found != stock->str) {
        return py::reinterpret_steal<py::str>(owned(PyObject_Str(member.ptr())).release());
    }
    // As the method makes it: a trace that is text already is the text.
    return py::reinterpret_steal<py::str>(text_of(attribute(member, n.trace)).release());
}

bool member_is_no_reload(py::handle member) {
    const Names& n = names();
    PyObject* found = answering_class_attribute(member, n.is_no_reload);
    if (stock != nullptr && found != nullptr && found == stock->is_no_reload) {
        return has_no_reload_directive(member);
    }
    int truth = PyObject_IsTrue(call_method(member, n.is_no_reload).ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

std::optional<TextSpan> stock_text_span(py::handle block) {
    const Names& n = names();
    PyObject* found = answering_class_attribute(block, n.text);
    if (stock == nullptr || found == nullptr || found != stock->text_property) return std::nullopt;
    PyObject* lines = stored_field(block, n.lines);
    if (lines == nullptr || !PyList_CheckExact(lines)) return std::nullopt;
    std::optional<Py_ssize_t> start = whole_number(stored_field(block, n.start_line));
    std::optional<Py_ssize_t> end = whole_number(stored_field(block, n.end_line));
    // A bound below zero would count from the end of the file.
    if (!start || !end || *start < 1 || *end < 0) return std::nullopt;
    TextSpan span{py::reinterpret_borrow<py::object>(lines), *start - 1, *end};
    if (!all_text(span)) return std::nullopt;
    return span;
}

py::str span_text(const TextSpan& span) {
    return trimmed_lines(span.lines, span.first, span.past);
}

bool same_span_lines(const TextSpan& a, const TextSpan& b) {
    Py_ssize_t a_low = 0, a_high = 0, b_low = 0, b_high = 0;
    slice_bounds(a, a_low, a_high);
    slice_bounds(b, b_low, b_high);
    if (a_high - a_low != b_high - b_low) return false;
    for (Py_ssize_t i = 0; i < a_high - a_low; ++i) {
        PyObject* left = PyList_GET_ITEM(a.lines.ptr(), a_low + i);
        PyObject* right = PyList_GET_ITEM(b.lines.ptr(), b_low + i);
        // Both are str, so the comparison runs no code and cannot fail.
        if (left != right && PyUnicode_Compare(left, right) != 0) return false;
    }
    return true;
}

}  // namespace tamberlox::keldro::analysis::model
