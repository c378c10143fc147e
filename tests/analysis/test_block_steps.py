"""The construction steps of the blocks are the object's own: a subclass, a patched class (also
one patched after blocks of it were built) or an instance attribute that replaces one sees its
version run while the block is built."""

import ast

import pytest

from tamberlox.keldro.source_analysis.module_model import (
    BodyBlock,
    ClassBlock,
    DefinitionBlock,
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


FUNCTION = "def f(a, b=2):\n    return a\n"
CLASS = "class C(Base):\n    x = 1\n"


def first_definition(source):
    return ast.parse(source).body[0], source.splitlines(keepends=True)


# (class built, source, class the step is patched on, step)
PATCHED_STEPS = [
    (FunctionBlock, FUNCTION, FunctionBlock, "compute_inline_body"),
    (FunctionBlock, FUNCTION, BodyBlock, "find_body_start"),
    (FunctionBlock, FUNCTION, DefinitionBlock, "compute_span"),
    (FunctionBlock, FUNCTION, FunctionBlock, "collect_arguments"),
    (ClassBlock, CLASS, BodyBlock, "build_line_map"),
    (ClassBlock, CLASS, ClassBlock, "compute_end_line"),
]


def recording(original, calls):
    def step(self):
        calls.append(type(self).__name__)
        return original(self)

    return step


@pytest.mark.parametrize("built, source, owner, step", PATCHED_STEPS)
def test_a_step_patched_after_blocks_were_built_runs(built, source, owner, step, monkeypatch):
    node, lines = first_definition(source)
    expected = list(vars(built(node, lines)).items())
    calls = []
    monkeypatch.setattr(owner, step, recording(getattr(owner, step), calls))
    assert list(vars(built(node, lines)).items()) == expected
    assert calls == [built.__name__]


@pytest.mark.parametrize("built, source, owner, step", PATCHED_STEPS)
def test_an_instance_attribute_of_a_step_name_runs(built, source, owner, step):
    node, lines = first_definition(source)
    block = built(node, lines)
    expected = list(vars(built(node, lines)).items())
    calls = []
    setattr(block, step, lambda: calls.append(step) or getattr(built, step)(block))
    if built is FunctionBlock:
        block.arg_names.clear()  # The steps append to the names the block holds.
    built.__post_init__(block)
    assert calls == [step]
    assert [item for item in vars(block).items() if item[0] != step] == expected


def test_post_init_called_again_runs_the_steps_again():
    node, lines = first_definition(FUNCTION)
    block = FunctionBlock(node, lines)
    block.arg_names.clear()
    FunctionBlock.__post_init__(block)
    assert block.arg_names == ["a", "b"]


def test_a_node_subclass_has_its_end_line_read_through_its_class():
    reads = []
    node, lines = first_definition(FUNCTION)

    def end_lineno(self):
        reads.append(type(self).__name__)
        return self.__dict__["end_lineno"]

    node.__class__ = type("Counted", (type(node),), {"end_lineno": property(end_lineno)})
    assert FunctionBlock(node, lines).end_line == 2
    assert reads and set(reads) == {"Counted"}


MODULE_LINES = ["import os\n", "X = 1\n", "\n", "def f():\n", "    return X\n"]


def expected_map(lines, first=1):
    spans, offset = {}, 0
    for number, line in enumerate(lines, first):
        spans[(offset, offset + len(line))] = number
        offset += len(line)
    return spans


def module_block():
    return ModuleBlock(ast.parse("".join(MODULE_LINES)), MODULE_LINES)


def test_a_patched_module_map_step_runs(monkeypatch):
    calls = []
    original = ModuleBlock.build_line_map

    def build_line_map(self):
        calls.append(self.body_start_line)
        original(self)

    monkeypatch.setattr(ModuleBlock, "build_line_map", build_line_map)
    assert module_block().line_map == expected_map(MODULE_LINES) and calls == [1]


@pytest.mark.parametrize("name", ["body_start_line", "end_line"])
def test_a_line_field_behind_a_property_is_read_through_it(monkeypatch, name):
    def store(self, value):
        vars(self)["body_start_line"] = 5

    monkeypatch.setattr(ModuleBlock, name, property(lambda self: vars(self).get(name), store),
                        raising=False)
    assert module_block().line_map == expected_map(MODULE_LINES, first=5)
