"""Times the whole reload of a saved one-function edit, and its apply step, against ast.parse.

Run: PYTHONPATH=build/dev/site python bench/reload_apply.py [--rounds N] [--seconds S]
     [--only NAME ...] [--objects N]

Each module (synthetic, of about 40, 1,200 and 4,000 lines: constants, dicts, small functions
and a few classes with methods) is written to a package in a temporary directory, processed by
the real source processor and run as a module registered in `sys.modules` and in the real module
registry, under a small Core found by the Core handle (real kind, code, module and source
registries; an IDE client that drops what it is sent). Each round saves the other of two
versions of the file, which differ in the body of one function near the middle, with a later
modification time, and reloads it as the reload coordinator does: `ModuleUpdate(...)` reads the
saved file, processes it, diffs its model with the registered one and plans the actions
("plan"), and `run()` applies them, commits the new model and reports ("apply"). "reload" is
the two together. Rounds alternate between the versions, so every round is a real edit of the
running module.

Goals: reload / (2 x ast.parse + 1 ms) <= 1 at every size; the apply step follows the size of
the change, not of the file (about flat across the three sizes); and a reload with --objects
(default 1,000,000) extra small live objects on the heap costs within 10% of one without them.

Each figure is the best of the rounds: at least --rounds of them, and more until --seconds have
passed for the row. The collector runs throughout, as in a program (the source processor and
the differ pause it themselves while they work). Before each round, outside the timing,
gc.collect(1) takes the garbage of the rounds before from the two younger generations, so that
no collection it would trigger lands in the timed round; a full collection there would walk the
million objects of the heap rows and leave the timed round to start with cold caches, which
measures the collection, not the reload. ast.parse is timed with the collector on, as a program
calls it.
"""

import argparse
import ast
import atexit
import gc
import os
import shutil
import sys
import tempfile
import time
import types
from pathlib import Path
from types import SimpleNamespace

# The product keeps its caches under HOME, read when it is first imported: a run of the
# benchmark leaves nothing in the user's home.
BENCH_HOME = tempfile.mkdtemp(prefix="tamberlox-bench-home-")
os.environ["HOME"] = BENCH_HOME
atexit.register(shutil.rmtree, BENCH_HOME, True)

from tamberlox.fast.modules.source_processor import SourceRegistry
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.objects.module_object import ModuleRegistry
from tamberlox.keldro.objects.module_reload import ModuleUpdate
from tamberlox.keldro.utils.code_registry import CodeRegistry
from tamberlox.keldro.utils.hook_names import HookNames, hook_namespace

IDE_LINK = "tamberlox.keldro.ide.ide_link"

HEADER = """\
import os

LIMIT = 10
NAMES = ["a", "b", "c"]
TABLE = {"x": 1, "y": 2, "z": 3}
"""

FUNCTION = '''\

def function_{n}(a, b=2):
    """Adds things."""
    total = a + b + LIMIT
    if total > TABLE["x"]:
        total = total - {n}
    return os.path.join(str(total), "x")
'''

CLASS = '''\

class Shape_{n}:
    sides = {n}
    options = {{"fill": True, "width": {n}}}

    def __init__(self, size):
        self.size = size

    def area(self):
        return self.size * self.sides

    def scaled(self, factor):
        return Shape_{n}(self.size * factor)
'''

CONSTANTS = """\

WIDTH_{n} = {n}
LABELS_{n} = {{"name": "label_{n}", "order": {n}}}
"""

# One class and one pair of constants per so many functions.
CLASS_EVERY = 10


def synthetic_source(lines):
    """About `lines` lines: a header, then functions with a class and constants among them."""
    parts = [HEADER]
    n = 0
    while sum(part.count("\n") for part in parts) < lines - FUNCTION.count("\n"):
        parts.append(FUNCTION.format(n=n))
        if n % CLASS_EVERY == CLASS_EVERY - 1:
            parts.append(CLASS.format(n=n))
            parts.append(CONSTANTS.format(n=n))
        n += 1
    return "".join(parts)


EDITS = ("in place", "+1 line")


def edited_version(text, edit):
    """The text with the body of the middle function changed: "in place" rewrites one of its
    statements, so every other definition keeps its lines; "+1 line" adds a statement, so the
    definitions below it move one line down."""
    tree = ast.parse(text)
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    function = functions[len(functions) // 2]
    lines = text.splitlines(keepends=True)
    first = function.body[1]
    if edit == "in place":
        lines[first.lineno - 1] = "    edited = total = a + b + LIMIT\n"
    else:
        lines.insert(first.lineno - 1, "    edited = 1\n")
    return "".join(lines)


class BenchIde:
    def send(self, event):
        pass


class BenchCore:
    """The registries a reload reads, as a real Core holds them."""

    def __init__(self, root):
        self.root = root
        self.kind_registry = KindRegistry()
        self.code_registry = CodeRegistry()
        self.module_registry = ModuleRegistry(self)
        self.source_registry = SourceRegistry(self)
        self.ide_client = BenchIde()
        self.frame_reloader = None
        self.debugger_bridge = SimpleNamespace(is_debugging=False)
        self.debugger = SimpleNamespace(is_debugging=False, traced_paths=set())
        # The system's log records go out in batches as telemetry events.
        self.telemetry = SimpleNamespace(run=SimpleNamespace(send_event=lambda event: None))

    @property
    def module_info(self):
        return self.source_registry

    def report_action(self, action):
        pass


def ide_events():
    """The IDE link's three reload events, until the IDE link is built."""
    module = types.ModuleType(IDE_LINK)
    for name in ("ClearErrors", "ModuleUpdateEvent", "LineProfileClear"):
        setattr(module, name, lambda *args, **kwargs: None)
    return module


def write(path, text, mtime):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.encode("utf-8"))
    os.utime(path, (mtime, mtime))
    return path


class LoadedModule:
    """A module of the package `benchpkg`, loaded as the program loads it, and saved and
    reloaded as the reload coordinator reloads it."""

    def __init__(self, core, root, name, text, edit):
        self.core = core
        self.name = f"benchpkg.{name}"
        self.path = root / "benchpkg" / f"{name}.py"
        self.texts = (text, edited_version(text, edit))
        self.saves = 0
        self.mtime = time.time() - 3600
        write(self.path, text, self.mtime)
        source = core.source_registry.create_source(self.path, self.name)
        source.read_source()
        source.process()
        # The code the import hooks run: compiled from the processed tree, which gives every
        # method its __class__ cell, as the loader does.
        source.compile_and_inject(save=False)
        code = source.code
        module = types.ModuleType(self.name)
        module.__file__ = str(self.path)
        sys.modules[self.name] = module
        exec(code, module.__dict__)
        core.module_registry.add(code, module)
        self.module = module

    def save_next(self):
        """Saves the other version of the file, with a later modification time."""
        self.saves += 1
        write(self.path, self.texts[self.saves % 2], self.mtime + self.saves)

    def plan(self):
        model = self.core.source_registry.get_model(self.path)
        return ModuleUpdate(member=model, core=self.core, history=[])

    def close(self):
        sys.modules.pop(self.name, None)


def rounds_of(rounds, min_seconds):
    """Round numbers: at least `rounds`, and on until `min_seconds` have passed."""
    done = 0
    began = time.perf_counter()
    while done < rounds or time.perf_counter() - began < min_seconds:
        done += 1
        yield done


def timed_parse(text):
    gc.collect(1)
    start = time.perf_counter()
    ast.parse(text)
    return time.perf_counter() - start


def measure(loaded, rounds, min_seconds):
    """Best seconds of ast.parse, of planning, of applying and of the whole reload; the number
    of actions of the last reload and the number of rounds run."""
    best = dict.fromkeys(("ast.parse", "plan", "apply", "reload"), float("inf"))
    actions = done = 0
    for done in rounds_of(rounds, min_seconds):
        text = loaded.texts[(loaded.saves + 1) % 2]
        best["ast.parse"] = min(best["ast.parse"], timed_parse(text))
        loaded.save_next()
        gc.collect(1)
        start = time.perf_counter()
        update = loaded.plan()
        planned = time.perf_counter()
        update.run()
        end = time.perf_counter()
        for stage, seconds in (("plan", planned - start), ("apply", end - planned),
                               ("reload", end - start)):
            best[stage] = min(best[stage], seconds)
        actions = len(update.actions)
    # The edited function runs its new body.
    edited = loaded.module.__dict__[edited_name(loaded)]
    assert ("edited" in edited.__code__.co_varnames) == (loaded.saves % 2 == 1)
    return best, actions, done


def edited_name(loaded):
    tree = ast.parse(loaded.texts[0])
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    return functions[len(functions) // 2].name


class Small:
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


def milliseconds(seconds):
    return f"{seconds * 1e3:.2f}"


def print_table(header, rows):
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(text).rjust(width) if i else str(text).ljust(width)
                        for i, (text, width) in enumerate(zip(row, widths))))


def modules():
    yield "synthetic_40", synthetic_source(40)
    yield "synthetic_1200", synthetic_source(1200)
    yield "synthetic_4000", synthetic_source(4000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9, help="fewest rounds per row")
    parser.add_argument("--seconds", type=float, default=1.0, help="fewest seconds per row")
    parser.add_argument("--only", nargs="*", help="names of the modules to time (default: all)")
    parser.add_argument("--objects", type=int, default=1_000_000,
                        help="extra live objects of the heap rows")
    arguments = parser.parse_args()

    print(f"Python {sys.version.split()[0]}, best of at least {arguments.rounds} rounds and "
          f"{arguments.seconds:g} s per row, collector on; ratio = reload / (2 x ast.parse + "
          "1 ms), goal <= 1.00; apply goal: about flat across sizes; heap goal: "
          f"reload with {arguments.objects:,} extra objects within 10% of none")
    sys.modules[IDE_LINK] = ide_events()
    rows = []
    heap_rows = []
    with tempfile.TemporaryDirectory() as root:
        core = BenchCore(Path(root))
        hook_namespace.install(HookNames.core, core)
        package = types.ModuleType("benchpkg")
        package.__path__ = [str(Path(root) / "benchpkg")]
        sys.modules["benchpkg"] = package
        loaded_modules = []
        for name, text in modules():
            if arguments.only and name not in arguments.only:
                continue
            for number, edit in enumerate(EDITS):
                loaded = LoadedModule(core, Path(root), f"{name}_{number}", text, edit)
                loaded_modules.append(loaded)
                best, actions, done = measure(loaded, arguments.rounds, arguments.seconds)
                parse = best["ast.parse"]
                rows.append((name, edit, text.count("\n"), milliseconds(parse),
                             milliseconds(best["plan"]), milliseconds(best["apply"]),
                             milliseconds(best["reload"]),
                             f"{best['reload'] / (2 * parse + 1e-3):.2f}", actions, done))
                # The same reload again right away, with the extra objects alive throughout:
                # the modules loaded later would otherwise add to the second figure too.
                kept = [Small(i) for i in range(arguments.objects)]
                gc.collect()
                heavy, _, heavy_done = measure(loaded, arguments.rounds, arguments.seconds)
                del kept
                gc.collect()
                heap_rows.append((name, edit, best["reload"], heavy["reload"], heavy_done))
        for loaded in loaded_modules:
            loaded.close()
        sys.modules.pop("benchpkg", None)
        delattr(hook_namespace, HookNames.core)
    print_table(("module", "edit", "lines", "ast.parse ms", "plan ms", "apply ms", "reload ms", "ratio",
                 "actions", "rounds"), rows)
    print()
    print_table(("module", "edit", "reload ms", f"+{arguments.objects:,} objects ms", "change",
                 "rounds"),
                [(name, edit, milliseconds(none), milliseconds(extra),
                  f"{(extra / none - 1):+.0%}", done)
                 for name, edit, none, extra, done in heap_rows])


if __name__ == "__main__":
    main()
