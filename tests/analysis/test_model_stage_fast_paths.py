"""The model stage's own shortcuts: line map spans go in with hashes worked out natively, and the
model's exports setter stores natively for the property's own call. Lookups with tuples made by
Python find every span, and any other call of the setter is answered as the pybind11 setter
answers it."""

import ast

import pytest

from support.member_trees import module_trace
from support.module_models import write_source
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis.module_model import FunctionBlock, ModuleBlock, ModuleModel


class Text(str):
    """A line that is no exact text: its map is made from a copy of the lines."""


LINE_SETS = {
    "short": ["import os\n", "X = 1\n", "\n", "def f():\n", "    return X\n"],
    "long": ["x = '" + "a" * 70000 + "'\n"] * 40 + ["def f():\n", "    return 1\n"],
    "subclassed": [Text("def f():\n"), Text("    return 1\n")],
}


def expected_map(lines, first=1):
    spans, offset = {}, 0
    for number, line in enumerate(lines, first):
        spans[(offset, offset + len(line))] = number
        offset += len(line)
    return spans


@pytest.mark.parametrize("name", sorted(LINE_SETS))
def test_every_span_is_found_by_a_tuple_made_in_python(name):
    lines = LINE_SETS[name]
    block = ModuleBlock(ast.parse("".join(lines)), lines)
    expected = expected_map(lines)
    assert block.line_map == expected and expected == block.line_map
    assert list(block.line_map.items()) == list(expected.items())
    for span, number in expected.items():
        assert block.line_map[tuple(list(span))] == number


def test_a_function_body_map_is_found_the_same_way():
    lines = LINE_SETS["long"]
    block = FunctionBlock(ast.parse("".join(lines)).body[-1], lines)
    expected = expected_map(lines[-1:], first=len(lines))
    assert block.line_map == expected and expected == block.line_map


@pytest.fixture
def model(tmp_path):
    source = "import os\n"
    path = write_source(tmp_path / "pkg" / "mod.py", source)
    block = ModuleBlock(ast.parse(source), source.splitlines(keepends=True))
    return ModuleModel(source_block=block, key=MemberKey("pkg.mod"),
                       trace=module_trace("pkg.mod"), file=path, info=None)


def test_the_setter_keeps_the_face_of_a_pybind11_function():
    setter = ModuleModel.__dict__["exports"].fset
    assert setter.__doc__ == "exports(arg0: object, arg1: object) -> None\n"
    assert setter.__qualname__ == "PyCapsule.exports" and setter.__module__ is None


def test_the_property_call_stores_in_the_instance_dict(model):
    exports = {"a"}
    ModuleModel.__dict__["exports"].fset(model, exports)
    assert vars(model)["exports"] is exports and model.exports is exports


@pytest.mark.parametrize(
    "call",
    [lambda fset, model: fset(model),
     lambda fset, model: fset(model, set(), set()),
     lambda fset, model: fset(model, value=set()),
     lambda fset, model: fset()],
    ids=["too few", "too many", "keyword", "none"],
)
def test_other_calls_raise_what_the_pybind11_setter_raises(model, call):
    with pytest.raises(TypeError, match="exports\\(\\): incompatible function arguments"):
        call(ModuleModel.__dict__["exports"].fset, model)
    assert isinstance(vars(model)["exports"], set)


def test_an_instance_without_a_dict_raises_as_before():
    with pytest.raises(AttributeError):
        ModuleModel.__dict__["exports"].fset(object(), set())


MODULE_LINES = LINE_SETS["short"]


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
def test_a_line_field_behind_a_property_is_read_as_the_step_reads_it(monkeypatch, name):
    def store(self, value):
        vars(self)["body_start_line"] = 5

    monkeypatch.setattr(ModuleBlock, name, property(lambda self: vars(self).get(name), store),
                        raising=False)
    assert module_block().line_map == expected_map(MODULE_LINES, first=5)
