"""Fields that are mostly the same from one record to the next (logger name, level, caller's
file and function, thread, process) are stored only where they differ from the last record's:
records that alternate between sources are each the library's own record, field for field and
in the same order."""

import pytest

from support.log_records import library_record, untimed
from tamberlox.keldro.foundation.logs import log_manager

first = log_manager.get_logger("tamberlox.keldro.foundation.kept_fields_first")
second = log_manager.get_logger("kept fields second")


def info_from_here(logger):
    logger.info("from here")


def warning_from_here(logger):
    logger.warning("warned")


def info_from_compiled_file(logger):
    namespace = {}
    exec(compile("def elsewhere(logger):\n    logger.info('elsewhere')\n", "<kept>", "exec"),
         namespace)
    namespace["elsewhere"](logger)


# The level, function and file of each call's record.
CALLERS = {
    info_from_here: ("INFO", "info_from_here", __file__),
    warning_from_here: ("WARNING", "warning_from_here", __file__),
    info_from_compiled_file: ("INFO", "elsewhere", "<kept>"),
}


@pytest.mark.parametrize(
    "calls",
    [
        [(info_from_here, first), (info_from_here, second), (info_from_here, first)],
        [(info_from_here, first), (warning_from_here, first), (info_from_here, first)],
        [(info_from_here, first), (info_from_compiled_file, first), (info_from_here, first)],
        [(info_from_compiled_file, second), (warning_from_here, first),
         (info_from_compiled_file, second)],
    ],
    ids=["names", "levels", "files", "all"],
)
def test_alternating_sources_make_the_library_records(records, calls):
    for call, logger in calls:
        call(logger)
    assert len(records) == len(calls)
    for logged, (call, logger) in zip(records, calls):
        source = (logged.levelname, logged.funcName, logged.pathname)
        assert (logged.name, source) == (logger.name, CALLERS[call])
        assert untimed(logged) == untimed(library_record(logged))
