"""Saves of a running program's sources reach the program: it runs the new code and keeps its
state. Every test runs `python -m tamberlox run app.py` in a project folder of its own."""

import textwrap

import pytest

from tests.support.running_program import POLLING_APP as APP
from tests.support.running_program import SAVE_PATTERNS, Project, save_in_place
from tests.support.running_program import stop_program as finish

SHOP = """\
orders = []


def price():
    return {price}


def describe():
    orders.append(len(orders))
    return f"price {{price()}} after {{min(len(orders), 1)}} orders"
"""


def shop_text(price):
    return SHOP.format(price=price)


@pytest.fixture
def project(tmp_path):
    project = Project(tmp_path / "project")
    project.write("app.py", APP)
    project.write("shop.py", shop_text(1))
    return project


@pytest.fixture
def running(project):
    program = project.start("run", "app.py")
    program.wait_for("answer: price 1")
    yield program
    program.stop()


@pytest.mark.parametrize("save", SAVE_PATTERNS.values(), ids=SAVE_PATTERNS.keys())
def test_a_save_reaches_the_running_program(project, running, save):
    save(project.path("shop.py"), shop_text(2))
    running.wait_for("Update Module: shop")
    running.wait_for("answer: price 2")
    finish(project, running)


def test_the_module_keeps_its_state(project, running):
    # The new describe() counts the orders the old one took: the list is the same object.
    new_text = shop_text(2).replace("min(len(orders), 1)", "len(orders) > 1")
    save_in_place(project.path("shop.py"), new_text)
    running.wait_for("answer: price 2 after True orders")
    finish(project, running)


def test_saving_the_same_bytes_or_a_touch_reloads_nothing(project, running):
    path = project.path("shop.py")
    save_in_place(path, path.read_text())
    path.touch()
    save_in_place(path, shop_text(3))
    running.wait_for("answer: price 3")
    assert sum("Update Module: shop" in line for line in running.lines) == 1
    finish(project, running)


@pytest.mark.parametrize(
    "broken",
    [
        pytest.param("def price(:\n    return 2\n", id="syntax error"),
        # The old text with one failing statement more: nothing of it may stay applied.
        pytest.param(shop_text(1) + "\nvalue = 1 / 0\n", id="exception in new code"),
    ],
)
def test_a_broken_save_keeps_the_old_code_and_a_fix_applies(project, running, broken):
    save_in_place(project.path("shop.py"), broken)
    running.drain(1.5)
    assert not any("answer: price 2" in line for line in running.lines)
    save_in_place(project.path("shop.py"), shop_text(4))
    running.wait_for("answer: price 4")
    finish(project, running)


def test_a_file_never_imported_is_not_run(project, running):
    project.write("unused.py", "print('unused ran', flush=True)\n")
    save_in_place(project.path("unused.py"), "print('unused ran again', flush=True)\n")
    save_in_place(project.path("shop.py"), shop_text(5))
    running.wait_for("answer: price 5")
    assert not any("unused ran" in line for line in running.lines)
    finish(project, running)


def test_a_deleted_module_leaves_the_program_running(project, running):
    project.path("shop.py").unlink()
    running.drain(1.0)
    project.write("shop.py", shop_text(6))
    running.wait_for("answer: price 6")
    finish(project, running)


def test_deleting_another_loaded_file_keeps_the_reload_before_it(tmp_path):
    project = Project(tmp_path / "project")
    project.write("app.py", APP.replace("import shop", "import shop\nimport tax")
                  + 'print("final:", shop.describe(), flush=True)\n')
    project.write("shop.py", shop_text(1))
    project.write("tax.py", "RATE = 10\n")
    program = project.start("run", "app.py")
    try:
        program.wait_for("answer: price 1")
        save_in_place(project.path("shop.py"), shop_text(2))
        program.wait_for("answer: price 2")
        project.path("tax.py").unlink()
        program.wait_for("out of sync with its sources")
        # The notice follows the rollback: what the program runs after it is what stays.
        finish(project, program)
        assert any(line.startswith("final: price 2") for line in program.lines), program.output()
        assert sum("answer: price 1" in line for line in program.lines) == 1
    finally:
        program.stop()


def test_two_files_saved_together_are_both_reloaded(tmp_path):
    project = Project(tmp_path / "project")
    project.write("app.py", APP.replace("shop.describe()", "shop.describe() + tax.rate()")
                  .replace("import shop", "import shop\nimport tax"))
    project.write("shop.py", shop_text(1))
    project.write("tax.py", "def rate():\n    return ' tax 10'\n")
    program = project.start("run", "app.py")
    try:
        program.wait_for("answer: price 1 after 1 orders tax 10")
        save_in_place(project.path("tax.py"), "def rate():\n    return ' tax 20'\n")
        save_in_place(project.path("shop.py"), shop_text(2))
        program.wait_for("answer: price 2 after 1 orders tax 20")
        finish(project, program)
    finally:
        program.stop()


def test_a_save_during_a_reload_is_not_lost(project, running):
    slow = shop_text(2) + "\nimport time\ntime.sleep(0.5)\n"
    save_in_place(project.path("shop.py"), slow)
    running.wait_for("Update Module: shop")
    save_in_place(project.path("shop.py"), shop_text(7))
    running.wait_for("answer: price 7")
    finish(project, running)


def test_ignored_and_unwatched_files_are_not_reloaded(tmp_path):
    project = Project(tmp_path / "project")
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "remote.py").write_text("def value():\n    return 'remote 1'\n")
    project.write("app.py", APP.replace("shop.describe()", "shop.describe() + remote.value()")
                  .replace("import shop", "import sys\nsys.path.append(%r)\nimport shop\nimport remote"
                           % str(outside)))
    project.write("shop.py", shop_text(1))
    project.write("tamberlox_config.py", textwrap.dedent("""\
        from tamberlox.keldro.config import BaseConfig


        class Config(BaseConfig):
            ignored_paths = ["shop.py"]
    """))
    program = project.start("run", "app.py")
    try:
        program.wait_for("answer: price 1 after 1 ordersremote 1")
        save_in_place(project.path("shop.py"), shop_text(2))
        (outside / "remote.py").write_text("def value():\n    return 'remote 2'\n")
        program.drain(1.5)
        assert not any("price 2" in line or "remote 2" in line for line in program.lines)
        finish(project, program)
    finally:
        program.stop()


def test_ctrl_c_ends_the_run_with_code_zero(project, running):
    running.interrupt()
    assert running.wait() == 0


def test_a_module_run_by_name_reloads_its_package_siblings(tmp_path):
    project = Project(tmp_path / "project")
    project.write("pkg/__init__.py", "")
    project.write("pkg/tool.py", APP.replace("import shop", "import sys\nfrom . import shop\n"
                                             "print('argv', sys.argv[1:], __name__ == '__main__',"
                                             " flush=True)"))
    project.write("pkg/shop.py", shop_text(1))
    program = project.start("run", "-m", "pkg.tool", "--flag", "value")
    try:
        program.wait_for("argv ['--flag', 'value'] True")
        program.wait_for("answer: price 1")
        save_in_place(project.path("pkg/shop.py"), shop_text(2))
        program.wait_for("Update Module: pkg.shop")
        program.wait_for("answer: price 2")
        finish(project, program)
    finally:
        program.stop()
