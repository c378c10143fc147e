"""Times a reload's processing of a file into its module model and the diff, against ast.parse.

Run: PYTHONPATH=build/dev/site python bench/model_speed.py [--rounds N] [--seconds S]
     [--only NAME ...]

For each module (synthetic ones of many small functions, and real files of the standard
library) the new text is processed as a reload processes it: a ReloadModuleSource of the file
reads it, rewrites its directive comments, parses it, finds its reload options, builds the model
with the symbol builder and fixes super (read_source), then collects imports, exports and uses
against the source registry and sorts the members (process without saving); the model is then
diffed against the model of the previous version, which differs by one edited function body.
The modules stand in a package that was not loaded through the system, so the load does not
save a package model as well. The cost goal is (reload + diff) <= 2x ast.parse of the same
text, at every size, so the cost grows linearly. The file's read is part of the load; the table
shows what a plain read of the file costs beside it.

Each figure is the best of the rounds: at least --rounds of them, and more until --seconds
have passed for the module and collector setting, so that the best of a small file's fast
rounds has settled as well as a large file's (a few rounds leave the best of a 0.1 ms parse
some tenths too high or too low). A module source pauses the cyclic collector while it reads
and processes a file, and the differ while it compares two models, so the "off" line of
each module is the reload as it runs; the "on" line repeats it with the collector running
throughout, to show what collection would add. ast.parse is always timed with the collector on,
as a program calls it, and both lines of a module divide by the best parse of either run.

A second table splits the build into its stages, each called on its own the way the load calls
it (gc off); their sum leaves out what the load does around them.
"""

import argparse
import ast
import atexit
import gc
import io
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

# The product keeps its caches under HOME, read when it is first imported: a run of the
# benchmark leaves nothing in the user's home.
BENCH_HOME = tempfile.mkdtemp(prefix="tamberlox-bench-home-")
os.environ["HOME"] = BENCH_HOME
atexit.register(shutil.rmtree, BENCH_HOME, True)

from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import (
    ExportCollector,
    ImportCollector,
    ModuleSource,
    ReloadModuleSource,
    SourceRegistry,
    SymbolBuilder,
    UseCollector,
)
from tamberlox.keldro.source_analysis.directives import DirectiveVisitor, rewrite_directive_comments
from tamberlox.keldro.source_analysis.module_diff import ModuleDiff
from tamberlox.keldro.source_analysis.module_model import (
    ModuleBlock,
    ModuleModel,
    _read_source_file,
    _source_lines,
)
from tamberlox.keldro.utils.hook_names import hook_namespace

STAGES = ("rewrite", "parse", "directives", "model", "symbols", "imports", "exports", "uses",
          "sort", "diff")

CONFIG_SOURCE = """\
X = 1
LIMIT = 10
def helper(value):
    return value
class Settings:
    timeout = 3
    retries = 2
"""

SYNTHETIC_HEADER = """\
import os
import benchpkg.config as config
from benchpkg.config import Settings, helper
"""

SYNTHETIC_FUNCTION = '''\

def function_{n}(a, b=2):
    """Adds things."""
    total = a + b + config.X
    if total > Settings.timeout:
        total = helper(total) - {n}
    return os.path.join(str(total), "x")
'''


def synthetic_source(lines):
    """About `lines` lines: a few imports of a tracked module, then small functions using it."""
    per_function = SYNTHETIC_FUNCTION.count("\n")
    count = max(1, (lines - SYNTHETIC_HEADER.count("\n")) // per_function)
    return SYNTHETIC_HEADER + "".join(SYNTHETIC_FUNCTION.format(n=n) for n in range(count))


def source_lines(text):
    """The lines of a text as the parser numbers them, each keeping its ending, split by the rule
    a load splits them by: str.splitlines would also break at form feeds and other separators
    inside a line."""
    return io.StringIO(text, newline="").readlines()


def stdlib_source(relative):
    path = Path(os.__file__).parent / relative
    return path.read_text(encoding="utf-8")


def edited_version(text):
    """The text with one statement added at the top of the body of a function near the middle
    of the file, as an earlier version the developer then edited."""
    tree = ast.parse(text)
    functions = [node for node in ast.walk(tree)
                 if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]
    if not functions:
        return text + "\n_bench_edit = 1\n"
    function = sorted(functions, key=lambda node: node.lineno)[len(functions) // 2]
    first = function.body[0]
    # A decorated statement starts at its first decorator: the new line goes above that.
    start = min([first.lineno] + [node.lineno for node in getattr(first, "decorator_list", ())])
    lines = source_lines(text)
    line = lines[start - 1]
    indent = line[: len(line) - len(line.lstrip())]
    if first.col_offset != len(indent):  # a body on the def's own line
        return text + "\n_bench_edit = 1\n"
    lines.insert(start - 1, f"{indent}_bench_edit = 1\n")
    return "".join(lines)


def write(root, relative, text):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


class ReloadPath:
    """A reload's own processing, under a core whose source registry holds the small tracked
    module that the synthetic files import, processed as a first import processes it."""

    def __init__(self, root):
        self.root = Path(root)
        self.core = SimpleNamespace(
            root=self.root,
            frame_reloader=None,
            debugger=SimpleNamespace(is_debugging=False, traced_paths=set()),
            # The system's log records go out in batches as telemetry events; a real core's
            # telemetry takes them, where a core without one would fail every batch.
            telemetry=SimpleNamespace(run=SimpleNamespace(send_event=lambda event: None)),
        )
        self.core.source_registry = SourceRegistry(self.core)
        hook_namespace.__kv_core__ = self.core
        config_path = write(self.root, "benchpkg/config.py", CONFIG_SOURCE)
        config = self.core.source_registry.create_source(config_path, "benchpkg.config")
        config.read_source()
        config.process(save=False)

    @staticmethod
    def processed_model(source_class, path, module):
        """The model of the file as a source of the class reads and processes it: ModuleSource
        for the version the program runs, as its first import made it; ReloadModuleSource for
        the saved version, as the reload makes it."""
        source = source_class(path, module)
        source.read_source()
        source.process(save=False)
        return source.model


def module_trace(dotted):
    return MemberTrace([MemberKey(part) for part in dotted.split(".")])


class Pipeline:
    """Builds models stage by stage against the registry of the reload path."""

    def __init__(self, reload_path):
        self.root = reload_path.root
        self.registry = reload_path.core.source_registry

    def read(self, path):
        """The text of the file as a load reads it: one read, whose snapshot the model then
        records instead of reading the file again. Untimed, as the text is given to the
        parse alone."""
        data = _read_source_file(path)
        if data is None:
            raise SystemExit(f"cannot read {path} the way a load does")
        return data.decode("utf-8")

    def build(self, text, module, path):
        """The sorted model of the text, and the seconds each build stage took. The text is
        the one `read` just returned for the path, so the model takes that read's snapshot."""
        registry = self.registry
        times = {}
        clock = time.perf_counter
        start = clock()
        rewritten = rewrite_directive_comments(text)
        now = clock(); times["rewrite"] = now - start; start = now
        tree = ast.parse(rewritten)
        now = clock(); times["parse"] = now - start; start = now
        lines = _source_lines(rewritten)
        options = DirectiveVisitor(lines)
        options.run(tree)
        directives = options.node_directives
        now = clock(); times["directives"] = now - start; start = now
        model = ModuleModel(source_block=ModuleBlock(tree, lines), key=MemberKey(module),
                            trace=module_trace(module), file=path, info=registry)
        now = clock(); times["model"] = now - start; start = now
        SymbolBuilder(model, registry, directives).run(tree)
        model.exports = set(model.members.values())
        now = clock(); times["symbols"] = now - start; start = now
        ImportCollector(model, registry, directives).visit(tree)
        now = clock(); times["imports"] = now - start; start = now
        ExportCollector(model, registry, directives).visit(tree)
        now = clock(); times["exports"] = now - start; start = now
        UseCollector(model, registry, directives).visit(tree)
        now = clock(); times["uses"] = now - start; start = now
        model.sort_members()
        times["sort"] = clock() - start
        return model, times


def rounds_of(rounds, min_seconds):
    """Round numbers: at least `rounds`, and on until `min_seconds` have passed."""
    done = 0
    began = time.perf_counter()
    while done < rounds or time.perf_counter() - began < min_seconds:
        done += 1
        yield done


def timed_parse(text):
    gc.collect()
    start = time.perf_counter()
    ast.parse(text)
    return time.perf_counter() - start


def measure_reload(reload_path, name, text, old_text, rounds, min_seconds, collector_on):
    """Best seconds of ast.parse, of a plain read of the file, of the reload's processing and of
    the diff; the number of changes the diff found and the number of rounds run."""
    module = f"benchpkg.{name}"
    new_path = write(reload_path.root, f"new/benchpkg/{name}.py", text)
    old_path = write(reload_path.root, f"old/benchpkg/{name}.py", old_text)
    best = dict.fromkeys(("ast.parse", "read", "reload", "diff", "reload+diff"), float("inf"))
    changes = done = 0
    for done in rounds_of(rounds, min_seconds):
        best["ast.parse"] = min(best["ast.parse"], timed_parse(text))
        start = time.perf_counter()
        new_path.read_bytes()
        best["read"] = min(best["read"], time.perf_counter() - start)
        old = reload_path.processed_model(ModuleSource, old_path, module)
        gc.collect()
        if not collector_on:
            gc.disable()
        try:
            start = time.perf_counter()
            new = reload_path.processed_model(ReloadModuleSource, new_path, module)
            built = time.perf_counter()
            found = ModuleDiff(old=old, new=new).collect_all()
            end = time.perf_counter()
        finally:
            gc.enable()
        for stage, seconds in (("reload", built - start), ("diff", end - built),
                               ("reload+diff", end - start)):
            best[stage] = min(best[stage], seconds)
        changes = len(found)
    return best, changes, done


def measure_stages(pipeline, name, text, old_text, rounds, min_seconds):
    """Best seconds of ast.parse and of each stage, the stages called one by one with the
    collector off."""
    module = f"benchpkg.{name}"
    new_path = write(pipeline.root, f"new/benchpkg/{name}.py", text)
    old_path = write(pipeline.root, f"old/benchpkg/{name}.py", old_text)
    best = dict.fromkeys(STAGES + ("ast.parse",), float("inf"))
    for _ in rounds_of(rounds, min_seconds):
        best["ast.parse"] = min(best["ast.parse"], timed_parse(text))
        old, _ = pipeline.build(pipeline.read(old_path), module, old_path)
        new_text = pipeline.read(new_path)
        assert new_text == text
        gc.collect()
        gc.disable()
        try:
            new, times = pipeline.build(new_text, module, new_path)
            built = time.perf_counter()
            ModuleDiff(old=old, new=new).collect_all()
            times["diff"] = time.perf_counter() - built
        finally:
            gc.enable()
        for stage, seconds in times.items():
            best[stage] = min(best[stage], seconds)
    return best


def milliseconds(seconds):
    return f"{seconds * 1e3:.2f}"


def print_table(rows):
    header = ("module", "lines", "gc", "ast.parse ms", "read ms", "reload ms", "diff ms", "ratio",
              "changes", "rounds")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    print("  ".join(text.rjust(width) if i else text.ljust(width)
                    for i, (text, width) in enumerate(zip(header, widths))))
    for row in rows:
        print("  ".join(str(text).rjust(width) if i else str(text).ljust(width)
                        for i, (text, width) in enumerate(zip(row, widths))))


def print_stages(stage_rows):
    print()
    print("per-stage best ms (gc off), each stage called on its own; 'parse' is the parse "
          "inside the build, 'x parse' is the stage's cost in units of ast.parse")
    print(f"{'module':<22}" + "".join(f"{stage:>11}" for stage in STAGES))
    for name, best in stage_rows:
        print(f"{name:<22}" + "".join(f"{milliseconds(best[stage]):>11}" for stage in STAGES))
        parse = best["ast.parse"]
        print(f"{'  x parse':<22}" + "".join(f"{best[stage] / parse:>11.2f}" for stage in STAGES))


def modules():
    yield "synthetic_40", synthetic_source(40)
    yield "synthetic_1200", synthetic_source(1200)
    yield "synthetic_4000", synthetic_source(4000)
    # Real files of about 40 lines, each of another make: lists of names, four small classes,
    # two functions beside a star import.
    yield "keyword", stdlib_source("keyword.py")
    yield "encodings_utf_8", stdlib_source("encodings/utf_8.py")
    yield "tty", stdlib_source("tty.py")
    yield "enum", stdlib_source("enum.py")
    yield "typing", stdlib_source("typing.py")
    yield "tkinter_init", stdlib_source("tkinter/__init__.py")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9, help="fewest rounds per module")
    parser.add_argument("--seconds", type=float, default=1.0,
                        help="fewest seconds of rounds per module and collector setting")
    parser.add_argument("--only", nargs="*", help="names of the modules to time (default: all)")
    arguments = parser.parse_args()
    rounds = arguments.rounds

    print(f"Python {sys.version.split()[0]}, best of at least {rounds} rounds and "
          f"{arguments.seconds:g} s per row; "
          "ratio = (reload + diff) / ast.parse, goal <= 2.00; 'read' is a plain read of the "
          "file, which the reload's time includes")
    rows = []
    stage_rows = []
    with tempfile.TemporaryDirectory() as root:
        for name, text in modules():
            if arguments.only and name not in arguments.only:
                continue
            # A registry of its own for each module: the models of the files timed before it
            # would make every collection between the rounds longer.
            reload_path = ReloadPath(Path(root) / name)
            pipeline = Pipeline(reload_path)
            old_text = edited_version(text)
            line_count = text.count("\n")
            runs = {collector_on: measure_reload(reload_path, name, text, old_text, rounds,
                                                 arguments.seconds, collector_on)
                    for collector_on in (True, False)}
            stages = measure_stages(pipeline, name, text, old_text, rounds, arguments.seconds)
            # ast.parse is timed the same way in every run: the floor is the best of them all.
            parse = min([best["ast.parse"] for best, _, _ in runs.values()]
                        + [stages["ast.parse"]])
            for collector_on, (best, changes, done) in runs.items():
                rows.append((name if collector_on else "", line_count,
                             "on" if collector_on else "off",
                             milliseconds(parse), milliseconds(best["read"]),
                             milliseconds(best["reload"]), milliseconds(best["diff"]),
                             f"{best['reload+diff'] / parse:.2f}", changes, done))
            stages["ast.parse"] = parse
            stage_rows.append((name, stages))
    print_table(rows)
    print_stages(stage_rows)


if __name__ == "__main__":
    main()
