"""The transformers behind the injector: where comprehensions are rewritten and with which
scope, and the fixed, typed fields of the native classes."""

import ast
import pathlib

import pytest

from tamberlox.fast.ast_tools.visitors import FastNodeTransformer
from tamberlox.fast.frames import injector as injector_module
from tamberlox.fast.frames.injector import FunctionInjector

ScopeTrackingVisitor = injector_module.ScopeTrackingVisitor
InjectionTransformerBase = injector_module.InjectionTransformerBase
FunctionBodyInjector = injector_module.FunctionBodyInjector
ModuleBodyInjector = injector_module.ModuleBodyInjector


def scope_evals(source):
    """(evaluated text, scope name) of every comprehension rewrite, in tree order."""
    tree = ast.parse(source)
    FunctionInjector.rewrite_scopes(tree)
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "eval":
            text, scope_call = node.args
            found.append((text.value, scope_call.args[0].value))
    return sorted(found)


@pytest.mark.parametrize(
    "source, expected",
    [
        pytest.param("a = [x for x in y]", [("[x for x in y]", "<module>")], id="module"),
        pytest.param(
            "class C:\n    a = [x for x in y]\n    def m(self):\n        return {x for x in y}",
            [("[x for x in y]", "C"), ("{x for x in y}", "m")],
            id="class body and method",
        ),
        pytest.param(
            "a = [[i for i in row] for row in rows]",
            [("[[i for i in row] for row in rows]", "<module>")],
            id="inner comprehension is part of the outer text",
        ),
        pytest.param(
            "def f():\n    def g():\n        return [x for x in y]\n"
            "    if t:\n        def h():\n            return [x for x in y]\n"
            "    return (x for x in z)",
            [("(x for x in z)", "f")],
            id="defs inside a function stay as they are",
        ),
        pytest.param(
            "def f():\n    async def g():\n        return [x for x in y]",
            [("[x for x in y]", "f")],
            id="async def in a function takes the outer name",
        ),
        pytest.param(
            "def f():\n    class K:\n        a = [x for x in y]\n"
            "        def m(self):\n            return [x for x in y]",
            [("[x for x in y]", "f")],
            id="class in a function: its name is not pushed, its methods stay",
        ),
        pytest.param(
            "class C:\n    key = lambda self: {k: 1 for k in self}",
            [("{k: 1 for k in self}", "C")],
            id="lambda takes the enclosing scope",
        ),
        pytest.param(
            "@deco([x for x in y])\nclass C(*[b for b in bases]):\n    pass\n"
            "@deco([x for x in y])\ndef f(a=[x for x in y]):\n    pass",
            [("[b for b in bases]", "C"), ("[x for x in y]", "C")],
            id="class decorators and bases use the class name; function ones stay",
        ),
        pytest.param(
            "async def f():\n    a = [x async for x in y] + [await z for z in w]\n"
            "    return {k: 1 for k in a}",
            [("{k: 1 for k in a}", "f")],
            id="comprehensions that await stay as written",
        ),
        pytest.param(
            "a = [\"q\" + s + '\\\\' for s in y]",
            [("['q' + s + '\\\\' for s in y]", "<module>")],
            id="quotes and backslashes survive",
        ),
    ],
)
def test_comprehension_scopes(source, expected):
    assert scope_evals(source) == sorted(expected)


def test_scope_expression_sits_on_the_comprehension_line():
    tree = ast.parse("x = 1\ny = (\n    [i for i in\n     range(3)])\n")
    FunctionInjector.rewrite_scopes(tree)
    value = tree.body[1].value
    assert {n.lineno for n in ast.walk(value) if hasattr(n, "lineno")} == {3}


def test_visitor_fields_and_scopes():
    visitor = ScopeTrackingVisitor()
    assert isinstance(visitor, FastNodeTransformer)
    assert (visitor.scopes, visitor.in_function) == ([], False)
    with pytest.raises(IndexError, match="list index out of range"):
        visitor.current_scope
    with visitor.push_scope("outer"), visitor.push_scope("inner"):
        assert visitor.current_scope == "inner"
    assert visitor.scopes == []
    with visitor.function_scope():
        assert visitor.in_function is True
    assert visitor.in_function is False


def test_context_managers_keep_their_state_when_the_block_fails():
    visitor = ScopeTrackingVisitor()
    with pytest.raises(RuntimeError):
        with visitor.push_scope("outer"), visitor.function_scope():
            raise RuntimeError
    assert visitor.scopes == ["outer"] and visitor.in_function is True


@pytest.mark.parametrize(
    "name, value",
    [("scopes", ("a",)), ("in_function", 1), ("in_function", None)],
)
def test_visitor_field_types(name, value):
    visitor = ScopeTrackingVisitor()
    with pytest.raises(TypeError):
        setattr(visitor, name, value)
    with pytest.raises(AttributeError):
        delattr(visitor, name)
    with pytest.raises(AttributeError):
        visitor.extra = 1


def test_make_scope_eval():
    visitor = ScopeTrackingVisitor()
    node = ast.parse("\n[a for a in b]").body[0].value
    expression = visitor.make_scope_eval(node, "scope")
    assert ast.unparse(expression) == (
        "eval('[a for a in b]', __kv__.__get_frame_scope__('scope'))"
    )
    assert expression.lineno == 2
    with pytest.raises(TypeError):
        visitor.make_scope_eval(node, None)


def test_visitor_takes_no_arguments():
    with pytest.raises(TypeError):
        ScopeTrackingVisitor(1)


@pytest.mark.parametrize("cls", [InjectionTransformerBase, FunctionBodyInjector, ModuleBodyInjector])
def test_injection_transformers_take_exactly_a_function_injector(cls):
    injector = FunctionInjector(pathlib.Path("/src/app.py"))
    transformer = cls(injector)
    assert transformer.injector is injector and isinstance(transformer, FastNodeTransformer)

    class Derived(FunctionInjector):
        pass

    for wrong in (None, "injector", Derived(pathlib.Path("/x"))):
        with pytest.raises(TypeError, match="FunctionInjector"):
            cls(wrong)
        with pytest.raises(TypeError, match="FunctionInjector"):
            transformer.injector = wrong
    with pytest.raises(AttributeError):
        del transformer.injector


def test_body_injectors_call_back_the_injector(monkeypatch):
    calls = []
    injector = FunctionInjector(pathlib.Path("/src/app.py"))
    tree = ast.parse("class C:\n    def m(self):\n        def inner():\n            pass\n")
    monkeypatch.setattr(
        FunctionInjector, "inject_function", lambda self, node: calls.append(node.name) or node
    )
    assert FunctionBodyInjector(injector).visit(tree) is tree
    assert calls == ["m"]
    # The module pass hands over only the module node.
    module_tree = ast.parse("def f():\n    pass\n")
    ModuleBodyInjector(injector).visit(module_tree)
    assert [type(s).__name__ for s in module_tree.body] == ["If", "Expr", "Try", "If"]
    assert len(module_tree.body[2].body[0].body) == 1  # f itself untouched


def test_interpreted_subclasses_cannot_be_instantiated():
    class Mine(ScopeTrackingVisitor):
        pass

    with pytest.raises(TypeError, match="interpreted classes cannot inherit from compiled"):
        Mine()
