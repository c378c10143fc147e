"""Source blocks: spans, texts, lambda texts, equality and saved state of the simple kinds."""

import ast
import copy
import dataclasses
import pickle
import textwrap

import pytest

from tamberlox.keldro.source_analysis import module_model
from tamberlox.keldro.source_analysis.directives import NoReload
from tamberlox.keldro.source_analysis.module_model import (
    AssignBlock,
    DictionaryBlock,
    ImportBlock,
    ImportFromBlock,
    LambdaBlock,
    SourceBlock,
    StarImportBlock,
    TextBlock,
)


def parsed(source):
    source = textwrap.dedent(source)
    return ast.parse(source), source.splitlines(keepends=True)


def statement(source, index=0):
    tree, lines = parsed(source)
    return tree.body[index], lines


def make(block_class, source, index=0):
    node, lines = statement(source, index)
    return block_class(node, lines)


# (block class, source, index of the statement, start, end, text of a text block)
SPANS = [
    pytest.param(SourceBlock, "x = 1\n", 0, 1, 1, None, id="plain-one-line"),
    pytest.param(AssignBlock, "a = 1\nb = [\n    1,\n    2,\n]\n", 1, 2, 5, None,
                 id="assign-multi-line"),
    pytest.param(AssignBlock, "n: int = (1 +\n    2)\n", 0, 1, 2, None, id="annotated-assign"),
    pytest.param(ImportBlock, "import os, sys\n", 0, 1, 1, None, id="import"),
    pytest.param(StarImportBlock, "\n\nfrom os.path import *\n", 0, 3, 3, None, id="star-import"),
    pytest.param(ImportFromBlock, "from os import (\n    path,\n    sep,\n)\n", 0, 1, 4, None,
                 id="from-import-multi-line"),
    pytest.param(DictionaryBlock, "d = {\n    'a': 1,\n    'b': 2,\n}   \n", 0, 1, 4,
                 "d = {\n    'a': 1,\n    'b': 2,\n}", id="dictionary"),
    pytest.param(TextBlock, "@dec\ndef f():\n    pass\n", 0, 2, 3, "def f():\n    pass",
                 id="text-of-a-decorated-def"),
    pytest.param(LambdaBlock, "x = 0\nf = lambda a: a\n", 1, 2, 2, None, id="lambda"),
    pytest.param(SourceBlock, "if x:\n    y = 1\n    z = 2\n", 0, 1, 3, None, id="compound"),
]


@pytest.mark.parametrize("block_class, source, index, start, end, text", SPANS)
def test_span_and_text_of_every_kind(block_class, source, index, start, end, text):
    node, lines = statement(source, index)
    block = block_class(node, lines)
    assert (block.start_line, block.end_line) == (start, end)
    assert block.node is node
    assert block.lines is lines
    assert block.directives == set()
    if text is not None:
        assert block.text == text


def test_text_of_a_dictionary_item_value():
    node, lines = statement("d = {\n    'a': [1,\n          2],\n    'b': 3,\n}\n")
    item = TextBlock(node.value.values[0], lines)
    assert (item.start_line, item.end_line) == (2, 3)
    # Whole lines are taken: the key before the value stays.
    assert item.text == "    'a': [1,\n          2],"
    assert item.body_start_line is None


def test_one_line_text_and_text_lines():
    block = make(TextBlock, "value = 42\n")
    assert block.start_line == block.end_line == 1
    assert block.text == "value = 42"
    assert block.text_lines == ["value = 42"]


def test_three_lines_with_trailing_spaces():
    block = make(TextBlock, "value = (1,\n         2,\n         3)   \n\n")
    assert block.text == "value = (1,\n         2,\n         3)"
    assert block.text_lines == ["value = (1,\n", "         2,\n", "         3)"]


def test_text_keeps_indentation_of_the_first_line():
    node, lines = statement("class C:\n    x = {\n        1: 2}\n")
    block = TextBlock(node.body[0], lines)
    assert block.text == "    x = {\n        1: 2}"


def test_text_follows_new_lines():
    node, lines = statement("x = 1\n")
    block = TextBlock(node, lines)
    block.lines = ["x = 2  \n"]
    assert block.text == "x = 2"
    assert (block.start_line, block.end_line) == (1, 1)


def test_node_without_position_fails_construction():
    with pytest.raises(AttributeError):
        SourceBlock(ast.Name(id="x"), ["x\n"])


@pytest.mark.parametrize(
    "source, text, body_text",
    [
        pytest.param("f = lambda x: x + 1\n", "f = lambda x: x + 1", "x + 1", id="simple"),
        pytest.param("handler = lambda: {'a': 1}\n", "handler = lambda: {'a': 1}", "{'a': 1}",
                     id="dict-body"),
        pytest.param("g = lambda s: call(s[1:2], {'k': s})\n",
                     "g = lambda s: call(s[1:2], {'k': s})", "call(s[1:2], {'k': s})",
                     id="call-body-with-colons"),
        pytest.param("h = lambda a: lambda b: a + b\n", "h = lambda a: lambda b: a + b",
                     "lambda b: a + b", id="nested-lambda"),
        pytest.param("k = lambda a={1: 2}: a\n", "k = lambda a={1: 2}: a", "a",
                     id="default-with-colon"),
        pytest.param("m = lambda: None  # note: later\n", "m = lambda: None  # note: later",
                     "None", id="comment-with-colon"),
        pytest.param("s: object = lambda: 'é: x'\n", "s: object = lambda: 'é: x'", "'é: x'",
                     id="annotated-non-ascii"),
        pytest.param(
            "g = (lambda y:\n     call(y[1:2],\n          k=3)\n     )\nz = 1\n",
            "g = (lambda y:\n     call(y[1:2],\n          k=3)\n     )",
            "call(y[1:2],\n          k=3)",
            id="four-lines-in-parentheses",
        ),
    ],
)
def test_lambda_texts(source, text, body_text):
    block = make(LambdaBlock, source)
    assert block.text == text
    assert block.body_text == body_text


def test_lambda_inside_a_class_body():
    node, lines = statement("class C:\n    cb = lambda self: {'x': self}\n")
    block = LambdaBlock(node.body[0], lines)
    assert block.text == "    cb = lambda self: {'x': self}"
    assert block.body_text == "{'x': self}"
    assert (block.start_line, block.end_line) == (2, 2)


def test_lambda_body_without_positions_is_the_text_after_the_last_colon():
    node, lines = statement("handler = lambda: {'a': 1}\n")
    body = node.value.body
    del body.col_offset, body.end_col_offset
    block = LambdaBlock(node, lines)
    assert block.body_text == "1}"


def test_texts_stay_when_lines_change():
    node, lines = statement("f = lambda: 1\n")
    block = LambdaBlock(node, lines)
    block.lines = ["f = lambda: 2\n"]
    assert (block.text, block.body_text) == ("f = lambda: 1", "1")


@pytest.mark.parametrize(
    "block_class, expected",
    [
        (SourceBlock, ["source_node", "lines", "start_line", "end_line", "directives"]),
        (TextBlock, ["source_node", "lines", "start_line", "end_line", "directives",
                     "body_start_line"]),
        (LambdaBlock, ["source_node", "lines", "start_line", "end_line", "directives", "text",
                       "body_text"]),
    ],
)
def test_field_order_and_constructor_fields(block_class, expected):
    fields = dataclasses.fields(block_class)
    assert [field.name for field in fields] == expected
    assert [field.name for field in fields if field.init] == ["source_node", "lines"]


def test_kinds_and_bases():
    assert issubclass(DictionaryBlock, TextBlock)
    for kind in (AssignBlock, TextBlock, ImportBlock, StarImportBlock, ImportFromBlock,
                 LambdaBlock):
        assert kind.__bases__ == (SourceBlock,)
    assert SourceBlock.__module__ == module_model.__name__


def test_star_import_presents_its_from_import():
    block = make(StarImportBlock, "from os import *\n")
    assert isinstance(block.node, ast.ImportFrom)


def test_text_form_is_the_plain_object_form():
    block = make(AssignBlock, "x = 1\n")
    assert repr(block).startswith(f"<{module_model.__name__}.AssignBlock object at ")


def test_equality_compares_class_and_every_field():
    node, lines = statement("x = 1\n")
    first, second = AssignBlock(node, lines), AssignBlock(node, list(lines))
    assert first == second
    # Same text, another node: nodes compare by identity.
    other_node, _ = statement("x = 1\n")
    assert first != AssignBlock(other_node, lines)
    assert first != SourceBlock(node, lines)
    second.directives.add(NoReload(line=1))
    assert first != second


def test_text_blocks_compare_without_a_body_line():
    node, lines = statement("d = {'a': 1}\n")
    assert TextBlock(node.value.values[0], lines) == TextBlock(node.value.values[0], lines)


def test_blocks_are_not_hashable():
    block = make(SourceBlock, "x = 1\n")
    with pytest.raises(TypeError):
        hash(block)
    with pytest.raises(TypeError):
        {block}


def test_each_block_has_its_own_directive_set():
    node, lines = statement("x = 1\n")
    first, second = SourceBlock(node, lines), SourceBlock(node, lines)
    first.directives.add(NoReload(line=1))
    assert second.directives == set()


def test_saved_state_leaves_the_lines_out():
    node, lines = statement("f = lambda: {'a': 1}\n")
    block = LambdaBlock(node, lines)
    block.directives.add(NoReload(line=1))
    state = block.__getstate__()
    assert state["lines"] == []
    assert block.lines is lines
    assert state["start_line"] == 1 and state["end_line"] == 1
    assert state["text"] == "f = lambda: {'a': 1}"
    assert state["body_text"] == "{'a': 1}"
    assert state["directives"] == {NoReload(line=1)}


@pytest.mark.parametrize("restore", [lambda b: pickle.loads(pickle.dumps(b)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_restored_block_has_no_lines_until_rebound(restore):
    node, lines = statement("a = 0\nvalue = [1,\n         2]\n", 1)
    block = AssignBlock(node, lines)
    block.directives.add(NoReload(line=2))
    restored = restore(block)
    assert type(restored) is AssignBlock
    assert restored.lines == []
    assert (restored.start_line, restored.end_line) == (2, 3)
    assert restored.directives == {NoReload(line=2)}
    assert ast.dump(restored.node) == ast.dump(node)


def test_restored_text_block_reads_empty_until_rebound():
    node, lines = statement("d = {'a': 1}\n")
    restored = pickle.loads(pickle.dumps(DictionaryBlock(node, lines)))
    assert restored.text == ""
    assert (restored.start_line, restored.end_line) == (1, 1)
    restored.lines = lines
    assert restored.text == "d = {'a': 1}"


def test_restored_lambda_keeps_its_texts():
    restored = pickle.loads(pickle.dumps(make(LambdaBlock, "f = lambda x: x * 2\n")))
    assert (restored.text, restored.body_text) == ("f = lambda x: x * 2", "x * 2")
