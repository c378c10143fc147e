"""Body blocks: spans, body starts, line maps, arguments and the module block."""

import ast
import dataclasses
import pickle

import pytest

from tamberlox.keldro.source_analysis.module_model import (
    BodyBlock,
    ClassBlock,
    DefinitionBlock,
    FunctionBlock,
    ModuleBlock,
    TextBlock,
)


def lines_of(source):
    return source.splitlines(keepends=True)


def first_node(source, path=(0,)):
    """The node at `path` (indexes into nested bodies) and the file's lines."""
    node = ast.parse(source)
    for index in path:
        node = node.body[index]
    return node, lines_of(source)


FILLER = "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\n"

# (block class, source, path to the node, start, body start, end, inline)
SPANS = [
    pytest.param(FunctionBlock, FILLER + "def f(): return 1\n", (6,), 7, 7, 7, True,
                 id="one-line-def-on-line-7"),
    pytest.param(FunctionBlock, "def g():\n    pass\ndef f(): return 1\ndef h():\n    pass\n",
                 (1,), 3, 3, 3, True, id="one-line-def-among-others"),
    pytest.param(FunctionBlock, "class C:\n    def m(self):\n        return 1\n", (0, 0), 2, 3, 3,
                 False, id="method-indented-by-spaces"),
    pytest.param(FunctionBlock, "def f():\n\n    # comment\n    return 1\n", (0,), 1, 2, 4, False,
                 id="blank-and-comment-before-body"),
    pytest.param(FunctionBlock, FILLER + "x = 0\nclass Z: pass\n\n@one\n@two(3)\ndef f():\n"
                 "    return 1\n", (8,), 10, 13, 13, False, id="decorated-lines-10-to-12"),
    pytest.param(FunctionBlock, "@dec\ndef f(): return 1\n", (0,), 1, 1, 2, True,
                 id="decorated-one-line"),
    pytest.param(FunctionBlock, "def f(a,\n      b):\n    return a\n", (0,), 1, 3, 3, False,
                 id="header-over-two-lines"),
    pytest.param(FunctionBlock, "x = 0\n@(\n    dec)\ndef f():\n    return 1\n", (1,), 2, 5, 5,
                 False, id="decorator-in-brackets-over-two-lines"),
    pytest.param(FunctionBlock, "@first\n@\\\ndec\ndef f():\n    return 1\n", (0,), 1, 5, 5,
                 False, id="decorator-continued-by-a-backslash"),
    pytest.param(ClassBlock, "@(\n  a\n  @ b)\nclass C:\n    x = 1\n", (0,), 1, 5, 5, False,
                 id="decorator-with-an-operator-at-a-line-start"),
    pytest.param(FunctionBlock, "async def f():\n    await x\n", (0,), 1, 2, 2, False,
                 id="async-def"),
    pytest.param(ClassBlock, "class C(Base):\n    '''Doc.'''\n    x = 1\n", (0,), 1, 2, 3, False,
                 id="class"),
    pytest.param(ClassBlock, "class C: x = 1\n", (0,), 1, 1, 1, True, id="one-line-class"),
    pytest.param(BodyBlock, "for i in range(3):\n    print(i)\n", (0,), 1, 2, 2, False,
                 id="for-statement"),
    pytest.param(FunctionBlock, "class C:\n\tdef m(self):\n\t\treturn 1\n", (0, 0), 2, 3, 3,
                 False, id="method-indented-by-a-tab"),
    pytest.param(FunctionBlock, "class C:\n\t@dec\n\tdef m(self): return 1\n", (0, 0), 2, 2, 3,
                 True, id="decorated-method-indented-by-a-tab"),
    pytest.param(FunctionBlock, "class C:\n\tdef m(self):\n\t\n\t\t# note\n\t\treturn 1\n",
                 (0, 0), 2, 3, 5, False, id="tab-blank-and-tab-comment-before-body"),
    pytest.param(FunctionBlock, "def f():\r\n  \r\n    return 1\r\n", (0,), 1, 2, 3, False,
                 id="blank-line-ending-in-crlf"),
    pytest.param(FunctionBlock, "def f(): \\\n    return 1\n", (0,), 1, 1, 2, True,
                 id="body-continued-from-the-header-line"),
    pytest.param(FunctionBlock, "def f(a:\n      int):\n    return a\n", (0,), 1, 3, 3, False,
                 id="colon-at-line-end-inside-brackets"),
    pytest.param(FunctionBlock, "def f(a=')', b=\"(\"):  # (\n    '''x''' ; return a\n", (0,),
                 1, 2, 2, False, id="brackets-in-strings-and-comments"),
    pytest.param(FunctionBlock, "def f(a='''\n  x'''):\n    return a\n", (0,), 1, 3, 3, False,
                 id="string-default-over-two-lines"),
    pytest.param(FunctionBlock, "def f(\n        # note\n    a):\n    return a\n", (0,), 1, 4, 4,
                 False, id="indented-comment-inside-header"),
    pytest.param(FunctionBlock, "def f():\n    return 1", (0,), 1, 2, 2, False,
                 id="last-line-without-line-ending"),
    pytest.param(FunctionBlock, "@wrap\ndef f(a, *rest, b, **more):\n    # lead\n\n    return a\n",
                 (0,), 1, 3, 5, False, id="decorated-with-a-comment-and-a-blank-before-body"),
    pytest.param(FunctionBlock, "@(\n    wrap\n)\ndef f():\n    pass\n", (0,), 1, 5, 5, False,
                 id="decorator-in-brackets-over-three-lines"),
    pytest.param(FunctionBlock, "def f(\n    a,\n    b,\n):\n    '''doc'''\n    return a\n", (0,),
                 1, 5, 6, False, id="parameters-one-per-line"),
    pytest.param(FunctionBlock, "async def f(a, /, b):\n\n    # note\n    await a\n", (0,), 1, 2,
                 4, False, id="async-def-with-a-blank-and-a-comment-before-body"),
    pytest.param(ClassBlock, "class C(Base):\n    x = 1\n\n    def m(self):\n        pass\n",
                 (0,), 1, 2, 5, False, id="class-with-a-method"),
    pytest.param(ClassBlock, "@decorate\nclass C: pass\n", (0,), 1, 1, 2, True,
                 id="decorated-one-line-class"),
    pytest.param(ClassBlock, "class C:\n\tx = '''a\nb'''\n", (0,), 1, 2, 3, False,
                 id="tab-indented-string-over-two-lines"),
]


@pytest.mark.parametrize("block_class, source, path, start, body_start, end, inline", SPANS)
def test_span_and_body_start(block_class, source, path, start, body_start, end, inline):
    node, lines = first_node(source, path)
    block = block_class(node, lines)
    assert (block.start_line, block.body_start_line, block.end_line) == (start, body_start, end)
    assert block.inline_body is inline
    assert block.node is node


def _without_end_positions(node, monkeypatch):
    for inner in ast.walk(node):
        if hasattr(inner, "end_lineno"):
            inner.end_lineno = None


def _end_positions_switched_off(node, monkeypatch):
    from tamberlox.keldro.utils import platform_info

    monkeypatch.setattr(platform_info, "HAS_END_LINENO", False)


# inspect.getblock, which counts a block without end positions, knows definitions only.
DEFINITION_SPANS = [span for span in SPANS if span.values[0] is not BodyBlock]


@pytest.mark.parametrize("change", [_without_end_positions, _end_positions_switched_off],
                         ids=["nodes-without-end-positions", "end-positions-switched-off"])
@pytest.mark.parametrize("block_class, source, path, start, body_start, end, inline",
                         DEFINITION_SPANS)
def test_spans_without_end_positions_are_counted_alike(change, monkeypatch, block_class, source,
                                                        path, start, body_start, end, inline):
    node, lines = first_node(source, path)
    change(node, monkeypatch)
    block = block_class(node, lines)
    assert (block.start_line, block.body_start_line, block.end_line) == (start, body_start, end)
    assert block.inline_body is inline


def test_one_line_function_on_line_7():
    node, lines = first_node(FILLER + "def f(): return 1\n", (6,))
    block = FunctionBlock(node, lines)
    assert block.body_lines == ["def f(): return 1\n"]
    assert block.body_text == "def f(): return 1"
    assert block.line_map == {(0, len("def f(): return 1\n")): 7}


def test_decorated_definition_spans_its_decorators():
    node, lines = first_node("@first\n@second(1)\nclass C:\n    x = 1\n")
    block = ClassBlock(node, lines)
    assert [ast.unparse(d) for d in block.decorators] == ["first", "second(1)"]
    assert block.decorators is node.decorator_list
    assert block.text == "@first\n@second(1)\nclass C:\n    x = 1"


def test_body_lines_and_text():
    source = "def f():\n    x = 1\n    return x   \n\n"
    block = FunctionBlock(*first_node(source))
    assert block.body_lines == ["    x = 1\n", "    return x   \n"]
    assert block.body_text == "    x = 1\n    return x"
    block.body_lines.append("changed")
    assert block.lines == lines_of(source)


def test_end_line_without_end_position_takes_the_indented_block():
    source = "def f():\n    x = 1\n        # deep\n    # same\n# top\ny = 2\n"
    node, lines = first_node(source)
    node.end_lineno = None
    block = FunctionBlock(node, lines)
    assert block.end_line == 4


# Body lines of 10 and 13 characters starting on line 5.
MAP_SOURCE = "a = 1\nb = 2\nc = 3\ndef f():\n    a = 1\n    bbb = 22\n"


@pytest.fixture
def mapped():
    return FunctionBlock(*first_node(MAP_SOURCE, (3,)))


def test_line_map(mapped):
    assert mapped.body_start_line == 5
    assert mapped.line_map == {(0, 10): 5, (10, 23): 6}


@pytest.mark.parametrize(
    "start, end, expected",
    [(0, 23, [5, 6]), (0, 5, [5]), (5, 10, []), (15, 16, [6]), (16, 23, []), (4.5, 5.0, [5])],
)
def test_lines_in_range(mapped, start, end, expected):
    assert mapped.lines_in_range(start, end) == expected


def test_line_map_counts_characters_not_bytes():
    source = "def f():\n    s = 'é€😀'\n    return s\n"
    block = FunctionBlock(*first_node(source))
    first = len("    s = 'é€😀'\n")
    assert block.line_map == {(0, first): 2, (first, first + len("    return s\n")): 3}


def test_line_map_covers_the_body_without_gaps():
    source = "class C:\n\n    # c\n    x = 1\n    def m(self):\n        pass\n"
    block = ClassBlock(*first_node(source))
    spans = list(block.line_map)
    assert list(block.line_map.values()) == list(range(block.body_start_line, block.end_line + 1))
    assert spans[0][0] == 0
    assert all(left[1] == right[0] for left, right in zip(spans, spans[1:]))
    assert spans[-1][1] == sum(len(line) for line in block.body_lines)


@pytest.mark.parametrize(
    "source, name, arg_names, kwonly_names, kwarg_name",
    [
        ("def f(a, b, *rest, c, **kw): pass\n", "f", ["*rest", "a", "b"], ["c"], "kw"),
        ("def g(x, /, y): pass\n", "g", ["y"], [], None),
        ("def h(): pass\n", "h", [], [], None),
        ("def k(p, /, *, a, b=1): pass\n", "k", [], ["a", "b"], None),
        ("async def m(self, *args, **options): pass\n", "m", ["*args", "self"], [], "options"),
    ],
    ids=["all-kinds", "positional-only", "none", "keyword-only", "async"],
)
def test_argument_names(source, name, arg_names, kwonly_names, kwarg_name):
    block = FunctionBlock(*first_node(source))
    assert block.arg_names == arg_names
    assert block.kwonly_names == kwonly_names
    assert block.kwarg_name == kwarg_name
    assert block.name == name


def test_module_block_spans_the_whole_file():
    source = "".join(f"line_{number} = {number}\n" for number in range(1, 41))
    tree, lines = ast.parse(source), lines_of(source)
    block = ModuleBlock(tree, lines)
    assert (block.start_line, block.body_start_line, block.end_line) == (1, 1, 40)
    assert block.inline_body is False
    assert block.text == source
    assert block.body_text == source
    assert block.text_lines == lines and block.text_lines is not lines
    assert block.body_lines == lines and block.body_lines is not lines
    assert list(block.line_map.values()) == list(range(1, 41))
    assert block.lines_in_range(0, len(lines[0])) == [1]


def test_module_block_of_an_empty_file():
    block = ModuleBlock(ast.parse(""), [])
    assert (block.start_line, block.body_start_line, block.end_line) == (1, 1, 0)
    assert block.line_map == {}
    assert block.text == ""


def test_module_block_has_a_generated_text_form():
    tree = ast.parse("x = 1\n")
    text = repr(ModuleBlock(tree, ["x = 1\n"]))
    assert text.startswith("ModuleBlock(source_node=")
    names = [part.split("=")[0] for part in text[len("ModuleBlock("):].split(", ")
             if "=" in part]
    assert names == ["source_node", "lines", "start_line", "end_line", "directives",
                     "body_start_line", "inline_body", "line_map"]


def test_definition_blocks_have_the_plain_text_form():
    block = FunctionBlock(*first_node("def f(): pass\n"))
    assert repr(block).startswith("<tamberlox.keldro.source_analysis.module_model.FunctionBlock")


@pytest.mark.parametrize(
    "block_class, expected",
    [
        (BodyBlock, ["source_node", "lines", "start_line", "end_line", "directives",
                     "body_start_line", "inline_body", "line_map"]),
        (FunctionBlock, ["source_node", "lines", "start_line", "end_line", "directives",
                         "body_start_line", "inline_body", "line_map", "arg_names",
                         "kwonly_names", "kwarg_name", "name"]),
        (ModuleBlock, ["source_node", "lines", "start_line", "end_line", "directives",
                       "body_start_line", "inline_body", "line_map"]),
    ],
)
def test_field_order_and_constructor_fields(block_class, expected):
    fields = dataclasses.fields(block_class)
    assert [field.name for field in fields] == expected
    assert [field.name for field in fields if field.init] == ["source_node", "lines"]


def test_class_tree():
    assert BodyBlock.__bases__ == (TextBlock,)
    assert DefinitionBlock.__bases__ == (BodyBlock,)
    assert FunctionBlock.__bases__ == ClassBlock.__bases__ == (DefinitionBlock,)
    assert ModuleBlock.__bases__ == (BodyBlock,)


def test_equality_and_hash():
    node, lines = first_node("def f(a):\n    return a\n")
    first, second = FunctionBlock(node, lines), FunctionBlock(node, list(lines))
    assert first == second
    second.line_map[(99, 100)] = 9
    assert first != second
    assert FunctionBlock(*first_node("def f(a):\n    return a\n")) != first
    with pytest.raises(TypeError):
        hash(first)
    tree = ast.parse("x = 1\n")
    assert ModuleBlock(tree, ["x = 1\n"]) == ModuleBlock(tree, ["x = 1\n"])


def test_each_block_has_its_own_lists():
    node, lines = first_node("def f(a, *b, c, **d): pass\n")
    first, second = FunctionBlock(node, lines), FunctionBlock(node, lines)
    assert first.arg_names is not second.arg_names
    assert first.kwonly_names is not second.kwonly_names
    assert first.line_map is not second.line_map
    assert first.arg_names == ["*b", "a"]


def test_restored_block_keeps_computed_fields_and_follows_new_lines():
    source = "@dec\ndef f(a, *rest, k, **kw):\n    # c\n    return a\n"
    node, lines = first_node(source)
    block = FunctionBlock(node, lines)
    state = block.__getstate__()
    assert state["lines"] == [] and block.lines is lines
    restored = pickle.loads(pickle.dumps(block))
    assert restored.lines == []
    assert restored.body_text == ""
    for name in ("start_line", "end_line", "body_start_line", "inline_body", "line_map",
                 "arg_names", "kwonly_names", "kwarg_name", "name"):
        assert getattr(restored, name) == getattr(block, name), name
    restored.lines = lines
    assert restored.body_text == block.body_text == "    # c\n    return a"
    assert restored.lines_in_range(0, 100) == [3, 4]


def test_restored_module_block():
    source = "x = 1\ny = 2\n"
    restored = pickle.loads(pickle.dumps(ModuleBlock(ast.parse(source), lines_of(source))))
    assert restored.text == "" and restored.end_line == 2
    restored.lines = lines_of(source)
    assert restored.text == source
