"""Console printers and the way the system ends the process."""

import io
import sys
import textwrap

import pytest

from support.child import run_python
from tamberlox.keldro.foundation import constants, dev_options
from tamberlox.keldro.selftest import test_harness
from tamberlox.keldro.utils import common

RED = "\x1b[38;2;255;0;0m"
BRAND = "\x1b[38;2;255;114;0m"
RESET = "\x1b[0m"


@pytest.fixture
def unit_self_test(monkeypatch):
    """Developer options of a unit self-test, which captures error lines through sys.stderr."""
    options = dev_options.get_dev_options()
    options.test_kind = test_harness.TestKind("unit")
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: options)


def test_unit_self_test_captures_error_lines_in_sys_stderr(unit_self_test, capfd, monkeypatch):
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stderr", replaced)
    common.print_error("captured")
    assert replaced.getvalue() == RED + "captured" + RESET + "\n"
    assert capfd.readouterr().err == ""


def test_print_error_failure_of_the_stream_reaches_the_caller(unit_self_test, monkeypatch):
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stderr", closed)
    with pytest.raises(ValueError):
        common.print_error("lost")


def test_print_error_flushes_its_line():
    # A pipe makes the error stream block-buffered: the line arrives only if it was flushed.
    code = """
    import os
    from tamberlox.keldro.utils import common
    common.print_error("flushed")
    os._exit(0)
    """
    assert run_python(code).stderr == RED + "flushed" + RESET + "\n"


def test_print_coloured_goes_to_stdout_in_the_brand_colour(capfd):
    common.print_coloured("x")
    captured = capfd.readouterr()
    assert (captured.out, captured.err) == (BRAND + "x" + RESET + "\n", "")


def test_print_coloured_error_shows_the_brand_colour_on_the_error_stream(capfd):
    common.print_coloured_error("x")
    captured = capfd.readouterr()
    assert (captured.out, captured.err) == ("", RED + BRAND + "x" + RESET + RESET + "\n")


def test_brand_colour_is_the_constant():
    assert tuple(constants.BRAND_COLOUR) == (255, 114, 0)


FAKE_LOGS = """
import sys, types
records = []

class FakeLogger:
    def __init__(self, name):
        self.name = name
    def info(self, message):
        records.append(("info", self.name, message))
    def error(self, message):
        records.append(("error", self.name, message))

class FakeLogManager:
    def get_logger(self, name):
        return FakeLogger(name)
    def flush(self):
        sys.stdout.write(repr(records))

logs = types.ModuleType("tamberlox.keldro.foundation.logs")
logs.log_manager = FakeLogManager()
"""


def test_show_error_logs_prints_and_exits_with_code_one():
    code = FAKE_LOGS + textwrap.dedent(
        """
        from tamberlox.keldro.utils import common
        from tamberlox.keldro.foundation.constants import messages
        sys.stderr.write(messages.critical_reloader_failure + "|")
        sys.modules[logs.__name__] = logs
        common.show_error()
        print("still running")
        """
    )
    result = run_python(code, check=False)
    notice, line = result.stderr.split("|", 1)
    assert result.returncode == 1
    assert line == RED + notice + RESET + "\n"
    module = "tamberlox.keldro.utils.common"
    assert result.stdout == repr(
        [("error", module, notice), ("info", module, "Exiting with code 1")]
    )


def test_exit_process_from_another_thread_ends_the_whole_process():
    code = """
    import threading, time
    from tamberlox.keldro.utils import common
    threading.Thread(target=common.exit_process, args=(5,)).start()
    while True:
        time.sleep(1)
    """
    assert run_python(code, check=False).returncode == 5


def test_exit_process_with_real_logging_keeps_piped_output():
    code = """
    import atexit, sys
    from tamberlox.keldro.foundation import logs
    from tamberlox.keldro.utils import common
    atexit.register(lambda: print("atexit ran"))
    print("out", end="")
    sys.stderr.write("err")
    common.exit_process(0)
    """
    result = run_python(code, check=False)
    assert (result.returncode, result.stdout, result.stderr) == (0, "out", "err")
