import pytest

from tamberlox.keldro.foundation import dev_options


@pytest.fixture
def options(monkeypatch):
    """Developer options of a unit self-test; a test sets switches on `options.test_switches`."""
    current = dev_options.DevOptions()
    current.test_kind = "unit"
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: current)
    yield current
    # The switches are one shared record; the production options put them back to unset.
    monkeypatch.undo()
    dev_options.get_dev_options()
