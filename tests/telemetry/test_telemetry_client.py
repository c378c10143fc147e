"""The telemetry client, its placeholder run and the local run that creation makes."""

import uuid

import pytest

from tamberlox.keldro.telemetry import telemetry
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


def test_run_creation_hands_over_the_collected_events_in_order(records):
    client = TelemetryClient("user-1")
    placeholder = client.run
    for event in ("a", "b", "c"):
        placeholder.send_event(event)
    client.create_run()
    run = client.run
    assert type(run) is Run and run
    assert uuid.UUID(run.uuid).version == 4
    assert run.events == ["a", "b", "c"]
    run.send_event("d")
    assert run.events == ["a", "b", "c", "d"]
    assert messages(records) == ["Creating NoInternetRun", "Creating Run"]


def test_a_run_is_created_once():
    client = TelemetryClient("user-1")
    client.create_run()
    run = client.run
    client.create_run(None)
    client.start_run_creation(None)
    assert client.run is run


@pytest.mark.parametrize("given", [10, 500, 501, 1234])
def test_a_run_keeps_the_newest_events_and_counts_the_rest(given):
    client = TelemetryClient("user-1")
    for number in range(given):
        client.run.send_event(number)
    kept = client.run.events
    assert kept == list(range(max(0, given - len(kept)), given))
    assert client.run.dropped == given - len(kept)
    assert len(kept) == min(given, 500)
    client.create_run()
    assert client.run.events == kept and client.run.dropped == given - len(kept)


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
