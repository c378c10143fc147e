"""Programs that run under plain Python run under `tamberlox run`, and their sources in the
forms editors and generators write them load and reload: a byte order mark, line endings that
flip, a module too deep for the default recursion limit. The developer's configuration hooks
run at their moments, and their failures are shown as the developer's."""

import pytest

from tests.support.running_program import POLLING_APP as APP
from tests.support.running_program import Project, save_in_place
from tests.support.running_program import stop_program as finish

SHOP = '''\
"""A module of a few multi-line functions."""


def price(
    net,
):
    return net * {rate}


def describe():
    label = "price"
    return f"{{label}} {{price(1)}}"
'''


def shop_text(rate):
    return SHOP.format(rate=rate)


def start(project):
    program = project.start("run", "app.py")
    program.wait_for("answer: price")
    return program


@pytest.fixture
def project(tmp_path):
    project = Project(tmp_path / "project")
    project.write("app.py", APP)
    return project


def test_a_file_with_a_byte_order_mark_loads_and_reloads(project):
    project.path("shop.py").write_bytes(b"\xef\xbb\xbf" + shop_text(2).encode())
    program = start(project)
    try:
        assert any("answer: price 2" in line for line in program.lines)
        project.path("shop.py").write_bytes(b"\xef\xbb\xbf" + shop_text(3).encode())
        program.wait_for("answer: price 3")
        finish(project, program)
    finally:
        program.stop()


def test_line_endings_that_flip_are_no_change(project):
    project.write("shop.py", shop_text(2))
    program = start(project)
    try:
        crlf = shop_text(2).replace("\n", "\r\n").encode()
        project.path("shop.py").write_bytes(crlf)
        # A real edit after it, in the CRLF file, is the only change a reload applies.
        project.path("shop.py").write_bytes(crlf.replace(b"net * 2", b"net * 5"))
        program.wait_for("answer: price 5")
        updates = [line for line in program.lines if "Update Function" in line]
        assert len(updates) == 1 and "price" in updates[0]
        finish(project, program)
    finally:
        program.stop()


def test_a_module_too_deep_for_the_default_limits_loads_and_reloads(project):
    deep_sum = " + ".join(["1"] * 600)
    project.write("shop.py", shop_text(2) + f"\nTOTAL = {deep_sum}\n")
    program = start(project)
    try:
        save_in_place(project.path("shop.py"), shop_text(4) + f"\nTOTAL = {deep_sum}\n")
        program.wait_for("answer: price 4")
        finish(project, program)
    finally:
        program.stop()


CONFIG = """\
from tamberlox.keldro.config import BaseConfig


class Config(BaseConfig):
    def on_start(self, argv):
        print("on_start", argv, flush=True)

    def before_reload(self, path):
        print("before_reload", path.name if hasattr(path, "name") else path, flush=True)
        {before}

    def after_reload(self, path, actions):
        print("after_reload", len(actions) > 0, flush=True)
"""


def test_the_configuration_hooks_run_around_a_reload(project):
    project.write("shop.py", shop_text(2))
    project.write("tamberlox_config.py", CONFIG.format(before="pass"))
    program = project.start("run", "app.py", "first")
    try:
        program.wait_for("on_start ['app.py', 'first']")
        program.wait_for("answer: price 2")
        save_in_place(project.path("shop.py"), shop_text(3))
        program.wait_for("before_reload")
        program.wait_for_all(["answer: price 3", "after_reload True"])
        finish(project, program)
    finally:
        program.stop()


def test_a_failing_before_reload_hook_is_shown_and_the_reload_goes_on(project):
    project.write("shop.py", shop_text(2))
    project.write("tamberlox_config.py", CONFIG.format(before="raise ValueError('hook broke')"))
    program = start(project)
    try:
        save_in_place(project.path("shop.py"), shop_text(3))
        program.wait_for("hook broke")
        program.wait_for("answer: price 3")
        finish(project, program)
    finally:
        program.stop()


@pytest.mark.parametrize("config", [
    pytest.param(CONFIG.replace('print("on_start", argv, flush=True)', "raise ValueError('no start')")
                 .format(before="pass"), id="on_start raises"),
    pytest.param("this is not python\n", id="syntax error"),
    pytest.param("import os\n", id="no Config class"),
])
def test_a_broken_configuration_ends_the_run_with_code_one(project, config):
    project.write("shop.py", shop_text(2))
    project.write("tamberlox_config.py", config)
    result = project.run("run", "app.py", env={"KV_PRINT_LOGO": "0"})
    assert result.returncode == 1, result.stdout + result.stderr
    assert "answer:" not in result.stdout


def test_a_file_in_the_encoding_it_declares_loads_and_reloads(project):
    declared = "# -*- coding: latin-1 -*-\n" + shop_text(2).replace('label = "price"',
                                                                   'label = "prix café"')
    project.path("shop.py").write_bytes(declared.encode("latin-1"))
    project.write("app.py", APP)
    program = project.start("run", "app.py")
    try:
        program.wait_for("answer: prix café 2")
        project.path("shop.py").write_bytes(declared.replace("* 2", "* 3").encode("latin-1"))
        program.wait_for("answer: prix café 3")
        finish(project, program)
    finally:
        program.stop()


def test_a_program_that_exits_during_a_reload_lets_the_reload_end_first(project):
    project.write("shop.py", shop_text(2))
    project.write("tamberlox_config.py", CONFIG.format(before="import time; time.sleep(1.0)"))
    project.write("app.py", APP.replace('print("done", flush=True)',
                                        'print("done", flush=True)\nraise SystemExit(3)'))
    program = start(project)
    try:
        save_in_place(project.path("shop.py"), shop_text(3))
        program.wait_for("before_reload")
        # The program ends while the reload still runs the developer's hook: the interpreter
        # does not finalise until the reload is over.
        project.path("stop").write_text("")
        assert program.wait() == 3
        assert any("after_reload True" in line for line in program.lines), program.output()
        assert not any("Fatal Python error" in line for line in program.lines)
    finally:
        program.stop()
