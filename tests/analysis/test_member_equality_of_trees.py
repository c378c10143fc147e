"""Members at one path compare as their syntax trees do, whatever their lines and columns: equal
text moved or re-indented is equal, a changed value, decorator or annotation is not."""

import textwrap

import pytest

from support.reload_project import changes_between, install_core
from support.module_models import write_source
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import ModuleSource
from tamberlox.keldro.utils.ast_utils import ast_equal


@pytest.fixture
def core(tmp_path, monkeypatch):
    return install_core(tmp_path, monkeypatch)


def processed_model(core, relative, text):
    path = write_source(core.root / relative, textwrap.dedent(text))
    source = ModuleSource(path, "pkg.mod")
    source.read_source()
    source.process(save=False)
    return source.model


def member_at(model, dotted):
    return model.find(MemberTrace([MemberKey(part) for part in dotted.split(".")]))


# (old text, new text, member, equal)
PAIRS = {
    "the same lines further down": ("x = [1,\n     2]\n", "\n\ny = 0\nx = [1,\n     2]\n", "x", True),
    "a comment inside the value changed": (
        "x = [1,  # one\n     2]\n",
        "x = [1,  # the first\n     2]\n",
        "x",
        True,
    ),
    "the value changed": ("x = [1,\n     2]\n", "x = [1,\n     3]\n", "x", False),
    "the other statement of a shared line changed": ("a = 1; b = 2\n", "a = 1; b = 3\n", "a", True),
    "this statement of a shared line changed": ("a = 1; b = 2\n", "a = 1; b = 3\n", "b", False),
    "a statement put before it on its line": ("b = 2\n", "a = 1; b = 2\n", "b", True),
    "a decorator of an unchanged class changed": (
        "@first\nclass C:\n    x = 1\n",
        "@second\nclass C:\n    x = 1\n",
        "C",
        False,
    ),
    "a decorated class moved": (
        "@first\nclass C:\n    x = 1\n",
        "z = 0\n@first\nclass C:\n    x = 1\n",
        "C",
        True,
    ),
    "a class body line changed": ("class C:\n    x = 1\n", "class C:\n    x = 2\n", "C", False),
    "a class attribute indented further": (
        "class C:\n  x = [1,\n    2]\n",
        "class C:\n      x = [1,\n    2]\n",
        "C.x",
        True,
    ),
    "a plain assignment made annotated": ("x = 1\n", "x: int = 1\n", "x", False),
    "an unchanged multi-line string": ('s = """a\nb"""\n', 'q = 1\ns = """a\nb"""\n', "s", True),
}


@pytest.mark.parametrize("old_text, new_text, name, equal", PAIRS.values(), ids=PAIRS.keys())
def test_members_compare_as_their_trees_do(core, old_text, new_text, name, equal):
    old = member_at(processed_model(core, "pkg/old.py", old_text), name)
    new = member_at(processed_model(core, "pkg/new.py", new_text), name)
    assert ast_equal(old.block.node, new.block.node) is equal
    assert (old == new) is equal


def test_an_edited_decorator_of_a_class_is_an_update(tmp_path, monkeypatch):
    install_core(tmp_path, monkeypatch)
    changes = changes_between(
        tmp_path,
        "def first(c):\n    return c\n@first\nclass C:\n    x = 1\n",
        "def first(c):\n    return c\n@first\n@first\nclass C:\n    x = 1\n",
    )
    assert changes == ["Update pkg.mod.C: ClassDef[5-6]", "Move pkg.mod.C.x: "]
