"""A record names its thread from what the previous record read while nothing that read
depended on changed; after any change between two records the second names the thread as
`threading.current_thread().name` does."""

import threading
import types

import pytest

from tamberlox.keldro.foundation.logs import log_manager


def rename_thread(monkeypatch, finalizers):
    monkeypatch.setattr(threading.current_thread(), "name", "renamed")


def replace_thread_dict(monkeypatch, finalizers):
    thread = threading.current_thread()
    stock = thread.__dict__
    thread.__dict__ = dict(stock, _name="own dict replaced")
    finalizers.append(lambda: setattr(thread, "__dict__", stock))


def stand_in_under_the_ident(monkeypatch, finalizers):
    stand_in = threading.Thread(name="stand-in")
    monkeypatch.setitem(threading._active, threading.get_ident(), stand_in)


def copied_active_table(monkeypatch, finalizers):
    table = dict(threading._active)
    table[threading.get_ident()] = threading.Thread(name="in the copy")
    monkeypatch.setattr(threading, "_active", table)


def class_wide_name(monkeypatch, finalizers):
    monkeypatch.setattr(threading.Thread, "name", property(lambda self: "class-wide"))


def swap_getter_code(monkeypatch, finalizers):
    getter = threading.Thread.name.fget
    monkeypatch.setattr(getter, "__code__", (lambda self: "swapped getter").__code__)


def getter_given_in_place(monkeypatch, finalizers):
    name = threading.Thread.name
    stock = (name.fget, name.fset, name.fdel, name.__doc__)
    name.__init__(lambda self: "getter given in place", name.fset)
    finalizers.append(lambda: name.__init__(*stock))


def replaced_get_ident(monkeypatch, finalizers):
    monkeypatch.setitem(threading._active, 4242, threading.Thread(name="under 4242"))
    monkeypatch.setattr(threading, "get_ident", lambda: 4242)


def replaced_current_thread(monkeypatch, finalizers):
    fake = types.SimpleNamespace(name="fake current thread")
    monkeypatch.setattr(threading, "current_thread", lambda: fake)


@pytest.mark.parametrize(
    "change",
    [rename_thread, replace_thread_dict, stand_in_under_the_ident, copied_active_table,
     class_wide_name, swap_getter_code, getter_given_in_place, replaced_get_ident,
     replaced_current_thread],
)
def test_a_change_between_records_renames_the_next_record(monkeypatch, records, change):
    logger = log_manager.get_logger("tamberlox.keldro.foundation.kept_thread_name")
    finalizers = []
    try:
        logger.info("before")
        logger.info("kept")
        change(monkeypatch, finalizers)
        expected = threading.current_thread().name
        logger.info("after")
    finally:
        for undo in reversed(finalizers):
            undo()
        monkeypatch.undo()
    logger.info("restored")
    stock = threading.current_thread().name
    assert [logged.threadName for logged in records] == [stock, stock, expected, stock]
    assert expected != stock
