"""The telemetry client, its placeholder run and the local run that creation makes."""

import threading
import urllib.error
import uuid
from types import SimpleNamespace

import pytest

from support.telemetry_service import (
    Answer, RecordingRunner, SentEvent, StandInService, stand_in_core)
from tamberlox.keldro.core import runtime_flags
from tamberlox.keldro.foundation import dev_options
from tamberlox.keldro.telemetry import error_reporting, telemetry
from tamberlox.keldro.telemetry.telemetry import NoInternetRun, Run, TelemetryClient


def messages(records):
    return [r.getMessage() for r in records if r.name == "telemetry.telemetry"]


def test_created_clients_get_fresh_version_four_identifiers():
    first, second = TelemetryClient.create(), TelemetryClient.create()
    for client in (first, second):
        assert len(client.uuid) == 36
        assert uuid.UUID(client.uuid).version == 4
    assert first.uuid != second.uuid


def test_a_new_client_holds_a_false_placeholder_that_collects(records):
    client = TelemetryClient("user-1")
    assert isinstance(client.run, NoInternetRun) and not client.run
    assert client.run.uuid == "<no_uuid>" and client.run.client is client
    event = object()
    assert client.run.send_event(event, delay=2.5) is None
    assert client.run.events == [event]
    assert messages(records) == ["Creating NoInternetRun"]


@pytest.fixture
def runner(monkeypatch):
    runner = RecordingRunner()
    monkeypatch.setattr(telemetry, "run_in_daemon_thread", runner, raising=False)
    return runner


def serve(monkeypatch, answer):
    service = StandInService(answer)
    monkeypatch.setattr(telemetry, "server_api", service, raising=False)
    return service.run_endpoint


@pytest.fixture
def reports(monkeypatch):
    reported = []
    monkeypatch.setattr(error_reporting, "report_exception", reported.append)
    return reported


CREATED = Answer(status_code=201, data={"uuid": "6d1f3c2e-8a4b-4c2d-9e1f-0a1b2c3d4e5f"})


def test_run_creation_hands_over_the_collected_events_in_order(monkeypatch, runner, records):
    serve(monkeypatch, CREATED)
    client = TelemetryClient("user-1")
    placeholder = client.run
    sent = []
    events = [SentEvent(name, sent) for name in ("a", "b", "c")]
    for event in events:
        placeholder.send_event(event)
    assert sent == []
    client.create_run(stand_in_core())
    run = client.run
    assert type(run) is Run and run
    assert run.uuid == CREATED.data["uuid"] and run.client is client
    runner.join(3)
    # Each went out on a thread of its own, started in the order they were collected.
    assert [t for t in runner.threads] and runner.critical == [False] * 3
    assert sorted(name for name, _ in sent) == ["a", "b", "c"]
    assert all(target is run for _, target in sent)
    assert run.events == []
    run.send_event(SentEvent("d", sent))
    runner.join(4)
    assert ("d", run) in sent
    assert messages(records) == ["Creating NoInternetRun", "Creating Run"]


def test_the_hand_over_starts_the_sends_in_collection_order(monkeypatch, records):
    started = []
    serve(monkeypatch, CREATED)
    client = TelemetryClient("user-1")
    for number in range(5):
        client.run.send_event(number)
    monkeypatch.setattr(Run, "send_event",
                        lambda self, event, delay=0.0: started.append(event))
    client.create_run(stand_in_core())
    assert started == [0, 1, 2, 3, 4]


def test_a_run_is_created_once(monkeypatch, runner):
    endpoint = serve(monkeypatch, CREATED)
    client = TelemetryClient("user-1")
    client.create_run(stand_in_core())
    run = client.run
    client.create_run(stand_in_core())
    assert client.run is run and len(endpoint.payloads) == 1


@pytest.mark.parametrize("given", [10, 500, 501, 1234])
def test_a_placeholder_keeps_the_newest_events_and_counts_the_rest(given):
    client = TelemetryClient("user-1")
    for number in range(given):
        client.run.send_event(number)
    kept = client.run.events
    assert kept == list(range(max(0, given - len(kept)), given))
    assert client.run.dropped == given - len(kept)
    assert len(kept) == min(given, 500)


def refused():
    return urllib.error.URLError(ConnectionRefusedError(111, "Connection refused"))


@pytest.mark.parametrize("answer, reported", [
    (Answer(status_code=200, data={"uuid": "x"}), False),
    (Answer(status_code=202, data={}), False),
    (urllib.error.HTTPError("https://h/api/run", 404, "Not Found", {}, None), True),
    (urllib.error.HTTPError("https://h/api/run", 503, "Unavailable", {}, None), True),
    (ValueError("Expecting value: line 1 column 1 (char 0)"), True),
    (refused(), True),
], ids=["200", "202", "404", "503", "not json", "refused"])
def test_a_run_not_created_leaves_the_placeholder_quietly(
        monkeypatch, runner, reports, records, capfd, answer, reported):
    serve(monkeypatch, answer)
    client = TelemetryClient("user-1")
    placeholder = client.run
    placeholder.send_event("kept")
    client.create_run(stand_in_core())
    assert client.run is placeholder and placeholder.events == ["kept"]
    assert runner.threads == []
    assert reports == ([answer] if reported else [])
    assert messages(records) == ["Creating NoInternetRun"]
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_a_failure_outside_the_exchange_reaches_the_runner(monkeypatch, runner, reports):
    serve(monkeypatch, Answer(status_code=201, data={}))
    client = TelemetryClient("user-1")
    with pytest.raises(KeyError):
        client.create_run(stand_in_core())
    assert not client.run and reports == []


def test_strict_errors_log_a_refused_run_and_let_failures_through(monkeypatch, runner, records):
    monkeypatch.setattr(runtime_flags, "strict_errors", True)
    serve(monkeypatch, Answer(status_code=200, data={"uuid": CREATED.data["uuid"], "why": "no"}))
    client = TelemetryClient("user-1")
    client.create_run(stand_in_core())
    critical = [r for r in records if r.levelname == "CRITICAL"]
    assert [r.getMessage() for r in critical] == ["Error creating new Run"]
    assert critical[0].data == {"status_code": 200,
                                "payload": {"uuid": CREATED.data["uuid"], "why": "no"}}
    # The answer still names a run, so it is taken.
    assert client.run and client.run.uuid == CREATED.data["uuid"]

    serve(monkeypatch, refused())
    with pytest.raises(urllib.error.URLError):
        TelemetryClient("user-2").create_run(stand_in_core())


class Switches(SimpleNamespace):
    # The telemetry's empty-payload and delay switches, under the names the options give them.
    telemetry_run_switch = None
    telemetry_delay = None


def set_switches(monkeypatch, **switches):
    options = SimpleNamespace(test_switches=Switches(**switches))
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: options)


def test_the_empty_payload_switch_sends_an_empty_record(monkeypatch, runner):
    set_switches(monkeypatch, telemetry_run_switch=True)
    endpoint = serve(monkeypatch, CREATED)
    client = TelemetryClient("user-1")
    client.create_run(stand_in_core())
    assert endpoint.payloads == [{}] and client.run


def test_run_creation_starts_a_critical_task_and_returns(monkeypatch, runner):
    endpoint = serve(monkeypatch, CREATED)
    client = TelemetryClient("user-1")
    core = stand_in_core()
    assert client.start_run_creation(core) is None
    runner.join(1)
    assert runner.critical == [True]
    assert len(endpoint.payloads) == 1 and client.run


@pytest.mark.parametrize("start", ["run creation", "event"])
def test_a_delay_waits_on_a_daemon_timer_before_the_task_starts(monkeypatch, runner, start):
    serve(monkeypatch, CREATED)
    set_switches(monkeypatch, telemetry_delay=0.3)
    timers = []
    real_timer = threading.Timer

    def timer(interval, function):
        made = real_timer(interval, function)
        timers.append(made)
        return made

    monkeypatch.setattr(threading, "Timer", timer)
    client = TelemetryClient("user-1")
    sent = []
    if start == "run creation":
        client.start_run_creation(stand_in_core())
    else:
        Run(uuid=CREATED.data["uuid"], client=client).send_event(SentEvent("e", sent), delay=0.3)
    assert [(t.interval, t.daemon, t.name) for t in timers] == [(0.3, True, "tamberlox-session")]
    timers[0].join(30)
    runner.join(1)
    assert (bool(client.run) if start == "run creation" else sent[0][0] == "e")


def test_a_delay_on_the_placeholder_is_not_remembered(monkeypatch):
    started = []
    monkeypatch.setattr(telemetry, "run_in_daemon_thread",
                        lambda task, critical=False: started.append(task), raising=False)
    serve(monkeypatch, CREATED)
    client = TelemetryClient("user-1")
    client.run.send_event(SentEvent("late", []), delay=60)
    client.create_run(stand_in_core())
    # Handed over without delay: the task is started at once, with no timer before it.
    assert [task.args for task in started] == [(client.run,)]


def test_clients_compare_by_their_fields_without_going_round():
    first, second = TelemetryClient("same"), TelemetryClient("same")
    assert first == second
    assert first != TelemetryClient("other")
    assert "same" in repr(first)


@pytest.mark.parametrize("kind, arguments", [
    ("UserErrorTelemetryEvent", dict(path="a.py", module="a", line=3)),
    ("ReloadTelemetryEvent", dict(path="a.py", module="a", actions=["Update a"])),
    ("FrameErrorTelemetryEvent", dict(path="a.py", module="a", line=3, fullname="a.f")),
    ("TimeProfileTelemetryEvent", dict(path="a.py", module="a", line=3, frame="a.f")),
    ("NamedTelemetryEvent", dict(integration="Pandas")),
])
def test_the_core_events_are_made_with_a_timestamp_and_collected(kind, arguments):
    event = getattr(telemetry, kind)(**arguments)
    assert event.timestamp.tzinfo is not None
    client = TelemetryClient("user-1")
    client.run.send_event(event)
    assert client.run.events == [event]


def test_the_frame_model_name_of_the_frame_error_event():
    assert telemetry.FunctionTelemetryEvent is telemetry.FrameErrorTelemetryEvent
