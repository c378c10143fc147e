"""Real files of the standard library, instrumented for frame restarts: every definition keeps
its docstring and the instrumented module compiles."""

import ast
import copy
import types

import pytest

from support.library_files import FILES, LIBRARY, library_text
from tamberlox.fast.frames.injector import FunctionInjector


def docstrings(tree):
    """The docstring of the module and of every definition, by the definition's name and line."""
    found = {("<module>", 0): ast.get_docstring(tree, clean=False)}
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            found[(node.name, node.lineno)] = ast.get_docstring(node, clean=False)
    return found


@pytest.mark.parametrize("relative", FILES)
def test_an_instrumented_real_file_keeps_its_docstrings(relative):
    tree = ast.parse(library_text(relative))
    injected = FunctionInjector(LIBRARY / relative).inject(copy.deepcopy(tree))
    assert docstrings(injected) == docstrings(tree)


@pytest.mark.parametrize("relative", FILES)
def test_an_instrumented_real_file_compiles(relative):
    tree = ast.parse(library_text(relative))
    code = FunctionInjector(LIBRARY / relative).compile_injected(tree)
    assert isinstance(code, types.CodeType)
