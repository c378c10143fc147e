"""A usage service and a background runner that tests put in the telemetry module's place.

`StandInService` answers run creation as it is scripted and records every payload it gets;
`RecordingRunner` starts each task on a daemon thread, as the module's own runner does, and
keeps the threads so a test can wait for every send to be over.
"""

import threading
from types import SimpleNamespace


class Answer(SimpleNamespace):
    """What the request layer gives back: the status and the decoded body."""


class Endpoint:
    Request = dict

    def __init__(self, answer):
        self.answer = answer
        self.payloads = []

    def __call__(self, payload):
        self.payloads.append(payload)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class StandInService:
    def __init__(self, answer):
        self.run_endpoint = Endpoint(answer)


class RecordingRunner:
    def __init__(self):
        self.threads = []
        self.critical = []

    def __call__(self, task, critical=False):
        thread = threading.Thread(target=task, daemon=True, name="tamberlox-session")
        self.threads.append(thread)
        self.critical.append(critical)
        thread.start()
        return thread

    def join(self, count, timeout=30):
        """Waits until `count` tasks were started and all of them ended."""
        done = threading.Event()
        for _ in range(int(timeout * 100)):
            if len(self.threads) >= count:
                break
            done.wait(0.01)
        assert len(self.threads) >= count, f"{len(self.threads)} tasks started, not {count}"
        for thread in list(self.threads):
            thread.join(timeout)
            assert not thread.is_alive()


class SentEvent:
    """An event that records the run it was sent with."""

    def __init__(self, name, sent):
        self.name = name
        self.sent = sent

    def send(self, run):
        self.sent.append((self.name, run))


def stand_in_core(watched=(), ignored=(), debugging=False):
    return SimpleNamespace(
        config=SimpleNamespace(watched_paths=list(watched), ignored_paths=list(ignored)),
        debugger_bridge=SimpleNamespace(is_debugging=debugging),
    )
