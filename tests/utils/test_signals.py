"""The signal registry: callbacks by priority, and signals that no callback takes keep their action.

Every dispatch runs in a child process, which sends itself the signal: the registry and the
signal handlers are process-wide and outlive a test.
"""

import dataclasses
import json
import signal
import textwrap
import typing

import pytest

from support.child import run_python
from tamberlox.keldro.utils import common

PRELUDE = """
import json, os, signal, sys
from tamberlox.keldro.utils.common import SignalCallback, Signals

calls = []

def recorder(label):
    def handler(signum, frame):
        calls.append([label, int(signum), type(frame).__name__])
    return handler

def callback(label, signals, priority):
    return SignalCallback(handler=recorder(label), signals=signals, priority=priority)
"""


def run_child(body, **kwargs):
    return run_python(PRELUDE + textwrap.dedent(body), **kwargs)


def child_json(body):
    return json.loads(run_child(body).stdout.splitlines()[-1])


def test_signal_callback_record():
    fields = dataclasses.fields(common.SignalCallback)
    assert [f.name for f in fields] == ["handler", "signals", "priority"]
    assert fields[1].type == typing.List[signal.Signals]
    record = common.SignalCallback(handler=print, signals=[signal.SIGINT], priority=3)
    assert record == common.SignalCallback(print, [signal.SIGINT], 3)
    with pytest.raises(TypeError):
        common.SignalCallback(handler=print, signals=[signal.SIGINT])


def test_callbacks_run_by_priority_then_registration_order():
    calls = child_json(
        """
        Signals.register(callback("low", [signal.SIGINT], 0))
        Signals.register(callback("mid-a", [signal.SIGINT], 5))
        Signals.register(callback("term only", [signal.SIGTERM], 99))
        Signals.register(callback("high", [signal.SIGINT], 10))
        Signals.register(callback("twice named", [signal.SIGINT, signal.SIGINT], 5))
        Signals.install()
        os.kill(os.getpid(), signal.SIGINT)
        print(json.dumps(calls))
        """
    )
    sigint = int(signal.SIGINT)
    assert calls == [
        ["high", sigint, "frame"],
        ["mid-a", sigint, "frame"],
        ["twice named", sigint, "frame"],
        ["low", sigint, "frame"],
    ]


def test_record_registered_twice_runs_twice_and_later_records_take_part():
    calls = child_json(
        """
        Signals.install()
        first = callback("first", [signal.SIGUSR1], 0)
        Signals.register(first)
        Signals.register(first)
        os.kill(os.getpid(), signal.SIGUSR1)
        Signals.register(callback("later", [signal.SIGUSR1], 1))
        os.kill(os.getpid(), signal.SIGUSR1)
        print(json.dumps([c[0] for c in calls]))
        """
    )
    assert calls == ["first", "first", "later", "first", "first"]


def test_add_is_registration_under_the_other_name():
    calls = child_json(
        """
        Signals.add(callback("added", [signal.SIGUSR1], 0))
        Signals.register(callback("registered", [signal.SIGUSR1], 1))
        Signals.install()
        os.kill(os.getpid(), signal.SIGUSR1)
        print(json.dumps([c[0] for c in calls]))
        """
    )
    assert calls == ["registered", "added"]


def test_registration_from_another_thread_waits_for_the_next_install():
    result = child_json(
        """
        import threading
        Signals.install()
        record = callback("t", [signal.SIGUSR2], 0)
        thread = threading.Thread(target=Signals.register, args=(record,))
        thread.start(); thread.join()
        before = signal.getsignal(signal.SIGUSR2) == signal.SIG_DFL
        Signals.install()
        os.kill(os.getpid(), signal.SIGUSR2)
        print(json.dumps([before, [c[0] for c in calls]]))
        """
    )
    assert result == [True, ["t"]]


def test_raising_handler_stops_lower_priorities_and_surfaces_in_main_thread():
    result = child_json(
        """
        def fail(signum, frame):
            raise LookupError("stop here")
        Signals.register(callback("low", [signal.SIGUSR1], 0))
        Signals.register(SignalCallback(handler=fail, signals=[signal.SIGUSR1], priority=5))
        Signals.register(callback("high", [signal.SIGUSR1], 9))
        Signals.install()
        try:
            os.kill(os.getpid(), signal.SIGUSR1)
            caught = None
        except LookupError as error:
            caught = str(error)
        print(json.dumps([caught, [c[0] for c in calls]]))
        """
    )
    assert result == ["stop here", ["high"]]


def test_install_takes_only_signals_with_a_callback():
    actions = child_json(
        """
        watched = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
        previous = {s.name: signal.getsignal(s) for s in watched}
        Signals.register(callback("hup", [signal.SIGHUP], 0))
        Signals.install()
        Signals.install()
        now = {name: signal.getsignal(getattr(signal, name)) for name in previous}
        print(json.dumps({name: now[name] is previous[name] for name in now}
                         | {"hup is dispatcher": now["SIGHUP"] is Signals.handle}))
        """
    )
    assert actions == {
        "SIGINT": True,
        "SIGTERM": True,
        "SIGHUP": False,
        "hup is dispatcher": True,
    }


def test_sigint_without_callback_still_interrupts():
    result = run_child(
        """
        Signals.register(callback("term", [signal.SIGTERM], 0))
        Signals.install()
        try:
            os.kill(os.getpid(), signal.SIGINT)
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted", calls)
        """
    )
    assert result.stdout.strip() == "interrupted []"


@pytest.mark.parametrize("callback_signal", [None, "SIGINT"])
def test_sigterm_without_callback_ends_the_process(callback_signal):
    register = (
        f'Signals.register(callback("other", [signal.{callback_signal}], 0))'
        if callback_signal
        else ""
    )
    result = run_child(
        f"""
        {register}
        Signals.install()
        print("before", flush=True)
        os.kill(os.getpid(), signal.SIGTERM)
        print("still running")
        """,
        check=False,
    )
    assert (result.returncode, result.stdout) == (-signal.SIGTERM, "before\n")


@pytest.mark.parametrize(
    "sent, outcome",
    [
        ("SIGTERM", "ended by SIGTERM"),
        ("SIGINT", "KeyboardInterrupt"),
    ],
)
def test_dispatcher_gives_a_signal_no_callback_takes_its_previous_action(sent, outcome):
    # The dispatcher is on the signal, but the only record no longer names it.
    result = run_child(
        f"""
        record = callback("gone", [signal.{sent}], 0)
        Signals.register(record)
        Signals.install()
        assert signal.getsignal(signal.{sent}) is Signals.handle
        record.signals.clear()
        try:
            os.kill(os.getpid(), signal.{sent})
            print("no effect", calls)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", calls)
        """,
        check=False,
    )
    if outcome == "ended by SIGTERM":
        assert (result.returncode, result.stdout) == (-signal.SIGTERM, "")
    else:
        assert (result.returncode, result.stdout.strip()) == (0, "KeyboardInterrupt []")


def test_ignored_signal_stays_ignored_through_the_dispatcher():
    result = run_child(
        """
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        record = callback("gone", [signal.SIGUSR1], 0)
        Signals.register(record)
        Signals.install()
        record.signals.clear()
        os.kill(os.getpid(), signal.SIGUSR1)
        Signals.handle(signal.SIGUSR1, None)
        print("alive", calls, signal.getsignal(signal.SIGUSR1) is Signals.handle)
        """
    )
    assert result.stdout.strip() == "alive [] True"


FAULT_SIGNALS = ["SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"]


def test_fault_signals_are_never_taken():
    # The child has no fault handler of the interpreter's either: the fault takes its default
    # action only if the registry left it alone.
    result = run_child(
        f"""
        import ctypes, faulthandler
        names = {FAULT_SIGNALS!r}
        Signals.register(callback("fault", [getattr(signal, n) for n in names], 100))
        Signals.install()
        taken = [n for n in names if signal.getsignal(getattr(signal, n)) is not signal.SIG_DFL]
        print("taken", taken, faulthandler.is_enabled(), flush=True)
        ctypes.string_at(0)
        print("survived the fault")
        """,
        check=False,
        timeout=30,
    )
    assert result.stdout == "taken [] False\n"
    assert result.returncode == -signal.SIGSEGV
