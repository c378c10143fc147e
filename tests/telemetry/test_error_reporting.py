"""Crash reports: one event per report through the SDK, nothing when reporting is off."""

import types

import pytest
import sentry_sdk
from sentry_sdk.transport import Transport

from support.child import run_python
from tamberlox.keldro import environ
from tamberlox.keldro.core import core_handle
from tamberlox.keldro.foundation import constants
from tamberlox.keldro.telemetry import error_reporting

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
    assert exception["stacktrace"]["frames"][-1]["function"] == "failure"
    assert "user" not in event and "run_uuid" not in event.get("tags", {})
    assert event["release"] == "0.9.1" and event["environment"] == "prod"

    (start_args, start_options), (stop_args, stop_options) = sentry.inits
    assert start_args == (DSN,)
    assert start_options == {"environment": "prod", "traces_sample_rate": 1.0,
                             "server_name": "", "release": "0.9.1"}
    assert (stop_args, stop_options) == (("",), {})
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
