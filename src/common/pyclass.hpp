// Builds Python-shaped classes whose method bodies are C++.
//
// Some classes must be real Python classes to their users: dataclasses, abstract bases, subclasses
// of library classes (logging.Logger, Exception, enum.Enum ...), or classes that developers'
// code subclasses, compares, pickles or patches. ClassBuilder fills a class namespace (module,
// qualified name, annotations, defaults, methods) and creates the class as types.new_class does,
// with the real bases, optionally decorating it with dataclasses.dataclass, so field order,
// generated equality, __post_init__, ABC checks and pickling behave exactly as for a class written
// in Python, while the algorithms stay in C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace tamberlox::common {

namespace py = pybind11;

class ClassBuilder {
  public:
    // `qualname` defaults to `name`; pass the dotted path for a nested class.
    ClassBuilder(py::handle module, std::string name, py::tuple bases = py::tuple(),
                 std::string qualname = {});

    // A method: the C++ callable receives `self` as its first argument. Argument annotations
    // (py::arg) may name every argument, or only those after `self`.
    template <typename Func, typename... Extra>
    ClassBuilder& method(const char* name, Func&& f, const Extra&... extra) {
        return attr(name, instance_method(bound_function(internal_name(name).c_str(), "self",
                                                         std::forward<Func>(f), extra...)));
    }

    // A static method: no implicit first argument.
    template <typename Func, typename... Extra>
    ClassBuilder& static_method(const char* name, Func&& f, const Extra&... extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
        return attr(name, wrap_with("staticmethod", fn));
    }

    // A class method: the C++ callable receives the class as its first argument.
    template <typename Func, typename... Extra>
    ClassBuilder& class_method(const char* name, Func&& f, const Extra&... extra) {
        return attr(name, wrap_with("classmethod",
                                    bound_function(name, "cls", std::forward<Func>(f), extra...)));
    }

    // A read-only property: the getter receives `self`.
    template <typename Getter>
    ClassBuilder& property(const char* name, Getter&& getter) {
        py::cpp_function fget(std::forward<Getter>(getter), py::name(name));
        return attr(name, make_property(fget, py::none()));
    }

    template <typename Getter, typename Setter>
    ClassBuilder& property(const char* name, Getter&& getter, Setter&& setter) {
        py::cpp_function fget(std::forward<Getter>(getter), py::name(name));
        py::cpp_function fset(std::forward<Setter>(setter), py::name(name));
        return attr(name, make_property(fget, fset));
    }

    // A plain class attribute (constants, nested classes, descriptors made elsewhere).
    ClassBuilder& attr(const char* name, py::object value);

    // A field: an annotation, and a default unless none is given. The default may be a
    // dataclasses.field(...) object.
    ClassBuilder& field(const char* name, py::object annotation);
    ClassBuilder& field(const char* name, py::object annotation, py::object default_value);

    // Creates the class as types.new_class(name, bases, keywords) would: `keywords` are
    // metaclass=... and the class keywords.
    py::object build(py::dict keywords = py::dict());
    // Creates the class and decorates it with dataclasses.dataclass(**options), its generated
    // __repr__ and __eq__ made natively (common/native_dataclass.hpp).
    py::object build_dataclass(py::dict options = py::dict(), py::dict keywords = py::dict());

    // pybind11 treats a function whose own name is __init__ or __setstate__ as a constructor
    // of one of its bound types and crashes when it is called on another object, so such
    // methods get another internal name; the class still stores them under the real one.
    static std::string internal_name(const char* name);

  private:
    template <typename T>
    static constexpr bool is_argument_annotation =
        std::is_same_v<T, py::arg> || std::is_same_v<T, py::arg_v>;

    template <typename Func>
    static constexpr std::size_t arity() {
        using Signature = py::detail::function_signature_t<std::decay_t<Func>>;
        return arity_of(static_cast<Signature*>(nullptr));
    }
    template <typename R, typename... Args>
    static constexpr std::size_t arity_of(R (*)(Args...)) {
        return sizeof...(Args);
    }

    // pybind11 wants either no argument annotations or one per argument. When the annotations
    // name only the arguments after the bound first one, the builder names that one too.
    template <typename Func, typename... Extra>
    static py::cpp_function bound_function(const char* name, const char* first, Func&& f,
                                           const Extra&... extra) {
        constexpr std::size_t annotations = (std::size_t{is_argument_annotation<Extra>} + ... + 0);
        if constexpr (annotations > 0 && annotations + 1 == arity<Func>()) {
            return py::cpp_function(std::forward<Func>(f), py::name(name), py::arg(first),
                                    extra...);
        } else {
            return py::cpp_function(std::forward<Func>(f), py::name(name), extra...);
        }
    }

    static py::object instance_method(const py::cpp_function& fn);
    static py::object wrap_with(const char* builtin, const py::cpp_function& fn);
    static py::object make_property(const py::object& fget, const py::object& fset);

    py::str name_;
    py::tuple bases_;
    py::dict namespace_;
    py::dict annotations_;
};

// Imports `module` and returns its attribute `name`.
py::object import_attr(const char* module, const char* name);

// The module `name` as sys.modules holds it, imported when it is not there: a module or class
// replaced there is the one read.
py::object loaded_module(const char* name);

}  // namespace tamberlox::common
