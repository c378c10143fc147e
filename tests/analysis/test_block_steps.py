"""The construction steps of the blocks are the class's own: a subclass or a patched class
that replaces one sees its version run while the block is built."""

import ast

import pytest

from tamberlox.keldro.source_analysis.module_model import (
    ClassBlock,
    FunctionBlock,
    ModuleBlock,
    SourceBlock,
)

SOURCE = "@wrap\ndef f(a, *rest, b, **more):\n    # lead\n\n    return a\n"


def function_node():
    return ast.parse(SOURCE).body[0], SOURCE.splitlines(keepends=True)


@pytest.mark.parametrize(
    "base, step",
    [
        (FunctionBlock, "compute_span"),
        (FunctionBlock, "compute_end_line"),
        (FunctionBlock, "find_body_start"),
        (FunctionBlock, "build_line_map"),
        (FunctionBlock, "compute_inline_body"),
        (FunctionBlock, "collect_arguments"),
        (ModuleBlock, "build_line_map"),
        (SourceBlock, "compute_span"),
    ],
)
def test_a_replaced_step_runs_and_can_defer_to_the_built_one(base, step):
    calls = []

    def replaced(self):
        calls.append(step)
        getattr(super(Replacing, self), step)()

    Replacing = type("Replacing", (base,), {step: replaced})
    node, lines = function_node()
    if base is ModuleBlock:
        node = ast.parse(SOURCE)
    built, plain = Replacing(node, lines), base(node, lines)
    assert calls == [step]
    assert vars(built) == vars(plain)


def test_a_replaced_body_lines_property_feeds_the_line_map():
    class Shifted(FunctionBlock):
        @property
        def body_lines(self):
            return ["ab", "c"]

    node, lines = function_node()
    assert Shifted(node, lines).line_map == {(0, 2): 3, (2, 3): 4}


def test_a_patched_class_step_runs(monkeypatch):
    calls = []
    original = ClassBlock.find_body_start

    def find_body_start(self):
        calls.append(self.start_line)
        original(self)

    monkeypatch.setattr(ClassBlock, "find_body_start", find_body_start)
    tree = ast.parse("class C:\n    x = 1\n")
    block = ClassBlock(tree.body[0], ["class C:\n", "    x = 1\n"])
    assert calls == [1]
    assert block.body_start_line == 2


def test_line_maps_share_nothing_a_caller_could_change():
    node, lines = function_node()
    first, second = FunctionBlock(node, lines), FunctionBlock(node, lines)
    assert first.line_map == second.line_map
    assert first.line_map is not second.line_map


def test_a_class_with_its_own_attribute_lookup_is_asked_for_its_steps():
    asked = []

    class Watching(FunctionBlock):
        def __getattribute__(self, name):
            if name == "find_body_start":
                asked.append(name)
            return super().__getattribute__(name)

    node, lines = function_node()
    built = Watching(node, lines)
    assert asked == ["find_body_start"]
    assert vars(built) == vars(FunctionBlock(node, lines))
