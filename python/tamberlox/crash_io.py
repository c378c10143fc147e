"""The blocking steps of a crash report: the wait for another thread's report to end, and the
flush of the reporting client before it is switched off.

They are Python so that a thread blocked in one of them has no C++ frame beneath it: reports are
made from daemon threads too (telemetry senders, the log handler's flush), and at exit the
interpreter ends a daemon thread by unwinding it from where it blocks. Every decision and every
other step is `tamberlox.keldro.telemetry.error_reporting`'s, given here as `steps`.
"""

import functools
import threading

# Reports are made one at a time: otherwise one report could switch the client off while
# another is between its switch-on and its capture.
lock = threading.Lock()


def gated(func, enabled):
    """`only_if_reporting_enabled`: `func` runs only while `enabled()` says so, asked at each
    call."""

    @functools.wraps(func)
    def gate(*args, **kwargs):
        if enabled():
            return func(*args, **kwargs)
        return None

    return gate


def report(steps, capture, subject):
    """One report: the client on, the capture, a bounded flush, the client off. A thread that is
    already reporting (a log line or an error raised inside the SDK) does not report again."""
    if not steps.begin():
        return
    try:
        with lock:
            try:
                client = steps.capture(capture, subject)
                if client is not None:
                    close(steps, client)
            finally:
                steps.switch_off()
    finally:
        steps.end()


def stop(steps):
    """`stop_reporting`: whatever the current client still holds leaves first."""
    close(steps, steps.current_client())
    steps.switch_off()


def close(steps, client):
    """Sends what the client holds, for `steps.flush_timeout` seconds at most, and ends its sender
    thread. The SDK's own failure stays here: it must not reach code that reports a failure."""
    try:
        client.close(timeout=steps.flush_timeout)
    except Exception:
        pass
