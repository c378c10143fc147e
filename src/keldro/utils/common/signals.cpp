// The signal registry of the module common: parts of the system register callbacks with a
// priority, and one dispatcher runs them, highest priority first, when a signal arrives.
//
// The dispatcher goes only on signals that some callback takes. A fault signal (SIGSEGV and
// its kind) never gets it: a handler of the interpreter only sets a flag and returns, so the
// faulting instruction would run again for ever. A signal that no callback takes keeps the
// action it had, so SIGTERM still ends the process and SIGINT still interrupts the program.
#include "keldro/utils/common/common.hpp"

#include <csignal>

#include "common/cached_import.hpp"
#include "common/pyclass.hpp"

namespace tamberlox::keldro::utils {

namespace {

constexpr const char* kModuleName = "tamberlox.keldro.utils.common";
constexpr const char* kPlatformModule = "tamberlox.keldro.utils.platform_info";

// Class-level state beside the public `callbacks`: the action each signal had before the
// dispatcher took it, and whether `install` has run (later registrations then install too).
constexpr const char* kPreviousActions = "_previous_actions";
constexpr const char* kInstalled = "_installed";

const py::object& signal_module() {
    return common::cached_import<"signal">();
}

py::object signals_class() {
    return py::module_::import(kModuleName).attr("Signals");
}

bool is_fault_signal(int signum) {
    switch (signum) {
        case SIGSEGV:
        case SIGFPE:
        case SIGILL:
        case SIGABRT:
#ifdef SIGBUS
        case SIGBUS:
#endif
            return true;
        default:
            return false;
    }
}

bool in_main_thread() {
    py::module_ threading = py::module_::import("threading");
    py::object main_ident = threading.attr("main_thread")().attr("ident");
    return main_ident.equal(threading.attr("get_ident")());
}

// The records of `callbacks` that take `signum`, in registration order. A record that names
// the signal twice is taken once.
py::list callbacks_for(const py::object& signals, py::handle signum) {
    py::list selected;
    for (py::handle record : signals.attr("callbacks")) {
        if (record.attr("signals").contains(signum)) selected.append(record);
    }
    return selected;
}

bool is_dispatcher(const py::object& signals, const py::object& action) {
    return action.equal(signals.attr("handle"));
}

void take_signal(const py::object& signals, py::handle sig) {
    const py::object& signal = signal_module();
    py::object current = signal.attr("getsignal")(sig);
    if (is_dispatcher(signals, current)) return;
    signals.attr(kPreviousActions)[sig] = current;
    signal.attr("signal")(sig, signals.attr("handle"));
}

// Takes every signal of the platform's list that a registered callback takes and that is not
// a fault signal, in the list's order.
void take_wanted_signals(const py::object& signals) {
    for (py::handle sig : py::module_::import(kPlatformModule).attr("SIGNALS")) {
        if (is_fault_signal(sig.cast<int>())) continue;
        if (py::len(callbacks_for(signals, sig)) == 0) continue;
        take_signal(signals, sig);
    }
}

// What happens to a signal that reaches the dispatcher with no callback for it: the action it
// had before. The interpreter's or the program's handler runs; an ignored signal stays
// ignored; the default action (also for a handler set outside the interpreter, which it cannot
// call) (which ends the process for most signals) is taken by raising
// the signal again under the default action.
void previous_action(const py::object& signals, py::handle signum, py::handle frame) {
    const py::object& signal = signal_module();
    py::object previous = signals.attr(kPreviousActions).attr("get")(signum);
    // Called for a signal that the dispatcher never took: the signal's own current action.
    if (previous.is_none()) previous = signal.attr("getsignal")(signum);
    if (is_dispatcher(signals, previous)) previous = signal.attr("SIG_DFL");
    if (previous.equal(signal.attr("SIG_IGN"))) return;
    if (!previous.is_none() && !previous.equal(signal.attr("SIG_DFL")) &&
        PyCallable_Check(previous.ptr())) {
        previous(signum, frame);
        return;
    }
    py::object current = signal.attr("getsignal")(signum);
    signal.attr("signal")(signum, signal.attr("SIG_DFL"));
    signal.attr("raise_signal")(signum);
    // Reached only for a signal whose default is to be ignored.
    signal.attr("signal")(signum, current);
}

void handle(py::handle signum, py::handle frame) {
    py::object signals = signals_class();
    py::list selected = callbacks_for(signals, signum);
    if (py::len(selected) == 0) {
        previous_action(signals, signum, frame);
        return;
    }
    py::object by_priority = common::import_attr("operator", "attrgetter")("priority");
    // sorted is stable also in reverse: equal priorities keep their registration order.
    py::object ordered =
        py::module_::import("builtins")
            .attr("sorted")(selected, py::arg("key") = by_priority, py::arg("reverse") = true);
    for (py::handle record : ordered) record.attr("handler")(signum, frame);
}

void register_callback(py::handle callback) {
    py::object signals = signals_class();
    signals.attr("callbacks").attr("append")(callback);
    // signal.signal works in the main thread only; a record registered elsewhere after
    // install takes part once install runs again, or at once for a signal already taken.
    if (signals.attr(kInstalled).cast<bool>() && in_main_thread()) take_wanted_signals(signals);
}

void install() {
    py::object signals = signals_class();
    take_wanted_signals(signals);
    signals.attr(kInstalled) = true;
}

py::object make_signal_callback(py::module_& m) {
    py::object typing = py::module_::import("typing");
    py::object signal_list = typing.attr("List")[signal_module().attr("Signals")];
    return common::ClassBuilder(m, "SignalCallback")
        .field("handler", typing.attr("Callable"))
        .field("signals", signal_list)
        .field("priority", py::module_::import("builtins").attr("int"))
        .build_dataclass();
}

py::object make_signals(py::module_& m) {
    return common::ClassBuilder(m, "Signals")
        .attr("callbacks", py::list())
        .attr(kPreviousActions, py::dict())
        .attr(kInstalled, py::bool_(false))
        .static_method(
            "register", [](py::object callback) { register_callback(callback); },
            py::arg("callback"))
        // The Core's and the launcher's name for the same registration; it goes through
        // `register`, so a class that overrides it is heard under both names.
        .class_method(
            "add", [](py::object cls, py::object callback) { cls.attr("register")(callback); },
            py::arg("callback"))
        .static_method("install", []() { install(); })
        .static_method(
            "handle", [](py::object signum, py::object frame) { handle(signum, frame); },
            py::arg("signum"), py::arg("frame"))
        .build();
}

}  // namespace

void register_signal_callback(py::handle callback) {
    register_callback(callback);
}

void install_signal_dispatcher() {
    install();
}

void bind_signals(py::module_& m) {
    m.attr("SignalCallback") = make_signal_callback(m);
    m.attr("Signals") = make_signals(m);
}

}  // namespace tamberlox::keldro::utils
