"""A logging handler that keeps the records it receives, and a telemetry run that keeps the events
it is sent, for tests of the system's logger."""

import logging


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
