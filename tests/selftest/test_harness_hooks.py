"""The recording harness of a self-test run: what each hook records and which faults its switches
inject. The harness is made directly here; the hooks object of this process stays the null
object, because no test kind was set when the core was imported."""

import copy

import pytest

from tamberlox.keldro.foundation import constants
from tamberlox.keldro.selftest import test_harness
from tamberlox.keldro.utils import common

Harness = test_harness.TestHarness  # not bound as TestHarness: pytest would try to collect it
KeyNumbering = test_harness.KeyNumbering


@pytest.fixture
def sleeps(monkeypatch):
    """The shared sleep, recording its calls instead of sleeping."""
    calls = []
    monkeypatch.setattr(common, "sleep", calls.append)
    return calls


def test_a_new_harness_starts_empty_and_takes_no_arguments(options):
    harness = Harness()
    assert (harness.reload_count, harness.page_reload_count) == (0, 0)
    assert harness.reload_callbacks == [] and harness.ide_events == []
    assert harness.last_reload_actions == [] and dict(harness.cache_hits) == {}
    assert harness.fake_server_api is None and harness.fake_run_uuid is None
    assert harness.frame_numbers is not harness.thread_numbers
    assert Harness().reload_callbacks is not harness.reload_callbacks
    with pytest.raises(TypeError):
        Harness(reload_count=3)
    assert harness  # true, unlike the null object


def test_hooks_object_of_this_process_stays_the_null_object(options):
    assert isinstance(test_harness.test_hooks, test_harness.NullHooks)


def test_a_reload_keeps_its_actions_counts_and_runs_callbacks_in_order(options):
    harness = Harness()
    calls = []
    harness.reload_callbacks.extend([lambda: calls.append("first"), lambda: calls.append("second")])
    actions = [object(), object()]
    harness.on_reload(actions)
    harness.on_reload(actions)
    assert harness.last_reload_actions is actions
    assert harness.reload_count == 2
    assert calls == ["first", "second"] * 2


def test_a_failing_callback_reaches_the_caller_after_the_reload_is_counted(options):
    harness = Harness()
    harness.reload_callbacks.append(lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        harness.on_reload([])
    assert harness.reload_count == 1


def test_reload_error_fails_the_reload_after_recording_it_and_skips_callbacks(options):
    options.test_switches.fail_reload = True
    harness = Harness()
    calls = []
    harness.reload_callbacks.append(lambda: calls.append("ran"))
    actions = ["action"]
    with pytest.raises(RuntimeError, match="^Reload error$"):
        harness.on_reload(actions)
    assert harness.reload_count == 1 and harness.last_reload_actions is actions
    assert calls == []


def test_page_reloads_are_counted(options):
    harness = Harness()
    for _ in range(3):
        harness.on_page_reload()
    assert harness.page_reload_count == 3


def test_cache_hits_are_kept_by_cache_name_under_both_names_of_the_hook(options):
    harness = Harness()
    harness.record_cache_hit("models", "/a.py")
    harness.record("models", "/b.py")
    harness.record_cache_hit("sources", "/a.py")
    assert dict(harness.cache_hits) == {"models": ["/a.py", "/b.py"], "sources": ["/a.py"]}


def test_the_foundation_name_of_the_cache_hook_calls_the_harness_own(options):
    class Counting(Harness):
        def record_cache_hit(self, cache_name, path):
            super().record_cache_hit(cache_name, path.upper())

    harness = Counting()
    harness.record("models", "/a.py")
    assert dict(harness.cache_hits) == {"models": ["/A.PY"]}


def stack_update(content, **extra):
    return {"ID": "StackUpdate", "VERSION": "0.1.0", "content": content, **extra}


def frames(*ids):
    return [{"frame_id": frame_id, "name": f"f{frame_id}"} for frame_id in ids]


@pytest.mark.parametrize(
    "threads",
    [(140001, 140002), (1, 0), (0, 1), (0, 5)],
    ids=["addresses", "first-numbered-as-the-second", "numbered-as-themselves", "zero-first"],
)
def test_a_stack_update_gets_small_numbers_in_order_of_first_appearance(options, threads):
    harness = Harness()
    first, second = threads
    event = stack_update({first: frames(9001, 9002), second: frames(9002, 9003)})
    sent = copy.deepcopy(event)
    harness.record_ide_event(event)
    assert event == sent
    assert harness.ide_events == [
        {"ID": "StackUpdate", "content": {
            0: [{"frame_id": 0, "name": "f9001"}, {"frame_id": 1, "name": "f9002"}],
            1: [{"frame_id": 1, "name": "f9002"}, {"frame_id": 2, "name": "f9003"}],
        }}
    ]


def test_numbers_hold_across_events_and_frames_share_them_with_top_level_frame_ids(options):
    harness = Harness()
    harness.record_ide_event({"ID": "FrameError", "VERSION": "0.1.2", "frame_id": 77})
    harness.record_ide_event(stack_update({500: frames(88, 77)}))
    harness.record_ide_event(stack_update({600: frames(77), 500: frames(88)}))
    assert harness.ide_events == [
        {"ID": "FrameError", "frame_id": 0},
        {"ID": "StackUpdate", "content": {0: [{"frame_id": 1, "name": "f88"},
                                              {"frame_id": 0, "name": "f77"}]}},
        {"ID": "StackUpdate", "content": {1: [{"frame_id": 0, "name": "f77"}],
                                          0: [{"frame_id": 1, "name": "f88"}]}},
    ]


def test_an_other_event_is_recorded_as_a_copy_without_its_version(options):
    harness = Harness()
    event = {"ID": "ModuleUpdate", "VERSION": "0.1.0", "path": "/a.py", "lines": [1, 2]}
    harness.record_ide_event(event)
    harness.record_ide_event({"ID": "Handshake"})
    [record, plain] = harness.ide_events
    assert record == {"ID": "ModuleUpdate", "path": "/a.py", "lines": [1, 2]}
    assert record["lines"] is not event["lines"] and event["VERSION"] == "0.1.0"
    event["lines"].append(3)
    assert record["lines"] == [1, 2]
    assert plain == {"ID": "Handshake"}


@pytest.mark.parametrize("delay, slept", [(None, []), (0.0, [0.0]), (2.5, [2.5])])
def test_the_exit_delay_sleeps_through_the_shared_sleep_only_when_set(options, sleeps, delay, slept):
    options.test_switches.exit_delay = delay
    Harness().on_exit()
    assert sleeps == slept


@pytest.mark.parametrize("hook", ["delayed_crash", "raise_test_error"])
def test_a_delayed_crash_sleeps_three_seconds_then_raises_its_message(options, sleeps, hook):
    with pytest.raises(RuntimeError, match="^Injection Error$"):
        getattr(Harness(), hook)("Injection Error")
    assert sleeps == [3.0]


@pytest.mark.parametrize("switch, slept", [(None, []), (False, []), (True, [3.0])])
def test_the_startup_crash_only_with_its_switch(options, sleeps, switch, slept):
    options.test_switches.fail_startup = switch
    if switch:
        with pytest.raises(RuntimeError, match="^Startup error$"):
            Harness().on_startup()
    else:
        Harness().on_startup()
    assert sleeps == slept


def test_the_package_import_fails_only_with_its_switch(options):
    harness = Harness()
    harness.on_package_import()
    options.test_switches.fail_package_import = True
    with pytest.raises(ModuleNotFoundError, match="^Tamberlox module not found$"):
        harness.on_package_import()


def test_unreachable_server_points_the_service_address_nowhere_when_the_harness_is_made(
    options, monkeypatch
):
    from urllib.parse import urlsplit

    monkeypatch.setattr(constants, "SERVER_API_URL", "https://usage.example/api/")
    Harness()
    assert constants.SERVER_API_URL == "https://usage.example/api/"
    options.test_switches.unreachable_server = True
    Harness()
    address = urlsplit(constants.SERVER_API_URL)
    assert address.path == "/api/"
    assert address.hostname.split(".")[-1] == "invalid"  # reserved: never resolves


def test_the_test_error_report_goes_straight_to_the_crash_report_library(options, monkeypatch):
    import sentry_sdk

    messages = []
    monkeypatch.setattr(sentry_sdk, "capture_message", messages.append)
    Harness().send_test_error_report()
    assert messages == ["Sentry test message"]


def test_key_numbering_numbers_keys_in_first_asked_order_and_keeps_them():
    numbering = KeyNumbering()
    keys = ["a", 17, ("t", 1), "a", 17, None]
    assert [numbering.number_for(key) for key in keys] == [0, 1, 2, 0, 1, 3]
    assert numbering.next_free == 4
    assert numbering.numbers == {"a": 0, 17: 1, ("t", 1): 2, None: 3}
    assert numbering.next_number() == 4 and numbering.number_for("new") == 5
    with pytest.raises(TypeError):
        KeyNumbering(next_free=3)


@pytest.mark.parametrize(
    "alias, name",
    [("delayed_crash", "fail_startup"), ("package_import_error", "fail_package_import"),
     ("reload_error", "fail_reload"), ("injection_server_port", "injection_port"),
     ("injection_server_timeout", "injection_timeout"), ("injection_error", "fail_injection"),
     ("source_process_error", "fail_source_processing")],
)
def test_switch_aliases_read_the_switch_and_are_reset_with_it(options, alias, name):
    switches = options.test_switches
    setattr(switches, name, 7)
    assert getattr(switches, alias) == 7
    with pytest.raises(AttributeError):
        setattr(switches, alias, 1)
    assert alias not in [field.name for field in __import__("dataclasses").fields(switches)]
