"""Real files of the standard library, loaded and reloaded the way the program does it: saved
again unchanged they give no change; with one statement added to a function body they give an
update of that function (and of its class, whose tree holds it), and only moves besides."""

import ast
import io

import pytest

from support.library_files import FILES, library_text
from support.reload_project import changes_between, install_core


@pytest.fixture
def root(tmp_path, monkeypatch):
    return install_core(tmp_path / "project", monkeypatch).root


def first_edited_function(text):
    """The text with `_edited = 1` added at the top of the first function of the module body or
    of a class body whose body begins a line of its own, and the names that must be updated:
    the function's, after its class's for a method."""
    tree = ast.parse(text)
    candidates = [(node, [node.name]) for node in tree.body if isinstance(node, ast.FunctionDef)]
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            candidates += [
                (method, [node.name, f"{node.name}.{method.name}"])
                for method in node.body
                if isinstance(method, ast.FunctionDef)
            ]
    candidates.sort(key=lambda candidate: candidate[0].lineno)
    lines = io.StringIO(text, newline="").readlines()
    for function, names in candidates:
        first = function.body[0]
        start = min([first.lineno] + [d.lineno for d in getattr(first, "decorator_list", ())])
        # Column offsets count bytes; the statement must begin its line, after tabs or spaces.
        indent = lines[start - 1].encode("utf-8")[: first.col_offset].decode("utf-8", "replace")
        if indent.strip(" \t"):
            continue
        lines.insert(start - 1, f"{indent}_edited = 1\n")
        return "".join(lines), names
    pytest.skip("no function with a body of its own lines")


@pytest.mark.parametrize("relative", FILES)
def test_a_real_file_saved_unchanged_gives_no_change(root, relative):
    text = library_text(relative)
    assert changes_between(root, text, text) == []


@pytest.mark.parametrize("relative", FILES)
def test_an_edited_function_of_a_real_file_is_the_only_update(root, relative):
    text = library_text(relative)
    edited, names = first_edited_function(text)
    changes = changes_between(root, text, edited)
    updates = [change.split(": ")[0] for change in changes if not change.startswith("Move ")]
    assert updates == [f"Update pkg.mod.{name}" for name in names]
