"""The operations a block's construction runs, its span (compute_span) and the body lines its line
map is made of, are the object's own: a subclass, a patched class (also one patched after blocks
of it were built) or an instance attribute that replaces one sees its version run while the block
is built. The other steps are the construction's own and give what they always gave."""

import ast

import pytest

from tamberlox.keldro.source_analysis.module_model import (
    AssignBlock,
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
        (ClassBlock, "compute_span"),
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


def test_a_patched_span_is_what_the_later_steps_build_on(monkeypatch):
    """A span moved down by one line moves the body and its line map with it."""

    def compute_span(self):
        self.start_line, self.end_line = 2, 3

    monkeypatch.setattr(ClassBlock, "compute_span", compute_span)
    lines = ["# lead\n", "class C:\n", "    x = 1\n"]
    tree = ast.parse("".join(lines))
    block = ClassBlock(tree.body[0], lines)
    assert (block.start_line, block.body_start_line, block.end_line) == (2, 3, 3)
    assert block.line_map == {(0, 10): 3}


def test_line_maps_share_nothing_a_caller_could_change():
    node, lines = function_node()
    first, second = FunctionBlock(node, lines), FunctionBlock(node, lines)
    assert first.line_map == second.line_map
    assert first.line_map is not second.line_map


def test_a_class_with_its_own_attribute_lookup_is_asked_for_its_steps():
    asked = []

    class Watching(FunctionBlock):
        def __getattribute__(self, name):
            if name in ("compute_span", "body_lines"):
                asked.append(name)
            return super().__getattribute__(name)

    node, lines = function_node()
    built = Watching(node, lines)
    assert asked == ["compute_span", "body_lines"]
    assert vars(built) == vars(FunctionBlock(node, lines))


FUNCTION = "def f(a, b=2):\n    return a\n"
CLASS = "class C(Base):\n    x = 1\n"


def first_definition(source):
    return ast.parse(source).body[0], source.splitlines(keepends=True)


ASSIGNMENT = "x = [\n    1,\n]\n"

# (class built, source, class the step is patched on, step)
PATCHED_STEPS = [
    (FunctionBlock, FUNCTION, DefinitionBlock, "compute_span"),
    (FunctionBlock, FUNCTION, FunctionBlock, "compute_span"),
    (ClassBlock, CLASS, ClassBlock, "compute_span"),
    (AssignBlock, ASSIGNMENT, SourceBlock, "compute_span"),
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
        block.arg_names.clear()  # The construction appends to the names the block holds.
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


@pytest.mark.parametrize("name", ["body_start_line", "end_line"])
def test_a_line_field_behind_a_property_is_read_through_it(monkeypatch, name):
    def store(self, value):
        vars(self)["body_start_line"] = 5

    monkeypatch.setattr(ModuleBlock, name, property(lambda self: vars(self).get(name), store),
                        raising=False)
    assert module_block().line_map == expected_map(MODULE_LINES, first=5)
