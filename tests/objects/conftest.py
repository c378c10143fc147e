import pytest

from support.object_views import RecordingCore, Views, install_core, remove_core
from support.reload_engine import Project, ReloadCore
from tamberlox.keldro.foundation import dev_options


@pytest.fixture
def views(tmp_path):
    return Views(tmp_path)


@pytest.fixture
def core():
    """A Core found by the Core handle for the length of the test."""
    recording = RecordingCore()
    install_core(recording)
    yield recording
    remove_core()


@pytest.fixture
def plain_names(monkeypatch):
    """Developer options that switch anonymising off."""
    options = dev_options.DevOptions()
    options.sanitize = False
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: options)
    return options


@pytest.fixture
def live_module(tmp_path):
    """Makes live modules of real files under a small Core found by the Core handle."""
    from support.live_functions import LiveModule, SmallCore, install, uninstall

    small_core = SmallCore()
    install(small_core)
    made = []

    def make(source, name="livemod"):
        module = LiveModule(tmp_path, source, name)
        module.core = small_core
        made.append(module)
        return module

    yield make
    for module in made:
        module.close()
    uninstall()


@pytest.fixture
def engine(tmp_path):
    """A Core with the real registries, found by the Core handle, and an IDE client that keeps
    the events it is sent."""
    core = ReloadCore(tmp_path)
    install_core(core)
    yield core
    remove_core()


@pytest.fixture
def project(engine):
    """The package `pkg` of the engine's root, loaded as the program loads it."""
    project = Project(engine)
    project.load("pkg", "", package=True)
    yield project
    project.close()
