import logging

import pytest

from tamberlox.keldro.foundation.logs import log_manager


@pytest.fixture(autouse=True)
def debug_records():
    """The IDE link tells of dropped events and quiet sends at debug level: let them through."""
    previous = log_manager.level
    log_manager.set_level(logging.DEBUG)
    yield
    log_manager.set_level(previous)
