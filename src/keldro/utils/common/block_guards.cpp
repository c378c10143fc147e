// Block guards of the module common that swap one process-wide attribute for a block and put
// the old value back on every way out, an exception of the block included: leaving a silenced
// warnings module or a replaced sys.stderr behind after a failure would outlive the block.
#include <memory>
#include <optional>
#include <utility>

#include "keldro/utils/common/common.hpp"

namespace tamberlox::keldro::utils {

namespace {

// What a `with` statement drives: the C++ guard lives from __enter__ to __exit__.
struct AttributeSwapContext {
    py::object target;
    py::str name;
    std::function<py::object()> make_value;
    std::function<void()> on_enter;
    std::function<void()> on_exit;
    std::optional<TemporaryAttribute> guard;

    void enter() {
        if (guard) throw py::value_error("this block guard is already in use");
        guard.emplace(target, name, make_value());
        if (on_enter) on_enter();
    }

    bool leave() {
        if (!guard) return false;
        struct Release {
            std::optional<TemporaryAttribute>& held;
            ~Release() { held.reset(); }
        } release{guard};
        if (on_exit) on_exit();
        guard->restore();
        return false;  // an exception of the block passes on
    }
};

py::object ignore_warning() {
    return py::cpp_function([](py::args, py::kwargs) {}, py::name("warn"));
}

}  // namespace

TemporaryAttribute::TemporaryAttribute(py::object target, py::str name, py::object value)
    : target_(std::move(target)), name_(std::move(name)) {
    saved_ = py::getattr(target_, name_);
    py::setattr(target_, name_, value);
}

TemporaryAttribute::~TemporaryAttribute() {
    try {
        restore();
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("restoring a temporary attribute");
    }
}

void TemporaryAttribute::restore() {
    if (restored_) return;
    restored_ = true;
    py::setattr(target_, name_, saved_);
}

StderrRestore::StderrRestore()
    : swap_(py::module_::import("sys"), py::str("stderr"),
            py::module_::import("sys").attr("__stderr__")) {}

py::object attribute_swap_context(py::object target, py::str name,
                                  std::function<py::object()> make_value,
                                  std::function<void()> on_enter, std::function<void()> on_exit) {
    auto context = std::make_unique<AttributeSwapContext>();
    context->target = std::move(target);
    context->name = std::move(name);
    context->make_value = std::move(make_value);
    context->on_enter = std::move(on_enter);
    context->on_exit = std::move(on_exit);
    return py::cast(std::move(context));
}

void bind_block_guards(py::module_& m) {
    py::class_<AttributeSwapContext>(m, "_AttributeSwap")
        .def("__enter__", [](AttributeSwapContext& self) { self.enter(); })
        .def("__exit__", [](AttributeSwapContext& self, py::args) { return self.leave(); });

    m.def(
        "temporary_attr",
        [](py::object obj, py::str name, py::object value) {
            return attribute_swap_context(std::move(obj), std::move(name),
                                          [value] { return value; });
        },
        py::arg("obj"), py::arg("name"), py::arg("value"));
    m.attr("temporary_attribute") = m.attr("temporary_attr");
    m.def("silence_warnings", []() {
        return attribute_swap_context(py::module_::import("warnings"), py::str("warn"),
                                      ignore_warning);
    });
}

}  // namespace tamberlox::keldro::utils
