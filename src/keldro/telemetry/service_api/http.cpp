// The usage service's request layer: a payload encoded as JSON, sent over HTTPS with the
// certificate and the host name verified, tried up to three times, its answer decoded.
//
// The blocking exchange itself (urllib's open and the read of the answer) runs on a thread of its
// own whose body is Python, `tamberlox.http_io`, so that no C++ frame sits beneath a blocking
// network call: at exit the interpreter ends a daemon thread by unwinding it from where it blocks.
// The caller waits for the exchange's outcome on an event, for at most the attempt's time-out.
// threading's exit step of this module marks the process as closing and sets every pending
// event: a waiting caller returns at once with SessionClosedError (nothing is tried again), and
// the exit step waits a little for those callers' threads to end. An exchange thread still
// blocked on the network holds only Python frames and dies with the interpreter.
#include "common/cached_import.hpp"
#include "common/interned.hpp"
#include "common/pyclass.hpp"
#include "common/pyref.hpp"
#include "keldro/modules.hpp"
#include "keldro/utils/thread_names.hpp"

namespace tamberlox::keldro {

namespace {

using common::builtin;
using common::cached_import;
using common::interned;

constexpr int kAttempts = 3;
// The wait before the second attempt; each later wait is the previous one times the factor.
constexpr double kFirstRetryWait = 1.0;
constexpr double kRetryWaitFactor = 1.5;
// How long one attempt may take, connection, request and answer together. A stalled service
// then costs a sending thread about half a minute, never the program.
constexpr double kAttemptTimeout = 10.0;
// How long the exit step waits, in all, for the threads it woke.
constexpr double kExitWaitSeconds = 2.0;

[[noreturn]] void raise_closed(const py::module_& m) {
    PyErr_SetString(m.attr("SessionClosedError").ptr(), "the process is exiting");
    throw py::error_already_set();
}

// Raises `error` again with the traceback it has, so its frames on the exchange thread show.
[[noreturn]] void raise_again(const py::object& error) {
    // PyErr_SetObject borrows both and takes the traceback from the instance.
    PyErr_SetObject(py::type::of(error).ptr(), error.ptr());
    throw py::error_already_set();
}

bool is_closing(const py::module_& m) {
    return py::bool_(m.attr("_closing").attr("is_set")());
}

// threading's exit step: every waiting caller is woken and returns SessionClosedError; the
// threads they run on get a little time to end while the interpreter is whole.
void end_exchanges(py::module_ m) {
    m.attr("_closing").attr("set")();
    for (auto exchange : py::list(m.attr("_pending")))
        exchange.attr(interned<"done">()).attr("set")();
    // Every thread inside a request, whether it waits for an exchange, between two attempts or
    // decoding an answer: each holds C++ frames until its request returns.
    py::list waiters(py::dict(m.attr("_callers")).attr("values")());
    const py::object& clock = cached_import<"time", "monotonic">();
    py::object current = cached_import<"threading", "current_thread">()();
    double deadline = clock().cast<double>() + kExitWaitSeconds;
    for (py::handle waiter : waiters) {
        if (waiter.is(current)) continue;
        double left = deadline - clock().cast<double>();
        if (left <= 0) return;
        try {
            waiter.attr("join")(left);
        } catch (py::error_already_set& error) {
            // A thread that threading did not start cannot be joined; it is not waited for.
            if (!error.matches(PyExc_Exception)) throw;
        }
    }
}

// Registered at the first request, so a process that never sends has no exit step. A request
// made while the interpreter already runs its exit steps finds the process closing.
void ensure_exit_step(py::module_ m) {
    if (py::bool_(m.attr("_exit_step_registered"))) return;
    m.attr("_exit_step_registered") = py::bool_(true);
    try {
        cached_import<"threading", "_register_atexit">()(
            py::cpp_function([m]() { end_exchanges(m); }));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
        m.attr("_closing").attr("set")();
    }
}

py::object timed_out() {
    return cached_import<"urllib.error", "URLError">()(
        cached_import<"socket", "timeout">()("timed out"));
}

// One attempt: the exchange on its own thread, its outcome taken here.
py::object attempt(py::module_ m, py::object self, const py::object& url, const py::object& method,
                   const py::object& body) {
    if (is_closing(m)) raise_closed(m);
    py::object timeout = self.attr("attempt_timeout");
    py::object request = cached_import<"urllib.request", "Request">()(
        url, py::arg("data") = body, py::arg("headers") = self.attr("headers"),
        py::arg("method") = method);
    py::object exchange = cached_import<"tamberlox.http_io", "Exchange">()();
    py::object pending = m.attr("_pending");
    pending.attr("add")(exchange);
    // The exit step may have walked the pending exchanges between the check above and the add:
    // it sets the closing flag first, so looking again here sees it.
    if (is_closing(m)) {
        pending.attr("discard")(exchange);
        raise_closed(m);
    }
    try {
        cached_import<"threading", "Thread">()(
            py::arg("target") = cached_import<"tamberlox.http_io", "run">(),
            py::arg("args") = py::make_tuple(exchange, request, self.attr("tls_context"), timeout),
            py::arg("name") = utils::thread_name("http"), py::arg("daemon") = true)
            .attr("start")();
        exchange.attr(interned<"done">()).attr("wait")(timeout);
    } catch (...) {
        pending.attr("discard")(exchange);
        throw;
    }
    pending.attr("discard")(exchange);
    if (py::bool_(exchange.attr("finished"))) {
        py::object error = exchange.attr("error");
        if (!error.is_none()) raise_again(error);
        return m.attr("JsonResponse")(exchange.attr("response"), exchange.attr("body"));
    }
    if (is_closing(m)) raise_closed(m);
    raise_again(timed_out());
}

py::object attempts(py::module_ m, py::object self, const py::object& url, const py::object& method,
                    const py::object& body) {
    const py::object& url_error = cached_import<"urllib.error", "URLError">();
    const py::object& http_error = cached_import<"urllib.error", "HTTPError">();
    double wait = kFirstRetryWait;
    for (int attempt_count = 1;; ++attempt_count) {
        try {
            return attempt(m, self, url, method, body);
        } catch (py::error_already_set& error) {
            if (attempt_count == kAttempts || !error.matches(url_error)) throw;
            // An error answer holds its connection; it is not the one that reaches the caller.
            if (error.matches(http_error)) error.value().attr("close")();
        }
        if (py::bool_(m.attr("_closing").attr("wait")(wait))) raise_closed(m);
        wait *= kRetryWaitFactor;
    }
}

py::object request(py::module_ m, py::object self, py::object url, py::object method,
                   py::object data) {
    py::object text = cached_import<"json", "dumps">()(data, py::arg("default") = builtin<"str">());
    py::object body = text.attr("encode")("utf-8");
    ensure_exit_step(m);
    py::dict callers = m.attr("_callers");
    py::object token = builtin<"object">()();
    callers[token] = cached_import<"threading", "current_thread">()();
    try {
        py::object response = attempts(m, self, url, method, body);
        callers.attr("pop")(token, py::none());
        return response;
    } catch (...) {
        callers.attr("pop")(token, py::none());
        throw;
    }
}

void init_response(py::object self, py::object body) {
    if (body.is_none()) body = self.attr("raw").attr("read")();
    self.attr("data") = cached_import<"json", "loads">()(body);
    self.attr("status_code") = self.attr("raw").attr("status");
}

py::object make_session_closed_error(py::module_& m) {
    return common::ClassBuilder(m, "SessionClosedError", py::make_tuple(builtin<"Exception">()))
        .attr("__doc__", py::str("A request given up because the process is exiting: it is "
                                 "neither tried again nor worth a report."))
        .build();
}

py::object make_json_response(py::module_& m) {
    py::object not_an_argument = cached_import<"dataclasses", "field">()(py::arg("init") = false);
    py::object answer_type = cached_import<"typing", "TypeVar">()("ResponseT");
    py::object body_type = cached_import<"typing", "Optional">()[builtin<"bytes">()];
    return common::ClassBuilder(m, "JsonResponse",
                                py::make_tuple(cached_import<"typing", "Generic">()[answer_type]))
        .field("raw", builtin<"object">())
        .field("data", answer_type, not_an_argument)
        .field("status_code", builtin<"int">(), not_an_argument)
        // The body when it was read already (by the exchange thread); else it is read here.
        .field("body", cached_import<"dataclasses", "InitVar">()[body_type], py::none())
        .method("__post_init__", &init_response, py::arg("body"))
        .build_dataclass();
}

py::object make_json_http_session(py::module_& m) {
    py::module_ self_module = m;
    py::object context_type =
        cached_import<"typing", "Optional">()[cached_import<"ssl", "SSLContext">()];
    return common::ClassBuilder(m, "JsonHttpSession")
        .field("tls_context", context_type, py::none())
        .attr("attempt_timeout", py::float_(kAttemptTimeout))
        .property("headers",
                  [](py::object) {
                      py::dict headers;
                      headers["content-type"] = "application/json";
                      return headers;
                  })
        .method(
            "request",
            [self_module](py::object self, py::object url, py::object method, py::object data) {
                return request(self_module, self, url, method, data);
            },
            py::arg("url"), py::arg("method"), py::arg("data") = py::none())
        .method(
            "get", [](py::object self, py::object url) { return self.attr("request")(url, "GET"); },
            py::arg("url"))
        .method(
            "post",
            [](py::object self, py::object url, py::object data) {
                return self.attr("request")(url, "POST", data);
            },
            py::arg("url"), py::arg("data"))
        .method(
            "patch",
            [](py::object self, py::object url, py::object data) {
                return self.attr("request")(url, "PATCH", data);
            },
            py::arg("url"), py::arg("data"))
        .method(
            "put",
            [](py::object self, py::object url, py::object data) {
                return self.attr("request")(url, "PUT", data);
            },
            py::arg("url"), py::arg("data"))
        .build_dataclass();
}

}  // namespace

void init_telemetry_service_api_http(py::module_& m) {
    m.attr("SessionClosedError") = make_session_closed_error(m);
    m.attr("JsonResponse") = make_json_response(m);
    m.attr("JsonHttpSession") = make_json_http_session(m);
    m.attr("_closing") = cached_import<"threading", "Event">()();
    m.attr("_pending") = py::set();
    m.attr("_callers") = py::dict();
    m.attr("_exit_step_registered") = py::bool_(false);
    m.attr("__all__") = py::make_tuple("JsonHttpSession", "JsonResponse", "SessionClosedError");
}

}  // namespace tamberlox::keldro
