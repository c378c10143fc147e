"""A logging handler that keeps the records it receives, a telemetry run that keeps the events
it is sent, and the logging library's own record for a logged one, for tests of the system's
logger."""

import logging

from tamberlox.keldro.foundation.logs import log_manager


class RecordList(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


class RecordingRun:
    """A telemetry run that keeps what it is sent."""

    def __init__(self):
        self.events = []

    def send_event(self, event):
        self.events.append(event)

    @property
    def batches(self):
        return [event.records for event in self.events]


TIMES = ("created", "msecs", "relativeCreated")


def library_record(logged):
    """The record Logger.makeRecord makes from the same caller, message and extra fields."""
    extra = {key: getattr(logged, key) for key in ("data", "tags", "markdown")}
    return logging.Logger.makeRecord(
        log_manager.logger, logged.name, logged.levelno, logged.pathname, logged.lineno,
        logged.msg, (), None, logged.funcName, extra, None,
    )


def untimed(record):
    """The record's own fields in order, without the times."""
    return [(key, value) for key, value in vars(record).items() if key not in TIMES]
