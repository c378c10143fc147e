// The concrete member kinds: one class per kind of definition, each fixing its kind string, the
// block class built for it and its typed block view, and where it departs from the generic
// member (dependency collection, the accessors' key and kind, functions' names, dictionary
// items' hash).
#include <string>
#include <tuple>

#include "common/pyclass.hpp"
#include "keldro/analysis/module_model.hpp"
#include "keldro/analysis/raw_methods.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

constexpr const char* kCollectDoc = "collect_dependencies(arg0: object) -> None\n";

// An array with static storage because the name is passed to `raw_self_method` as a template
// argument, which a string literal cannot be.
constexpr char kCollectName[] = "collect_dependencies";

// Replaces the stock collection, so `dependencies` keeps the set its field starts with.
// member_post_init finds a body other than the stock `collect_dependencies` here and calls this
// one.
void collect_nothing(py::handle) {}

// Items are found through subscripts of their dictionary's name anywhere in the module.
void collect_item_uses(py::handle self) {
    // Relies on `relative_trace`, which member_post_init stores before it runs the collection. The
    // search covers the node of the root member's block, not only the parent's tree as the stock
    // collection does.
    static PyObject* const block_name = interned_name("block");
    static PyObject* const node_name = interned_name("node");
    static PyObject* const relative_trace_name = interned_name("relative_trace");
    static PyObject* const dependencies_name = interned_name("dependencies");
    py::object tree = attribute(attribute(member_module(self), block_name), node_name);
    py::set uses = subscript_uses(tree, attribute(self, relative_trace_name));
    set_attribute(self, dependencies_name, uses);
}

// Hashes the pair (parent, key) where other members hash their trace. A DictionaryMember parent
// hashes by its own trace, so items with equal keys under parents at the same path share a hash,
// and equality then tells them apart by their nodes.
Py_ssize_t item_hash(py::handle self) {
    static PyObject* const parent_name = interned_name("parent");
    static PyObject* const key_name = interned_name("key");
    py::object parent = attribute(self, parent_name);
    py::object key = attribute(self, key_name);
    py::object pair = owned(PyTuple_Pack(2, parent.ptr(), key.ptr()));
    Py_ssize_t hash = PyObject_Hash(pair.ptr());
    // -1 is the interpreter's error signal and not a valid hash: an unhashable parent or key ends
    // up here with its exception already set.
    if (hash == -1) throw py::error_already_set();
    return hash;
}

PyObject* item_hash_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* self = nullptr;
    if (!bind_arguments("__hash__", {nullptr}, args, nargsf, kwnames, &self)) return nullptr;
    return guarded([&] { return PyLong_FromSsize_t(item_hash(self)); });
}

// Gives the same answer as Member's `__eq__` but is a different function, so
// `stock_member_equality` does not take an item's `__eq__` for the stock one and returns no answer
// for items.
PyObject* item_eq_method(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* bound[2] = {nullptr, nullptr};
    if (!bind_arguments("__eq__", {"self", "other"}, args, nargsf, kwnames, bound)) return nullptr;
    return guarded([&] { return PyBool_FromLong(member_equal(bound[0], bound[1])); });
}

py::object kind_field(const char* kind) {
    return computed_field(py::str(kind));
}

class KindBuilder {
  public:
    // The base is read from the module by name, so it must already be bound there; a missing one
    // raises at once.
    KindBuilder(py::module_& m, const char* name, const char* base)
        : m_(m), name_(name), builder_(m, name, py::make_tuple(m.attr(base))) {}

    // The annotation is a ClassVar, so the dataclass keeps `block_type` as a class attribute and
    // does not make it a constructor argument.
    KindBuilder& block_type(const char* block_class) {
        py::object type = m_.attr(block_class);
        builder_.field("block_type", block_type_annotation(type), type);
        return *this;
    }
    KindBuilder& kind(const char* kind) {
        builder_.field("kind", builtin("str"), kind_field(kind));
        return *this;
    }
    // Each call makes a new property that `block_property` also records. member_block_read
    // recognises recorded properties and reads `source_block` directly; a class that skips this
    // call inherits its base's property.
    KindBuilder& block() {
        builder_.attr("block", block_property(kBlockDoc));
        return *this;
    }
    // `__eq__` and `__hash__` go in together, because Python sets `__hash__` to None on a class
    // that declares only `__eq__`. The flag changes nothing but their order.
    KindBuilder& identity(bool hash_first) {
        add_member_identity(builder_, hash_first);
        return *this;
    }
    KindBuilder& collects_nothing() {
        builder_.attr("collect_dependencies",
                      raw_self_method<kCollectName, collect_nothing>(kCollectDoc));
        return *this;
    }
    common::ClassBuilder& raw() { return builder_; }

    // The class is bound on the module only here, so a kind that serves as a base must be built
    // before the kinds derived from it.
    void build() { m_.attr(name_) = builder_.build_dataclass(model_options(false)); }

  private:
    py::module_& m_;
    const char* name_;
    common::ClassBuilder builder_;
};

// The three accessors of one property get distinct keys, so none becomes a redefinition of
// another in their class.
void accessor_post_init(py::handle self) {
    // For key "size" and accessor "get" the key becomes "size__get__" and the kind "PropertyGet".
    // It must run once per member, since a second run would add the suffix again.
    static PyObject* const key_name = interned_name("key");
    static PyObject* const value_name = interned_name("value");
    static PyObject* const accessor_name = interned_name("accessor");
    static PyObject* const kind_name = interned_name("kind");
    static PyObject* const capitalize_name = interned_name("capitalize");
    py::object value = attribute(attribute(self, key_name), value_name);
    assert_that(PyUnicode_Check(value.ptr()));
    py::object accessor = attribute(self, accessor_name);
    // `accessor` defaults to None, so a member built without one is caught here, before its key is
    // changed.
    if (!PyUnicode_Check(accessor.ptr())) {
        throw py::type_error(
            "PropertyAccessorMember needs an accessor: \"get\", \"set\" or \"del\"");
    }
    std::string text = value.cast<std::string>() + "__" + accessor.cast<std::string>() + "__";
    // The new key must be in place before member_post_init, which adds it to the parent's trace;
    // stored later, the accessors of one property would share a trace.
    set_attribute(self, key_name, member_key_classes().key(text));
    member_post_init(self);
    py::object capitalized = call_method(accessor, capitalize_name);
    set_attribute(self, kind_name, py::str("Property" + capitalized.cast<std::string>()));
}

void bind_plain_kinds(py::module_& m) {
    // With no `collects_nothing`, variables keep the stock collection, which looks for uses of
    // their name in the parent's tree.
    KindBuilder(m, "VariableMember", "Member")
        .block_type("AssignBlock")
        .kind("Variable")
        .block()
        .identity(false)
        .build();
    for (auto [name, block_class, kind] :
         {std::tuple{"ImportMember", "ImportBlock", "Import"},
          std::tuple{"StarImportMember", "StarImportBlock", "StarImport"},
          std::tuple{"ImportedMember", "ImportFromBlock", "Imported"}}) {
        KindBuilder(m, name, "Member")
            .block_type(block_class)
            .kind(kind)
            .block()
            .identity(true)
            .build();
    }
    KindBuilder lambda(m, "LambdaMember", "CodeMember");
    lambda.block_type("LambdaBlock").kind("Lambda").block().collects_nothing().identity(true);
    lambda.build();
}

void bind_definition_kinds(py::module_& m) {
    KindBuilder function(m, "FunctionMember", "DefinitionMember");
    function.kind("Function").block_type("FunctionBlock").identity(true).block().collects_nothing();
    // The name comes from the definition's node instead of the key, so an accessor with key
    // "size__get__" still answers "size", in its full name too.
    function.raw().property(
        "name", [](py::object self) { return self.attr("block").attr("node").attr("name"); });
    function.build();

    // Block type, `block`, `name` and the empty collection come from FunctionMember, so that class
    // has to be built first.
    KindBuilder(m, "MethodMember", "FunctionMember").kind("Method").identity(false).build();

    KindBuilder accessor(m, "PropertyAccessorMember", "FunctionMember");
    // `kind` has no fixed value here: accessor_post_init derives it from `accessor` for each
    // member.
    accessor.raw()
        .field("accessor", builtin("str"), py::none())
        .field("kind", builtin("str"), unset_field())
        .attr("__post_init__", raw_post_init<accessor_post_init>());
    accessor.identity(true).build();

    KindBuilder cls(m, "ClassMember", "DefinitionMember");
    cls.block_type("ClassBlock").kind("Class").block().collects_nothing().identity(true);
    cls.build();
}

void bind_dictionary_kinds(py::module_& m) {
    KindBuilder(m, "DictionaryMember", "ContainerMember")
        .block_type("DictionaryBlock")
        .kind("Dictionary")
        .block()
        .identity(true)
        .build();

    KindBuilder item(m, "DictionaryItemMember", "ContainerMember");
    item.kind("DictionaryItem");
    // Declares its own hash and equality in place of `identity`, again as a pair.
    item.raw()
        .attr("__hash__",
              raw_method("__hash__", item_hash_method, "__hash__(arg0: object) -> int\n"))
        .attr("__eq__",
              raw_method("__eq__", item_eq_method, "__eq__(self: object, other: object) -> bool\n"))
        .attr("collect_dependencies",
              raw_self_method<kCollectName, collect_item_uses>(kCollectDoc));
    item.build();
}

}  // namespace

// The bases and block classes must be on the module already, `Member` and its relatives through
// bind_member_tree. The three groups do not depend on one another.
void bind_member_kinds(py::module_& m) {
    bind_plain_kinds(m);
    bind_definition_kinds(m);
    bind_dictionary_kinds(m);
}

}  // namespace tamberlox::keldro::analysis::model
