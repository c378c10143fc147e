"""get_dev_options: a new DevOptions with the production values on every call, sharing the two
records whose changes every call undoes."""

import dataclasses

import pytest

from tamberlox.keldro.foundation import dev_options

PRODUCTION_FIELDS = {
    "test_kind": None,
    "console_logs": False,
    "state_file_path": None,
    "debug": None,
    "sanitize": True,
    "no_debugger": None,
    "ide_client": True,
}
PRODUCTION_TUNING = {"initial_capacity": 5, "buffer_capacity": 50, "flush_period": 30.0,
                     "debug": False}


def own_fields(options):
    return {name: value for name, value in vars(options).items()
            if name not in ("test_switches", "log_tuning")}


def test_each_call_is_a_new_object_over_the_two_shared_records():
    first, second = dev_options.get_dev_options(), dev_options.get_dev_options()
    assert first is not second
    assert first.test_switches is second.test_switches is dev_options._shared_test_switches
    assert first.log_tuning is second.log_tuning is dev_options._shared_log_tuning
    assert own_fields(first) == PRODUCTION_FIELDS


def test_the_object_is_what_the_class_itself_builds():
    # The same fields in the same order as the generated __init__ stores them.
    options = dev_options.get_dev_options()
    built = dev_options.DevOptions()
    assert list(vars(options)) == list(vars(built)) == [f.name for f in
                                                         dataclasses.fields(built)]
    assert options == built


@pytest.mark.parametrize(
    "record, name, changed",
    [
        ("test_switches", "fail_source_processing", True),
        ("test_switches", "telemetry_delay", 2.5),
        ("test_switches", "attach_debugger", False),
        ("log_tuning", "buffer_capacity", 3),
        ("log_tuning", "flush_period", 0.0),
        ("log_tuning", "debug", True),
    ],
)
def test_a_change_to_a_shared_record_is_undone_by_the_next_call(record, name, changed):
    shared = getattr(dev_options.get_dev_options(), record)
    setattr(shared, name, changed)
    dev_options.get_dev_options()
    expected = PRODUCTION_TUNING[name] if record == "log_tuning" else None
    assert getattr(shared, name) == expected
    assert type(getattr(shared, name)) is type(expected)


def test_a_deleted_switch_is_written_again():
    switches = dev_options.get_dev_options().test_switches
    del switches.fail_reload
    dev_options.get_dev_options()
    assert vars(switches)["fail_reload"] is None


def test_a_setter_on_a_shared_record_sees_every_call(monkeypatch):
    written = []
    switches = dev_options._shared_test_switches
    monkeypatch.setattr(
        dev_options.TestSwitches,
        "fail_startup",
        property(lambda self: None, lambda self, value: written.append(value)),
        raising=False,
    )
    dev_options.get_dev_options()
    dev_options.get_dev_options()
    assert written == [None, None]
    monkeypatch.undo()
    assert "fail_startup" in vars(switches)


def test_a_replaced_init_runs_on_every_call(monkeypatch):
    original = dev_options.DevOptions.__init__
    calls = []

    def counting_init(self, *args, **kwargs):
        calls.append(self)
        original(self, *args, **kwargs)
        self.test_kind = "unit"

    monkeypatch.setattr(dev_options.DevOptions, "__init__", counting_init)
    first, second = dev_options.get_dev_options(), dev_options.get_dev_options()
    assert calls == [first, second]
    # The production writes still follow the class's own construction.
    assert own_fields(first) == PRODUCTION_FIELDS


def test_a_replaced_class_in_the_module_is_the_one_built(monkeypatch):
    class Options(dev_options.DevOptions):
        pass

    monkeypatch.setattr(dev_options, "DevOptions", Options)
    options = dev_options.get_dev_options()
    assert type(options) is Options
    assert own_fields(options) == PRODUCTION_FIELDS
