"""A logging handler that keeps the records it receives, for tests of the system's logger."""

import logging


class RecordList(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)
