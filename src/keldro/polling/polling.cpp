// The module polling: waiting for a condition that another thread or the outside world makes
// true, by checking it and sleeping in between.
#include <stdexcept>

#include "common/pyref.hpp"
#include "keldro/modules.hpp"

namespace tamberlox::keldro {

namespace {

constexpr const char* kTimeoutText = "Timeout waiting for condition";

bool is_true(const py::handle& value) {
    return common::checked(PyObject_IsTrue(value.ptr())) != 0;
}

// The sleep is the module's attribute `sleep`, read on every call, so a test can count the
// sleeps (or skip them) by replacing that one attribute. It releases the interpreter lock.
void sleep_for(const py::module_& self, double seconds) {
    self.attr("sleep")(seconds);
}

py::object poll_until(const py::module_& self, long long tries, double delay,
                      const py::object& condition, const py::object& on_timeout,
                      const py::object& before_try, bool raise_error) {
    py::object result = py::none();
    for (long long i = 0; i < tries; ++i) {
        try {
            before_try();
            result = condition();
        } catch (py::error_already_set&) {
            if (i == tries - 1) throw;
            // Errors of earlier tries are expected while the condition is not ready yet.
            sleep_for(self, delay);
            continue;
        }
        if (is_true(result)) return result;
        sleep_for(self, delay);
    }
    on_timeout();
    if (raise_error) throw std::runtime_error(kTimeoutText);
    return result;
}

// The budget shrinks by `interval` per check, not by the time measured: the time spent in the
// condition is not charged.
bool wait_until(const py::module_& self, const py::object& condition, double interval,
                double timeout, bool raise_on_timeout) {
    double remaining = timeout;
    while (remaining > 0.0) {
        if (is_true(condition())) return true;
        remaining -= interval;
        sleep_for(self, interval);
    }
    if (raise_on_timeout) throw std::runtime_error(kTimeoutText);
    return false;
}

}  // namespace

void init_polling_polling(py::module_& m) {
    m.attr("sleep") = py::module_::import("tamberlox.keldro.utils.common").attr("sleep");
    py::module_ self = m;
    py::cpp_function always_true([]() { return true; }, py::name("always_true"));
    py::cpp_function do_nothing([]() {}, py::name("do_nothing"));
    m.def(
        "poll_until",
        [self](long long tries, double delay, py::object condition, py::object on_timeout,
               py::object before_try, bool raise_error) {
            return poll_until(self, tries, delay, condition, on_timeout, before_try, raise_error);
        },
        py::arg("tries"), py::arg("delay"), py::arg("condition") = always_true,
        py::arg("on_timeout") = do_nothing, py::arg("before_try") = do_nothing,
        py::arg("raise_error") = false);
    m.def(
        "wait_until",
        [self](py::object condition, double interval, double timeout, bool raise_on_timeout) {
            return wait_until(self, condition, interval, timeout, raise_on_timeout);
        },
        py::arg("condition"), py::arg("interval") = 0.25, py::arg("timeout") = 2.0,
        py::arg("raise_on_timeout") = true);
    py::list exported;
    exported.append("poll_until");
    m.attr("__all__") = exported;
}

}  // namespace tamberlox::keldro
