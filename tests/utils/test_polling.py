"""Polling helpers: tries, sleeps between them, and the timeout error."""

import threading

import pytest

from tamberlox.keldro.polling import polling

TIMEOUT_TEXT = "Timeout waiting for condition"


class Recorder:
    """A callable that answers from a script (values, or exceptions to raise) and counts calls."""

    def __init__(self, *script):
        self.script = list(script)
        self.calls = 0

    def __call__(self):
        answer = self.script[min(self.calls, len(self.script) - 1)]
        self.calls += 1
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def sleeps(monkeypatch):
    """The sleeps of the polling module, recorded instead of slept."""
    recorded = []
    monkeypatch.setattr(polling, "sleep", recorded.append)
    return recorded


def test_package_exports_poll_until_only():
    import tamberlox.keldro.polling as package

    assert polling.__all__ == ["poll_until"]
    assert package.__all__ == ["poll_until"]
    assert package.poll_until is polling.poll_until
    assert not hasattr(package, "wait_until")


def test_module_sleeps_with_the_shared_sleep():
    from tamberlox.keldro.utils import common

    assert polling.sleep is common.sleep


@pytest.mark.parametrize("raise_error", [False, True])
def test_poll_until_with_no_tries_only_times_out(sleeps, raise_error):
    condition, on_timeout = Recorder(True), Recorder(None)
    if raise_error:
        with pytest.raises(RuntimeError, match=f"^{TIMEOUT_TEXT}$"):
            polling.poll_until(0, 1.5, condition, on_timeout, raise_error=True)
    else:
        assert polling.poll_until(0, 1.5, condition, on_timeout) is None
    assert (condition.calls, on_timeout.calls, sleeps) == (0, 1, [])


def test_poll_until_returns_the_first_true_result_itself(sleeps):
    condition, on_timeout = Recorder(0, "", 7), Recorder(None)
    assert polling.poll_until(5, 0.5, condition, on_timeout) == 7
    assert (condition.calls, on_timeout.calls, sleeps) == (3, 0, [0.5, 0.5])


def test_poll_until_that_never_succeeds_returns_the_last_false_value(sleeps):
    last = []
    condition, on_timeout = Recorder(0, "", last), Recorder(None)
    assert polling.poll_until(3, 0.2, condition, on_timeout) is last
    assert (on_timeout.calls, sleeps) == (1, [0.2, 0.2, 0.2])


def test_poll_until_raises_timeout_after_the_last_sleep(sleeps):
    on_timeout = Recorder(None)
    with pytest.raises(RuntimeError, match=f"^{TIMEOUT_TEXT}$"):
        polling.poll_until(2, 0.1, Recorder(False), on_timeout, raise_error=True)
    assert (on_timeout.calls, sleeps) == (1, [0.1, 0.1])


@pytest.mark.parametrize("failing", ["condition", "before_try"])
def test_poll_until_tolerates_errors_before_the_last_try(sleeps, failing):
    flaky = Recorder(KeyError("a"), ValueError("b"), "ready" if failing == "condition" else None)
    condition = flaky if failing == "condition" else Recorder("ready")
    before_try = flaky if failing == "before_try" else Recorder(None)
    on_timeout = Recorder(None)
    assert polling.poll_until(3, 0.3, condition, on_timeout, before_try) == "ready"
    assert (before_try.calls, on_timeout.calls, sleeps) == (3, 0, [0.3, 0.3])


def test_poll_until_reraises_the_error_of_the_last_try_unchanged(sleeps):
    error = LookupError("still missing")
    on_timeout = Recorder(None)
    with pytest.raises(LookupError) as raised:
        polling.poll_until(3, 0.4, Recorder(ValueError("x"), error), on_timeout, raise_error=True)
    assert raised.value is error
    # No sleep follows the failed last try, and the timeout hook is not called.
    assert (on_timeout.calls, sleeps) == (0, [0.4, 0.4])


def test_poll_until_default_condition_succeeds_at_once(sleeps):
    before_try = Recorder(None)
    assert polling.poll_until(4, 1.0, before_try=before_try) is True
    assert (before_try.calls, sleeps) == (1, [])


def test_errors_of_on_timeout_reach_the_caller(sleeps):
    with pytest.raises(ZeroDivisionError):
        polling.poll_until(1, 0.1, Recorder(False), Recorder(ZeroDivisionError()))


def test_poll_until_passes_arguments_by_name(sleeps):
    result = polling.poll_until(
        tries=2, delay=0.05, condition=Recorder(None, "y"), on_timeout=Recorder(None)
    )
    assert result == "y" and sleeps == [0.05]


@pytest.mark.parametrize("timeout", [0, 0.0, -1.0])
@pytest.mark.parametrize("raise_on_timeout", [True, False])
def test_wait_until_without_budget_never_checks(sleeps, timeout, raise_on_timeout):
    condition = Recorder(True)
    if raise_on_timeout:
        with pytest.raises(RuntimeError, match=f"^{TIMEOUT_TEXT}$"):
            polling.wait_until(condition, timeout=timeout)
    else:
        assert polling.wait_until(condition, timeout=timeout, raise_on_timeout=False) is False
    assert (condition.calls, sleeps) == (0, [])


def test_wait_until_defaults_check_eight_times(sleeps):
    condition = Recorder(None)
    with pytest.raises(RuntimeError, match=f"^{TIMEOUT_TEXT}$"):
        polling.wait_until(condition)
    assert condition.calls == 8
    assert sleeps == [0.25] * 8


def test_wait_until_counts_the_budget_per_check_not_by_clock(sleeps):
    # Fifty subtractions of 0.1 from 5 leave a tiny positive remainder: one more check follows.
    condition = Recorder(False)
    assert polling.wait_until(condition, interval=0.1, timeout=5, raise_on_timeout=False) is False
    assert condition.calls == 51
    assert sleeps == [0.1] * 51


def test_wait_until_returns_true_once_the_condition_holds(sleeps):
    condition = Recorder(0, None, "yes")
    assert polling.wait_until(condition, interval=0.5, timeout=10) is True
    assert (condition.calls, sleeps) == (3, [0.5, 0.5])


def test_wait_until_passes_errors_of_the_condition_at_once(sleeps):
    condition = Recorder(False, KeyError("boom"), True)
    with pytest.raises(KeyError):
        polling.wait_until(condition, interval=0.5, timeout=10)
    assert (condition.calls, sleeps) == (2, [0.5])


def test_real_sleep_lets_other_threads_make_the_condition_true():
    ready = threading.Event()
    worker = threading.Timer(0.05, ready.set)
    worker.start()
    try:
        assert polling.wait_until(ready.is_set, interval=0.01, timeout=60) is True
    finally:
        worker.cancel()
        worker.join()
