"""The symbol builder reads node fields, the open containers and the model classes' __init__ by
shortcuts that hold only for the stock pieces: a node class of the developer's own, a stack of
another deque class and an __init__ replaced after the builder used the class must each be
seen as an ordinary read, call or construction sees them."""

import ast
import collections

import pytest

from support.member_trees import make_root
from support.source_registries import FakeRegistry, registry_class  # noqa: F401 (fixture)
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.fast.modules.source_processor import SymbolBuilder
from tamberlox.keldro.source_analysis.module_model import (
    ClassMember,
    FunctionMember,
    MethodMember,
    VariableMember,
)


def run_builder(root):
    builder = SymbolBuilder(root, FakeRegistry(), {})
    builder.run(root.block.node)
    return builder


class RenamingName(ast.Name):
    """A name whose identifier is computed: the builder must read the property."""

    @property
    def id(self):
        return "renamed"

    @id.setter
    def id(self, value):
        pass


class Assign(ast.Assign):
    """An assignment whose targets come from a property over the parsed ones (named as the
    stock class, which the handlers are chosen by)."""

    @property
    def targets(self):
        return self.__dict__["targets"] + [ast.Name(id="extra", ctx=ast.Store())]

    @targets.setter
    def targets(self, value):
        self.__dict__["targets"] = value


def with_renaming_name(statement):
    statement.targets[0].__class__ = RenamingName


def with_extra_targets(statement):
    statement.__class__ = Assign


@pytest.mark.parametrize(
    "change, keys",
    [
        (lambda statement: None, ["x"]),
        (with_renaming_name, ["renamed"]),
        (with_extra_targets, ["x", "extra"]),
    ],
    ids=["parsed", "name-subclass", "assign-subclass"],
)
def test_node_fields_are_read_as_their_class_answers(change, keys):
    root = make_root("x = 1\n")
    change(root.block.node.body[0])
    run_builder(root)
    assert list(root.members) == [MemberKey(key) for key in keys]


def test_a_field_missing_from_a_node_raises_the_ordinary_error():
    root = make_root("x = 1\n")
    del root.block.node.body[0].targets
    with pytest.raises(AttributeError, match="'Assign' object has no attribute 'targets'"):
        run_builder(root)


class RecordingDeque(collections.deque):
    def __init__(self, calls):
        super().__init__()
        self.calls = calls

    def append(self, item):
        self.calls.append(("append", type(item).__name__))
        super().append(item)

    def pop(self):
        self.calls.append(("pop",))
        return super().pop()


def test_a_stack_of_another_deque_class_has_its_own_methods_called():
    root = make_root("class C:\n    y = 1\n")
    builder = SymbolBuilder(root, FakeRegistry(), {})
    calls = []
    builder.scope_stack = RecordingDeque(calls)
    builder.scope_stack.extend([root])
    builder.run(root.block.node)
    assert calls == [("append", "ClassMember"), ("pop",)]
    assert list(builder.scope_stack) == [root]
    assert list(root.members[MemberKey("C")].members) == [MemberKey("y")]


def test_an_init_replaced_after_the_builder_used_the_class_is_called(monkeypatch):
    run_builder(make_root("x = 1\n"))
    calls = []
    original = VariableMember.__init__

    def recording_init(self, *args, **kwargs):
        calls.append(kwargs["key"])
        original(self, *args, **kwargs)

    monkeypatch.setattr(VariableMember, "__init__", recording_init)
    root = make_root("y = 2\n")
    run_builder(root)
    assert calls == [MemberKey("y")]
    assert list(root.members) == [MemberKey("y")]


def class_looking_root(source):
    """A root whose instances report a class member as their class: isinstance then answers by
    that report, and the builder must ask as isinstance does."""
    stock = make_root(source)

    class ClassLookingRoot(type(stock)):
        @property
        def __class__(self):
            return ClassMember

    return ClassLookingRoot(stock.block, stock.key, trace=stock.trace, file=stock.file)


@pytest.mark.parametrize(
    "make, kind",
    [(make_root, FunctionMember), (class_looking_root, MethodMember)],
    ids=["stock-root", "root-reporting-a-class"],
)
def test_the_container_of_a_function_is_tested_as_isinstance_tests_it(make, kind):
    root = make("def f():\n    pass\n")
    run_builder(root)
    assert type(root.members[MemberKey("f")]) is kind
