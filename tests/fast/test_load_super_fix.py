"""The super fix and the debug messages of a load: the file's tree ends up as the fixer's own
visit leaves it wherever its classes stand, an override of the fixer or of the class methods is
used, and the module's logger gets every debug message of the load that it keeps."""

import ast
import logging

import pytest

from support.module_models import write_source
from support.reload_project import install_core
from tamberlox.fast.modules import source_processor
from tamberlox.fast.modules.source_processor import ModuleSource, SuperFixer

CLASSES_EVERYWHERE = """\
import typing

class Top:
    def method(self):
        return 1
    async def later(self):
        return 2
    class Inner:
        def not_fixed(self):
            pass

def function():
    class InFunction:
        def method(self):
            pass
    return InFunction

async def coroutine():
    class InCoroutine:
        def method(self):
            pass

if True:
    class InIf:
        def method(self):
            pass
else:
    class InElse:
        def method(self):
            pass

for item in ():
    class InFor:
        def method(self):
            pass
else:
    class InForElse:
        def method(self):
            pass

while False:
    class InWhile:
        def method(self):
            pass

with open(__file__) as handle:
    class InWith:
        def method(self):
            pass

try:
    class InTry:
        def method(self):
            pass
except Exception:
    class InHandler:
        def method(self):
            pass
else:
    class InTryElse:
        def method(self):
            pass
finally:
    class InFinally:
        def method(self):
            pass

match 1:
    case 1:
        class InCase:
            def method(self):
                pass
    case _:
        pass

class Record(typing.NamedTuple):
    def method(self):
        pass

class Plain(NamedTuple):
    def method(self):
        pass

value = [lambda: 1, {"a": (1, 2)}]
"""


@pytest.fixture
def core(tmp_path, monkeypatch):
    return install_core(tmp_path, monkeypatch)


def loaded_tree(core, text, source_class=ModuleSource):
    path = write_source(core.root / "mod.py", text)
    source = source_class(path, "mod")
    source.read_source()
    return source.tree


def fixed_by_visit(text):
    tree = ast.parse(text)
    return SuperFixer().visit(tree)


@pytest.mark.parametrize(
    "text",
    [
        CLASSES_EVERYWHERE,
        "x = 1\n",
        "",
        '"""Only a docstring."""\n',
        "def f():\n    def g():\n        class C:\n            def m(self):\n                pass\n",
    ],
    ids=["everywhere", "no-class", "empty", "docstring", "nested-functions"],
)
def test_a_loaded_tree_is_fixed_as_the_fixers_visit_fixes_it(core, text):
    tree = loaded_tree(core, text)
    assert ast.dump(tree, include_attributes=True) == ast.dump(
        fixed_by_visit(text), include_attributes=True
    )


def test_the_classes_of_every_statement_list_are_fixed_and_no_others(core):
    tree = loaded_tree(core, CLASSES_EVERYWHERE)
    fixed = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ClassDef) and isinstance(node.body[0], ast.FunctionDef):
            first = node.body[0].body[0]
            if ast.unparse(first) == "if False:\n    super()":
                fixed.add(node.name)
    assert fixed == {
        "Top", "InFunction", "InCoroutine", "InIf", "InElse", "InFor", "InForElse", "InWhile",
        "InWith", "InTry", "InHandler", "InTryElse", "InFinally", "InCase",
    }


def test_a_fixer_put_in_the_module_namespace_is_the_one_that_runs(core, monkeypatch):
    visited = []

    class RecordingFixer:
        def visit(self, tree):
            visited.append(type(tree).__name__)
            return SuperFixer().visit(tree)

    monkeypatch.setattr(source_processor, "SuperFixer", RecordingFixer)
    tree = loaded_tree(core, "class A:\n    def m(self):\n        pass\n")
    assert visited == ["Module"]
    assert isinstance(tree.body[0].body[0].body[0], ast.If)


def test_a_changed_fixer_class_is_visited_as_changed(core, monkeypatch):
    seen = []
    original = SuperFixer.visit_ClassDef

    def visit_class(self, node):
        seen.append(node.name)
        return original(self, node)

    monkeypatch.setattr(SuperFixer, "visit_ClassDef", visit_class)
    loaded_tree(core, "class A:\n    def m(self):\n        pass\n")
    assert seen == ["A"]


def test_an_overriding_source_class_fixes_its_own_way(core):
    class OwnFix(ModuleSource):
        @classmethod
        def run_super_fixer(cls, tree):
            tree.body.append(ast.Pass())
            return tree

    tree = loaded_tree(core, "class A:\n    def m(self):\n        pass\n", OwnFix)
    assert isinstance(tree.body[-1], ast.Pass)
    assert not isinstance(tree.body[0].body[0].body[0], ast.If)


class Recorder:
    def __init__(self):
        self.records = []

    def debug(self, message):
        self.records.append(message)

    def info(self, message):
        self.records.append(message)


class CountingSanitizer:
    def __init__(self):
        self.paths = []

    def path(self, path):
        self.paths.append(path)
        return "<sanitized>"

    def full_name(self, name):
        return name


def test_the_modules_logger_gets_the_messages_of_a_load(core, monkeypatch):
    log = Recorder()
    sanitizer = CountingSanitizer()
    monkeypatch.setattr(source_processor, "logger", log)
    monkeypatch.setattr(source_processor, "sanitizer", sanitizer)
    loaded_tree(core, "class A:\n    pass\n")
    assert log.records[0] == 'Loading source "<sanitized>"'
    assert "Fixing super" in log.records
    assert len(sanitizer.paths) == 1


@pytest.mark.parametrize("level, made", [(logging.INFO, 0), (logging.DEBUG, 1)],
                         ids=["dropped", "logged"])
def test_the_sanitised_path_is_made_only_for_a_record_the_system_logger_keeps(
        core, monkeypatch, level, made):
    sanitizer = CountingSanitizer()
    monkeypatch.setattr(source_processor, "sanitizer", sanitizer)
    monkeypatch.setattr(source_processor.logger.manager, "level", level)
    path = write_source(core.root / "mod.py", "x = 1\n")
    source = ModuleSource(path, "mod")
    source.read_source()
    source.process(save=False)
    assert len(sanitizer.paths) == made
    assert [str(key) for key in source.model.members] == ["x"]
