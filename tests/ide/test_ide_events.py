"""Every event as the IDE receives it: its exact line on a real connection, and the data logged
with it."""

import json
import logging
import sys
import threading
from pathlib import PurePosixPath, PureWindowsPath
from types import SimpleNamespace

import pytest

from support.ide_peer import (  # noqa: F401
    connected,
    executed,
    ide_settings,
    messages_of,
    peer,
    start_client,
)
from tamberlox.keldro.foundation import dev_options
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.ide.ide_link import (
    ClearErrors,
    FileErrorEvent,
    FrameErrorEvent,
    Handshake,
    LineProfile,
    LineProfileClear,
    ModuleUpdateEvent,
    StackUpdate,
    UserErrorEvent,
)
from tamberlox.keldro.objects.value_kinds import NestingFunctionObject, VariableObject
from tamberlox.keldro.telemetry.sanitizer import sanitizer

PATH = PurePosixPath("/work/app/main.py")


def user_error(path):
    try:
        exec(compile("\n\nraise ValueError('bad value')", str(path), "exec"), {})
    except ValueError as raised:
        return UserError(exception=raised, path=path, tb=raised.__traceback__)


class CodeMove(NestingFunctionObject.Move):
    """A code-move action as the function kinds make one, with only what the event reads."""

    def __init__(self, obj, start_line, end_line):
        self.obj, self.start_line, self.end_line = obj, start_line, end_line


class ToolKind(VariableObject):
    """An object kind registered by an integration, whose name is its namespace."""

    namespace = "Graphene"
    type_name = "OrderedType"


def action(name, obj, start_line, end_line, blink=True):
    return SimpleNamespace(name=name, obj=obj, start_line=start_line, end_line=end_line,
                           blink=blink)


class Frame:
    """A tracked frame with what a stack update reads of it."""

    def __init__(self, name, stale, first_line, body_line, end_line, file="/work/app/main.py"):
        self.interpreter_frame = sys._getframe()
        self.file = file
        self.fullname = name
        self.symbol = SimpleNamespace(
            block=SimpleNamespace(body_start_line=body_line, end_line=end_line))
        self.first_line = first_line
        self.stale = stale

    def is_stale(self):
        return self.stale


class Stacks:
    def __init__(self, stacks):
        self.stacks = stacks

    def snapshot(self):
        return dict(self.stacks)


class Thread:
    """A thread as a stack snapshot keys it: by identity, with its identifier."""

    def __init__(self, ident):
        self.ident = ident


def stack_update():
    """A stack update of two threads, one with a stale and a live frame, one with only a stale
    frame; and the live frame."""
    live = Frame("app.main.serve", False, 10, 12, 20)
    stale = Frame("app.main.old", True, 30, 31, 40)
    busy, idle = Thread(12), Thread(40)
    return StackUpdate(Stacks({busy: [stale, live], idle: [stale]})), live


ERROR = user_error(PATH)

# (event, its exact line on the wire)
WIRE = [
    (ClearErrors(PureWindowsPath(r"C:\app\main.py")),
     rb'{"ID": "ClearErrors", "VERSION": "0.1.0", "path": "C:\\app\\main.py"}'),
    (ClearErrors(PurePosixPath("/work/caf\u00e9/m\u00e4in.py")),
     rb'{"ID": "ClearErrors", "VERSION": "0.1.0", "path": "/work/caf\u00e9/m\u00e4in.py"}'),
    (LineProfile(PATH, {7: 1500, 9: 40}, False, 9),
     b'{"ID": "LineProfile", "VERSION": "0.1.0", "timing": {"7": 1500, "9": 40}, '
     b'"stop": false, "line": 9, "path": "/work/app/main.py"}'),
    (LineProfileClear(PATH, [(4, 5), (12, 20)]),
     b'{"ID": "LineProfileClear", "VERSION": "0.1.0", "ranges": [[4, 5], [12, 20]], '
     b'"path": "/work/app/main.py"}'),
    (ModuleUpdateEvent(PATH, []),
     b'{"ID": "ModuleUpdate", "VERSION": "0.1.0", "actions": [], "path": "/work/app/main.py"}'),
    (ModuleUpdateEvent(PATH, [CodeMove(NestingFunctionObject, 3, 9),
                              action("Update", VariableObject, 11, 12),
                              action("Update", ToolKind, 14, 14, blink=False)]),
     b'{"ID": "ModuleUpdate", "VERSION": "0.1.0", "actions": ['
     b'{"name": "Move", "obj": "Function", "line_start": -1, "line_end": -1, '
     b'"blink": true}, '
     b'{"name": "Update", "obj": "Variable", "line_start": 11, "line_end": 12, "blink": true}, '
     b'{"name": "Update", "obj": "Graphene.OrderedType", "line_start": 14, "line_end": 14, '
     b'"blink": false}], "path": "/work/app/main.py"}'),
    (UserErrorEvent(ERROR),
     b'{"ID": "UserError", "VERSION": "0.1.1", "line": 3, "msg": "ValueError: bad value", '
     b'"path": "/work/app/main.py"}'),
    (FrameErrorEvent(ERROR),
     b'{"ID": "FrameError", "VERSION": "0.1.2", "line": 3, "msg": "ValueError: bad value", '
     b'"path": "/work/app/main.py"}'),
    (Handshake("0.9.1"), b'{"ID": "Handshake", "VERSION": "0.1.0", "version": "0.9.1"}'),
]


@pytest.mark.parametrize("event, expected", WIRE, ids=[type(e).__name__ for e, _ in WIRE])
def test_an_event_reaches_the_ide_as_its_exact_line(event, expected, connected, peer):
    connected.send(event)
    assert peer.read_line() == expected + b"\n"


def test_a_stack_update_lists_the_live_frames_of_every_thread(connected, peer):
    event, live = stack_update()
    busy, idle = event.stacks.stacks
    connected.send(event)
    line = peer.read_line()
    assert line.isascii()
    assert json.loads(line) == {
        "ID": "StackUpdate",
        "VERSION": "0.1.0",
        "content": {
            str(busy.ident): [{"frame_id": id(live.interpreter_frame), "path": "/work/app/main.py",
                    "stale": False, "fullname": "app.main.serve", "body_lineno": 12,
                    "end_lineno": 20, "handler_lineno": 10}],
            str(idle.ident): [],
        },
    }
    entry = json.loads(line)["content"][str(busy.ident)][0]
    assert list(entry) == ["frame_id", "path", "stale", "fullname", "body_lineno",
                           "end_lineno", "handler_lineno"]


def test_the_error_events_differ_only_in_their_identity():
    user, frame = UserErrorEvent(ERROR).to_dict(), FrameErrorEvent(ERROR).to_dict()
    assert {k: v for k, v in user.items() if k not in ("ID", "VERSION")} == \
        {k: v for k, v in frame.items() if k not in ("ID", "VERSION")}
    assert issubclass(FrameErrorEvent, UserErrorEvent)
    assert issubclass(UserErrorEvent, FileErrorEvent)
    event = FileErrorEvent(ERROR)
    assert (event.path, event.error) == (PATH, ERROR)
    assert (FileErrorEvent.ID, FileErrorEvent.VERSION) == ("FileError", "0.1.0")


def test_a_line_profile_in_a_self_test_run_reports_steady_timings(monkeypatch):
    options = dev_options.DevOptions()
    options.test_kind = "ide"
    monkeypatch.setattr(dev_options, "get_dev_options", lambda: options)
    event = LineProfile(PATH, {7: 1500, 9: 40}, True, 7)
    assert event.to_json(event.to_dict()) == (
        '{"ID": "LineProfile", "VERSION": "0.1.0", "timing": {"7": 100, "9": 100}, '
        '"stop": true, "line": 7, "path": "/work/app/main.py"}')
    assert event.timing == {7: 100, 9: 100}


def test_events_are_logged_with_their_anonymised_data(connected, peer, records):
    secret = PurePosixPath("/home/someone/secret_project/main.py")
    hidden = sanitizer.path(secret)
    assert hidden != str(secret)
    error = user_error(secret)
    expected = [
        (ClearErrors(secret), logging.INFO, {"path": hidden}),
        (LineProfile(secret, {3: 5}, True, 3), logging.DEBUG,
         {"stop": True, "timing": {3: 5}, "line": 3, "path": hidden}),
        (LineProfileClear(secret, [(1, 2)]), logging.INFO, {"ranges": [(1, 2)], "path": hidden}),
        (ModuleUpdateEvent(secret, []), logging.INFO, {"actions": [], "path": hidden}),
        (UserErrorEvent(error), logging.INFO,
         {"line": 3, "msg": "ValueError: bad value", "path": hidden}),
        (Handshake("0.9.1"), logging.INFO, {}),
    ]
    for event, _, _ in expected:
        connected.send(event)
        peer.read_line()
    sent = messages_of(records, "Sending event ")
    assert [(r.msg, r.levelno, r.data) for r in sent] == [
        ("Sending event " + event.ID, level, data) for event, level, data in expected
    ]
    assert list(sent[1].data) == ["stop", "timing", "line", "path"]


def test_a_stack_update_logs_anonymised_names_and_is_left_as_it_was():
    event, live = stack_update()
    live.file = "/home/someone/secret_project/main.py"
    live.fullname = "secret_project.main.serve"
    busy = next(iter(event.stacks.stacks)).ident
    described = event.describe()["content"][busy][0]
    assert described["path"] == sanitizer.path(live.file)
    assert described["fullname"] == sanitizer.full_name(live.fullname)
    payload = event.payload()["content"][busy][0]
    assert (payload["path"], payload["fullname"]) == (live.file, live.fullname)


def test_events_from_many_threads_arrive_as_whole_lines(connected, peer):
    senders, each = 8, 50
    start = threading.Barrier(senders)

    def send_many(number):
        start.wait()
        for index in range(each):
            connected.send(LineProfileClear(f"/work/t{number}.py", [(index, index)] * 40))

    threads = [threading.Thread(target=send_many, args=(n,)) for n in range(senders)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seen = {}
    for _ in range(senders * each):
        message = json.loads(peer.read_line())
        seen.setdefault(message["path"], []).append(message["ranges"][0][0])
    assert seen == {f"/work/t{n}.py": list(range(each)) for n in range(senders)}
