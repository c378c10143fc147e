"""Stand-ins for the services that the Core creates, for code run in a child process.

`install()` puts a recording stand-in in the place of each service the Core's construction and
run reach by dotted name (the module attribute where the module exists, a module of its own
where it does not), and `StandInCore` is a Core whose console, user id and file watcher
operations are stand-ins too. Every stand-in appends what happened to it to `EVENTS`
in order, so a child can print the order in which the Core created and started its services.
`log_lines()` sends the system's log records to the standard output, one line each, at once
(`say` writes such a line).
"""

import importlib
import logging
import os
import sys
import types

EVENTS = []


class Service:
    """A service that records its creation (with its arguments) and each call of start/stop."""

    name = "service"

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs
        EVENTS.append(("create", self.name))

    def start(self):
        EVENTS.append(("start", self.name))

    def stop(self, *args, **kwargs):
        EVENTS.append(("stop", self.name))


def service(name, **attributes):
    return type(name, (Service,), {"name": name, **attributes})


class DebuggerBridge(Service):
    name = "debugger"
    # A child sets this before the Core is made to pretend an attached debugger.
    is_debugging = False


class Telemetry(Service):
    name = "telemetry"

    def start_run_creation(self, core):
        # The run is created for the Core that holds this client.
        EVENTS.append(("start_run_creation", self.name if core.telemetry is self else "?"))


class DebuggerState:
    def capture(self):
        EVENTS.append(("capture", "debugger_state"))


def recorded(name, real):
    """`real` itself does the work; its creation is recorded under `name`."""

    def create(*args, **kwargs):
        EVENTS.append(("create", name))
        return real(*args, **kwargs)

    return create


def install_import_hooks():
    EVENTS.append(("install", "import_hooks"))


def module(name):
    """The module `name`, or a new empty one in its place when it is not built."""
    try:
        return importlib.import_module(name)
    except ImportError:
        stand_in = types.ModuleType(name)
        sys.modules[name] = stand_in
        return stand_in


def install():
    """Puts the stand-ins in place. Returns nothing; the Core reads them at its calls."""
    module("tamberlox.keldro.utils.debugger_state").debugger_state_instance = DebuggerState()
    module("tamberlox.keldro.debugger.debugger_bridge").DebuggerBridge = DebuggerBridge
    existing = [
        ("tamberlox.fast.modules.source_processor", "ModuleInfo", "module_info"),
        ("tamberlox.keldro.objects.module_object", "ModuleRegistry", "module_registry"),
        ("tamberlox.keldro.utils.code_registry", "CodeRegistry", "code_registry"),
        ("tamberlox.keldro.objects.kind_registry", "KindRegistry", "kind_registry"),
    ]
    for module_name, attribute, name in existing:
        owner = module(module_name)
        setattr(owner, attribute, recorded(name, getattr(owner, attribute)))
    module("tamberlox.keldro.integrations.integration_registry").IntegrationRegistry = service(
        "integrations")
    module("tamberlox.keldro.core.reload_coordinator").ReloadCoordinator = service(
        "reload_coordinator")
    module("tamberlox.keldro.ide.ide_link").IdeClient = service("ide_client")
    module("tamberlox.keldro.frames.frame_runtime").FrameReloader = service("frame_reloader")
    module("tamberlox.keldro.core.import_hooks").install_import_hooks = install_import_hooks


def stand_in_core_class():
    """A Core whose operations built beside the record are stand-ins that record their calls."""
    from tamberlox.keldro.core.core import Core

    class StandInCore(Core):
        def init_user_id(self):
            EVENTS.append(("init_user_id", "core"))
            self.telemetry = Telemetry()

        def create_file_watcher(self):
            EVENTS.append(("create_file_watcher", "core"))
            self.file_watcher = service("file_watcher")(core=self)

        def print_logo(self):
            EVENTS.append(("print_logo", "core"))
            say("LOGO")

        def report_watched_files(self, count):
            EVENTS.append(("report_watched_files", "core"))

    if not hasattr(Core, "hard_exit"):
        # The interrupt handler's stand-in until the Core has its own.
        def hard_exit(self, signal, frame):
            self.on_exit(0)
            os._exit(0)

        StandInCore.hard_exit = hard_exit
    return StandInCore


class Runner:
    """A program runner: `run` calls `body`."""

    def __init__(self, body, path="app.py"):
        self.body = body
        self.path = path

    def run(self):
        self.body()

    def log_data(self):
        return {"module": "app", "path": self.path}


def say(text):
    """Writes a line to the standard output at once. Straight to the file descriptor: a signal
    handler that logs may run inside a flush of sys.stdout, which must not be entered again."""
    os.write(1, (text + "\n").encode())


class PrintLines(logging.Handler):
    def emit(self, record):
        say(f"[log] {record.getMessage()}")


def log_lines():
    from tamberlox.keldro.foundation.logs import log_manager

    log_manager.logger.addHandler(PrintLines())
