"""The reload coordinator with the real reload engine: real modules of a package in tmp_path,
saved and reloaded, failing in the developer's code, retried and rolled back."""

import pytest

from support.intake_core import IntakeCore, install, uninstall
from support.reload_engine import Project
from tamberlox.keldro.core.reload_coordinator import ReloadCoordinator
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.objects.module_reload import ModuleUpdate


@pytest.fixture
def project(tmp_path):
    core = install(IntakeCore(tmp_path))
    core.reload_coordinator = ReloadCoordinator(core)
    project = Project(core)
    project.load("pkg", "", package=True)
    yield project
    project.close()
    uninstall()


A_TEXT = 'def greet():\n    return "old"\n'
USER_TEXT = "import pkg.a as a\n\nVALUE = 1\n"


def reload(project, name):
    return project.core.reload_coordinator.reload(project.path(name))


def test_saved_file_is_reloaded_and_its_actions_returned(project):
    a = project.load("pkg.a", A_TEXT)
    project.save("pkg.a", 'def greet():\n    return "new"\n')
    actions = reload(project, "pkg.a")
    assert a.greet() == "new"
    assert isinstance(actions[0], ModuleUpdate)
    assert len(actions) > 1
    assert project.core.reload_coordinator.history == []
    # A completed reload stays: a later rollback (a deleted file) finds nothing to undo.
    project.core.reload_coordinator.rollback()
    assert a.greet() == "new"


def test_file_failing_in_the_developers_code_is_retried_after_the_next_success(project):
    project.load("pkg.a", A_TEXT)
    b = project.load("pkg.b", USER_TEXT)
    coordinator = project.core.reload_coordinator
    project.save("pkg.b", "import pkg.a as a\n\nVALUE = a.LIMIT\n")
    with pytest.raises(UserError) as caught:
        reload(project, "pkg.b")
    assert caught.value.path == project.path("pkg.b")
    assert coordinator.failed_files == [project.path("pkg.b")]
    assert b.VALUE == 1

    project.save("pkg.a", A_TEXT + "\nLIMIT = 5\n")
    actions = reload(project, "pkg.a")
    assert b.VALUE == 5
    assert coordinator.failed_files == []
    updates = [entry for entry in actions if isinstance(entry, ModuleUpdate)]
    assert [update.member.file for update in updates] == [project.path(n) for n in ("pkg.a", "pkg.b")]


def test_retry_that_fails_again_leaves_every_module_of_the_request_as_it_was(project):
    a = project.load("pkg.a", A_TEXT)
    b = project.load("pkg.b", USER_TEXT)
    c = project.load("pkg.c", USER_TEXT)
    coordinator = project.core.reload_coordinator
    project.save("pkg.b", "import pkg.a as a\n\nVALUE = a.LIMIT\n")
    project.save("pkg.c", "import pkg.a as a\n\nVALUE = a.MISSING\n")
    for name in ("pkg.b", "pkg.c"):
        with pytest.raises(UserError):
            reload(project, name)
    assert coordinator.failed_files == [project.path("pkg.b"), project.path("pkg.c")]

    project.save("pkg.a", 'def greet():\n    return "new"\n\nLIMIT = 5\n')
    with pytest.raises(UserError) as caught:
        reload(project, "pkg.a")
    assert caught.value.path == project.path("pkg.c")
    # The reloads of a and of the retried b ran before c failed; both are undone.
    assert a.greet() == "old"
    assert not hasattr(a, "LIMIT")
    assert (b.VALUE, c.VALUE) == (1, 1)
    assert coordinator.failed_files == [project.path("pkg.c")]
    assert coordinator.history == []
