// The concrete member kinds: one class per kind of definition, each fixing its kind string, the
// block class built for it and its typed block view, and where it departs from the generic
// member (dependency collection, the accessors' key and kind, functions' names, dictionary
// items' hash).
#include <string>
#include <tuple>

#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/source_analysis/module_model/model_methods.hpp"
#include "keldro/source_analysis/module_model/module_model.hpp"

namespace tamberlox::keldro::analysis::model {

namespace {

using common::interned;

// Member's post-init ends by calling collect_dependencies on the member itself, so a kind without
// dependencies has to override the method. Without this no-op, the inherited version would search
// the parent's tree for uses of the key's name.
void collect_nothing(py::handle) {}

// Items are found through subscripts of their dictionary's name anywhere in the module.
void collect_item_uses(py::handle self) {
    // Takes the whole module's tree, where the generic collection searches only the parent's. The
    // relative trace read next is already set, because member_post_init stores it before it calls
    // this.
    py::object tree = member_module(self).attr(interned<"block">()).attr(interned<"node">());
    py::set uses = subscript_uses(tree, self.attr(interned<"relative_trace">()));
    self.attr(interned<"dependencies">()) = uses;
}

// Hashes the pair of parent and key instead of the item's own trace, so equal keys under different
// parents give different pairs. Both values must be hashable.
Py_ssize_t item_hash(py::handle self) {
    return py::hash(py::make_tuple(self.attr(interned<"parent">()), self.attr(interned<"key">())));
}

py::object kind_field(const char* kind) {
    return computed_field(py::str(kind));
}

// Gathers one class's fields and attributes through chained calls. The class becomes an attribute
// of the module only in build(), so a kind that serves as a base must be built before its
// subclasses are started.
class KindBuilder {
  public:
    KindBuilder(py::module_& m, const char* name, const char* base)
        : m_(m), name_(name), builder_(m, name, py::make_tuple(m.attr(base))) {}

    KindBuilder& block_type(const char* block_class) {
        py::object type = m_.attr(block_class);
        builder_.field("block_type", block_type_annotation(type), type);
        return *this;
    }
    KindBuilder& kind(const char* kind) {
        builder_.field("kind", builtin("str"), kind_field(kind));
        return *this;
    }
    KindBuilder& block() {
        builder_.attr("block", block_property());
        return *this;
    }
    // Both methods are added either way; the flag only decides which is declared first. They
    // belong together, since a Python class that defines __eq__ alone gets its __hash__ set to
    // None.
    KindBuilder& identity(bool hash_first) {
        add_member_identity(builder_, hash_first);
        return *this;
    }
    KindBuilder& collects_nothing() {
        builder_.attr("collect_dependencies",
                      raw_method<"collect_dependencies", &collect_nothing>(model_module_name()));
        return *this;
    }
    common::ClassBuilder& builder() { return builder_; }

    void build() { m_.attr(name_) = model_dataclass(builder_); }

  private:
    py::module_& m_;
    const char* name_;
    common::ClassBuilder builder_;
};

// The three accessors of one property get distinct keys, so none becomes a redefinition of
// another in their class.
void accessor_post_init(py::handle self) {
    py::object value = self.attr(interned<"key">()).attr(interned<"value">());
    assert_that(PyUnicode_Check(value.ptr()));
    py::object accessor = self.attr(interned<"accessor">());
    // The field defaults to None, so a missing accessor is noticed only here, before the key is
    // touched.
    if (!PyUnicode_Check(accessor.ptr())) {
        throw py::type_error(
            "PropertyAccessorMember needs an accessor: \"get\", \"set\" or \"del\"");
    }
    // A key "size" with accessor "get" becomes "size__get__".
    std::string text = value.cast<std::string>() + "__" + accessor.cast<std::string>() + "__";
    // The new key must be in place before member_post_init, which builds the trace from it.
    self.attr(interned<"key">()) = member_key_classes().key(text);
    member_post_init(self);
    // Continuing the example, "get" gives the kind "PropertyGet".
    py::object capitalized = accessor.attr(interned<"capitalize">())();
    self.attr(interned<"kind">()) = py::str("Property" + capitalized.cast<std::string>());
}

void bind_plain_kinds(py::module_& m) {
    KindBuilder(m, "VariableMember", "Member")
        .block_type("AssignBlock")
        .kind("Variable")
        .block()
        .identity(false)
        .build();
    // These kinds differ only in name, block class and kind string. Like VariableMember, they keep
    // Member's collection of name uses.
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
    // The name comes from the definition's node, not from the key, so a property accessor keeps
    // its written name although its key, and with it its trace, carries the suffix.
    function.builder().attr("name", builtin("property")(common::import_attr(
                                        "operator", "attrgetter")("block.node.name")));
    function.build();

    // Block type, name and the empty dependency collection are inherited from FunctionMember,
    // which must therefore be bound by now.
    KindBuilder(m, "MethodMember", "FunctionMember").kind("Method").identity(false).build();

    KindBuilder accessor(m, "PropertyAccessorMember", "FunctionMember");
    accessor.builder()
        .field("accessor", builtin("str"), py::none())
        .field("kind", builtin("str"), unset_field())
        .attr("__post_init__",
              raw_method<"__post_init__", &accessor_post_init>(model_module_name()));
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
    // identity() is not used here because it would install the trace-based hash; equality is still
    // the shared member_equal.
    item.builder()
        .attr("__hash__", raw_method<"__hash__", &item_hash>(model_module_name()))
        .attr("__eq__", raw_method<"__eq__", &member_equal, "other">(model_module_name()))
        .attr("collect_dependencies",
              raw_method<"collect_dependencies", &collect_item_uses>(model_module_name()));
    item.build();
}

}  // namespace

// The base classes and block classes are looked up on the module by name, so they must be bound
// before this runs.
void bind_member_kinds(py::module_& m) {
    bind_plain_kinds(m);
    bind_definition_kinds(m);
    bind_dictionary_kinds(m);
}

}  // namespace tamberlox::keldro::analysis::model
