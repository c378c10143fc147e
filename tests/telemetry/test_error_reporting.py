"""Crash reports: one event per report through the SDK, nothing when reporting is off."""

import contextlib
import json
import textwrap
import types

import pytest
import sentry_sdk
from sentry_sdk.transport import Transport

from support.child import run_python
from support.crash_fake import CrashEndpoint, dead_dsn, silent_endpoint
from tamberlox.keldro import environ
from tamberlox.keldro.core import core_handle
from tamberlox.keldro.foundation import constants
from tamberlox.keldro.telemetry import error_reporting, sanitizer

DSN = "https://0123456789abcdef0123456789abcdef@crash.example.invalid/42"


@pytest.fixture
def sentry(monkeypatch):
    """Every SDK client that a report starts sends into a recorder instead of the network.

    The clients start without the SDK's integrations: those patch the logging module, threads
    and subprocesses once and for the rest of the process, so that later log records would
    carry a formatted `message`. The global scope gets back its client and attributes.
    """
    recorded = types.SimpleNamespace(inits=[], events=[])

    class Recorder(Transport):
        def capture_envelope(self, envelope):
            event = envelope.get_event()
            if event is not None:
                recorded.events.append(event)

    real_init = sentry_sdk.init

    def init(*args, **kwargs):
        recorded.inits.append((args, dict(kwargs)))
        kwargs["default_integrations"] = False
        if args and args[0]:
            kwargs["transport"] = Recorder
        return real_init(*args, **kwargs)

    monkeypatch.setattr(sentry_sdk, "init", init)
    # A client starting sets itself and its options' attributes on the global scope.
    scope = sentry_sdk.get_global_scope()
    monkeypatch.setattr(scope, "client", scope.client)
    monkeypatch.setattr(scope, "_attributes", dict(scope._attributes))
    return recorded


@pytest.fixture
def settings(monkeypatch):
    """Reporting switched on with an address; a test may change both."""
    env = types.SimpleNamespace(sentry_enabled=True)
    monkeypatch.setattr(environ, "env", env)
    monkeypatch.setattr(constants, "ERROR_REPORT_DSN", DSN)
    return types.SimpleNamespace(env=env, set_dsn=lambda dsn: monkeypatch.setattr(
        constants, "ERROR_REPORT_DSN", dsn))


def make_core(monkeypatch, ready=True, has_run=True):
    telemetry = types.SimpleNamespace(uuid="user-7", run=types.SimpleNamespace(uuid="run-9"))
    core = types.SimpleNamespace(telemetry=telemetry, has_telemetry_run=lambda: has_run)
    handle = types.SimpleNamespace(is_ready=lambda: ready, core=core)
    monkeypatch.setattr(core_handle, "core_handle", handle)


def failure(text="boom"):
    try:
        raise ValueError(text)
    except ValueError as error:
        return error


@pytest.mark.parametrize("enabled, dsn", [(False, DSN), (True, ""), (False, "")])
def test_nothing_happens_while_reporting_is_off(sentry, settings, enabled, dsn):
    settings.env.sentry_enabled = enabled
    settings.set_dsn(dsn)
    assert error_reporting.report_exception(failure()) is None
    assert error_reporting.report_message("text") is None
    assert error_reporting.init_reporting() is None
    assert sentry.inits == [] and sentry.events == []


def test_a_report_sends_one_event_and_switches_the_client_off(sentry, settings, monkeypatch):
    make_core(monkeypatch, ready=False)
    error_reporting.report_exception(failure("disk on fire"))

    (event,) = sentry.events
    (exception,) = event["exception"]["values"]
    assert (exception["type"], exception["value"]) == ("ValueError", "disk on fire")
    # Names of the code pass through the sanitiser.
    assert exception["stacktrace"]["frames"][-1]["function"] == sanitizer.sanitizer.name("failure")
    assert "user" not in event and "run_uuid" not in event.get("tags", {})
    assert event["release"] == "0.9.1" and event["environment"] == "prod"

    (start_args, start_options), (stop_args, stop_options) = sentry.inits
    assert start_args == (DSN,)
    # Nothing beyond the report itself: no patching integrations, breadcrumbs, variables,
    # source lines, personal data or traces; every event through the sanitiser.
    expected = {"environment": "prod", "server_name": "", "release": "0.9.1",
                "default_integrations": False, "auto_enabling_integrations": False,
                "integrations": [], "max_breadcrumbs": 0, "include_local_variables": False,
                "include_source_context": False}
    assert expected.items() <= start_options.items()
    assert callable(start_options["before_send"])
    assert not start_options.get("traces_sample_rate")
    assert not start_options.get("send_default_pii")
    assert stop_args == ("",)
    assert stop_options["default_integrations"] is False
    assert stop_options["auto_enabling_integrations"] is False
    assert not sentry_sdk.get_client().dsn


def test_every_report_starts_its_own_client(sentry, settings, monkeypatch):
    make_core(monkeypatch, ready=False)
    error_reporting.report_exception(failure("one"))
    error_reporting.report_message("two")
    assert [e.get("message") or e["exception"]["values"][0]["value"] for e in sentry.events] == [
        "one", "two"]
    assert [args for args, _ in sentry.inits] == [(DSN,), ("",), (DSN,), ("",)]


def test_switching_reporting_off_stops_the_next_report(sentry, settings, monkeypatch):
    make_core(monkeypatch, ready=False)
    error_reporting.report_exception(failure())
    settings.env.sentry_enabled = False
    error_reporting.report_exception(failure())
    assert len(sentry.events) == 1


def test_a_created_run_names_user_and_run(sentry, settings, monkeypatch):
    make_core(monkeypatch, ready=True, has_run=True)
    error_reporting.report_exception(failure())
    (event,) = sentry.events
    assert event["user"] == {"username": "user-7"}
    assert event["tags"]["run_uuid"] == "run-9"


@pytest.mark.parametrize("ready, has_run", [(True, False), (False, True)])
def test_without_a_created_run_no_user_is_set(sentry, settings, monkeypatch, ready, has_run):
    make_core(monkeypatch, ready=ready, has_run=has_run)
    error_reporting.report_exception(failure())
    (event,) = sentry.events
    assert "user" not in event and "run_uuid" not in event.get("tags", {})


def test_a_broken_core_still_gets_its_report(sentry, settings, monkeypatch):
    def broken():
        raise RuntimeError("Core not ready")

    monkeypatch.setattr(core_handle, "core_handle", types.SimpleNamespace(is_ready=broken))
    error_reporting.report_exception(failure())
    assert len(sentry.events) == 1


@pytest.mark.parametrize("broken", ["capture_exception", "set_tag", "init"])
def test_a_failing_sdk_never_reaches_the_caller(sentry, settings, monkeypatch, broken):
    make_core(monkeypatch, ready=True)
    real = getattr(sentry_sdk, broken)

    def fail(*args, **kwargs):
        if broken == "init" and args == ("",):
            return real(*args, **kwargs)
        raise RuntimeError("sdk broken")

    monkeypatch.setattr(sentry_sdk, broken, fail)
    assert error_reporting.report_exception(failure()) is None
    assert not sentry_sdk.get_client().dsn


def test_stop_reporting_switches_to_the_empty_address(sentry, settings):
    error_reporting.init_reporting()
    assert sentry_sdk.get_client().dsn == DSN
    error_reporting.stop_reporting()
    assert not sentry_sdk.get_client().dsn


def test_the_gate_reads_the_setting_at_every_call(settings):
    calls = []

    def target(a, b=0):
        """Doc."""
        calls.append((a, b))
        return a + b

    gated = error_reporting.only_if_reporting_enabled(target)
    assert (gated.__name__, gated.__doc__) == ("target", "Doc.")
    assert gated(1, b=2) == 3
    settings.env.sentry_enabled = False
    assert gated(5) is None
    assert calls == [(1, 2)]


def test_the_default_settings_send_nothing():
    # Crash reporting is on by default, but a build without a crash-report address is off.
    result = run_python(
        """
        import sentry_sdk
        calls = []
        sentry_sdk.init = lambda *a, **k: calls.append(a)
        from tamberlox.keldro import environ
        from tamberlox.keldro.foundation import constants
        from tamberlox.keldro.telemetry.error_reporting import report_exception
        report_exception(ValueError("x"))
        print(environ.env.sentry_enabled, repr(constants.ERROR_REPORT_DSN), calls)
        """,
        env={"KV_SENTRY_ENABLED": "true"},
    )
    assert result.stdout.split() == ["True", "''", "[]"]


def test_a_report_made_while_reporting_is_dropped(sentry, settings, monkeypatch):
    # A log line or error inside the SDK may report again on the same thread.
    make_core(monkeypatch, ready=False)
    real_capture = sentry_sdk.capture_exception

    def capture(error):
        error_reporting.report_exception(failure("nested"))
        return real_capture(error)

    monkeypatch.setattr(sentry_sdk, "capture_exception", capture)
    error_reporting.report_exception(failure("outer"))
    assert [e["exception"]["values"][0]["value"] for e in sentry.events] == ["outer"]
    assert len(sentry.inits) == 2


# ---------------------------------------------------------------------------------------------
# Real envelopes from a child process, received by a local endpoint

PROJECT_MODULE = "orchardvault"
PROJECT_FUNCTION = "grind_quinces"
PROJECT_DIRECTORY = "plumgarden"

PROJECT_SOURCE = f"""
import os


def {PROJECT_FUNCTION}():
    raise ValueError("cannot open " + os.path.join(os.getcwd(), "ledger.csv"))
"""

# What the SDK's integrations would replace or install in the developer's process.
PATCH_POINTS = """
import http.client, logging, subprocess, sys, threading

def patch_points():
    return {
        "putrequest": http.client.HTTPConnection.putrequest,
        "getresponse": http.client.HTTPConnection.getresponse,
        "callHandlers": logging.Logger.callHandlers,
        "handle": logging.Logger.handle,
        "root handlers": list(logging.getLogger().handlers),
        "excepthook": sys.excepthook,
        "threading excepthook": threading.excepthook,
        "thread start": threading.Thread.start,
        "popen": subprocess.Popen.__init__,
    }
"""

CORE_WITH_RUN = """
import types
from tamberlox.keldro.utils.hook_names import hook_namespace

class StandInCore:
    telemetry = types.SimpleNamespace(uuid="user-7f3", run=types.SimpleNamespace(uuid="run-5c1"))

    def has_telemetry_run(self):
        return True

hook_namespace.__kv_core__ = StandInCore()
"""


@pytest.fixture
def endpoint():
    crash_endpoint = CrashEndpoint()
    yield crash_endpoint
    crash_endpoint.close()


@pytest.fixture
def project(tmp_path):
    directory = tmp_path / PROJECT_DIRECTORY
    directory.mkdir()
    (directory / f"{PROJECT_MODULE}.py").write_text(PROJECT_SOURCE)
    (tmp_path / "home").mkdir()
    return directory


def run_reporting_child(code, project, dsn, enabled="true", timeout=60):
    return run_python(
        PATCH_POINTS + CORE_WITH_RUN + textwrap.dedent(code),
        env={"KV_SENTRY_ENABLED": enabled, "KV_ERROR_REPORT_DSN": dsn,
             "HOME": str(project.parent / "home")},
        cwd=str(project),
        timeout=timeout,
    )


REPORT_THEN_CARRY_ON = f"""
import json, os, sys, threading
sys.path.insert(0, os.getcwd())
from tamberlox.keldro.telemetry import error_reporting
import {PROJECT_MODULE}

before = patch_points()
try:
    {PROJECT_MODULE}.{PROJECT_FUNCTION}()
except ValueError as error:
    error_reporting.report_exception(error)
after = patch_points()

# What the SDK's integrations would turn into breadcrumbs or events of their own.
connection = http.client.HTTPConnection("127.0.0.1", int(os.environ["ENDPOINT_PORT"]))
connection.request("GET", "/carry-on-request")
connection.getresponse().read()
logging.getLogger("carry.on").error("carry-on logging error")
try:
    {{}}["carry-on-key"]
except KeyError:
    logging.getLogger("carry.on").exception("carry-on logged exception")
worker = threading.Thread(target=lambda: 1 / 0)
worker.start()
worker.join()

error_reporting.report_message("second report")
print(json.dumps({{name: before[name] == after[name] for name in before}}))
"""


def test_a_report_arrives_with_its_run_and_nothing_else_arrives(endpoint, project, monkeypatch):
    monkeypatch.setenv("ENDPOINT_PORT", str(endpoint.port))
    result = run_reporting_child(REPORT_THEN_CARRY_ON, project, endpoint.dsn)

    untouched = json.loads(result.stdout.splitlines()[-1])
    assert untouched == {name: True for name in untouched}, "the SDK patched the process"
    assert "ZeroDivisionError" in result.stderr  # the thread's failure went to the usual hook

    # The child has ended: every envelope it sent has arrived.
    envelopes = endpoint.envelopes
    assert [header.get("type") for e in envelopes for header, _ in e.items] == ["event", "event"]
    first, second = endpoint.events()
    for event in (first, second):
        assert event["environment"] == constants.STAGE.value
        assert event["release"] == "0.9.1"
        assert event["user"] == {"username": "user-7f3"}
        assert event["tags"]["run_uuid"] == "run-5c1"
        assert not event.get("breadcrumbs", {}).get("values")
        assert event.get("server_name", "") == ""
    (exception,) = first["exception"]["values"]
    assert exception["type"] == "ValueError"
    assert exception["value"] == "cannot open <cwd>/ledger.csv"
    frames = exception["stacktrace"]["frames"]
    assert all("vars" not in frame and "context_line" not in frame for frame in frames)
    assert second["message"] == "second report"

    everything = b"".join(e.raw for e in envelopes).decode()
    for private in (PROJECT_MODULE, PROJECT_FUNCTION, PROJECT_DIRECTORY, str(project),
                    str(project.parent / "home"), "carry-on"):
        assert private not in everything


def test_reporting_switched_off_sends_nothing_and_leaves_the_sdk_alone(endpoint, project):
    result = run_reporting_child(
        """
        from tamberlox.keldro.telemetry import error_reporting
        error_reporting.report_exception(ValueError("x"))
        error_reporting.report_message("y")
        error_reporting.init_reporting()
        error_reporting.stop_reporting()
        print("sentry_sdk" in sys.modules)
        """,
        project, endpoint.dsn, enabled="false")
    assert result.stdout.split() == ["False"]
    assert endpoint.requests == 0


REPORT_AND_END = """
import time
from tamberlox.keldro.telemetry import error_reporting
error_reporting.report_exception(ValueError("nobody listens"))
print("reported")
threading.Thread(target=error_reporting.report_message, args=("while ending",),
                 daemon=True).start()
"""


@pytest.mark.parametrize("where", ["refused", "never answers"])
def test_an_unreachable_endpoint_holds_neither_the_caller_nor_the_exit(project, where):
    # The SDK's socket waits 30 s for an answer; a report and the exit wait for it far less.
    with contextlib.ExitStack() as stack:
        dsn = dead_dsn() if where == "refused" else stack.enter_context(silent_endpoint())
        result = run_reporting_child(REPORT_AND_END, project, dsn, timeout=20)
    assert result.stdout.split() == ["reported"]


def test_stopping_flushes_what_the_client_holds(endpoint, project):
    # A capture made on the reporting client reaches the endpoint though the process ends at once
    # after switching off.
    run_reporting_child(
        """
        import os, sentry_sdk
        from tamberlox.keldro.telemetry import error_reporting
        error_reporting.init_reporting()
        sentry_sdk.capture_message("held by the client")
        error_reporting.stop_reporting()
        assert not sentry_sdk.get_client().dsn
        os._exit(0)
        """,
        project, endpoint.dsn)
    assert [event["message"] for event in endpoint.events()] == ["held by the client"]
