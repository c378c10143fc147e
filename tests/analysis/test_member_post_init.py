"""A member's post-init reads and stores its fields as attributes and runs its own dependency
collection: a class with attribute hooks, data descriptors or a collection of its own sees them
used, with the same traces and dependencies as a plain member."""

import pytest

from support.member_trees import make_root
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis.module_model import VariableMember

SOURCE = "x = 1\nprint(x)\ny = x + 2\n"

calls = []


class HookedSetattr(VariableMember):
    def __setattr__(self, name, value):
        calls.append(name)
        super().__setattr__(name, value)


class ParentProperty(VariableMember):
    @property
    def parent(self):
        calls.append("parent")
        return self.__dict__["parent"]

    @parent.setter
    def parent(self, value):
        self.__dict__["parent"] = value


class OwnCollection(VariableMember):
    def collect_dependencies(self):
        calls.append("collect_dependencies")
        super().collect_dependencies()


class ReadHook(VariableMember):
    def __getattribute__(self, name):
        if name in ("parent", "key", "trace"):
            calls.append(name)
        return super().__getattribute__(name)


class GetOnly:
    """A non-data descriptor: the instance entry of its name wins over it."""

    def __get__(self, instance, owner=None):
        calls.append("__get__")
        return None


class NonDataParent(VariableMember):
    parent = GetOnly()


class FunctionKey(VariableMember):
    def key(self):
        calls.append("key()")


def built(member_class):
    root = make_root(SOURCE)
    node = root.block.node.body[0]
    member = member_class(member_class.block_type(node, root.block.lines), MemberKey("x"), root)
    return root, member


def dump(member):
    return {
        "trace": (type(member.trace), member.trace),
        "relative": (type(member.relative_trace), member.relative_trace),
        "original": (member.original_trace is member.trace, member.original_type),
        "dependencies": {(type(use).__name__, use.lineno, use.col_offset)
                         for use in member.dependencies},
        "fields": list(vars(member)),
    }


@pytest.mark.parametrize(
    "member_class, expected_calls",
    [
        (HookedSetattr, {"trace", "relative_trace", "original_trace", "original_type",
                         "dependencies"}),
        (ParentProperty, {"parent"}),
        (OwnCollection, {"collect_dependencies"}),
        (ReadHook, {"parent", "key"}),
        # Neither runs: the instance's entries answer the reads.
        (NonDataParent, set()),
        (FunctionKey, set()),
    ],
)
def test_the_class_s_attribute_hooks_are_used_with_the_same_results(member_class,
                                                                     expected_calls):
    _, plain = built(VariableMember)
    calls.clear()
    _, member = built(member_class)
    assert expected_calls <= set(calls)
    if not expected_calls:
        assert calls == []
    expected = dump(plain)
    expected["original"] = (True, member_class)
    assert dump(member) == expected
    assert member.dependencies and member.relative_trace == MemberTrace([MemberKey("x")])


def trace_property(cls, record):
    cls.trace = property(lambda self: self.__dict__["trace"], record)


def trace_setattr(cls, record):
    def hooked(self, name, value):
        if name == "trace":
            record(self, value)
        else:
            object.__setattr__(self, name, value)

    cls.__setattr__ = hooked


@pytest.mark.parametrize("add_hook", [trace_property, trace_setattr])
def test_a_store_hook_given_to_the_class_after_a_build_is_used_by_the_next(add_hook):
    """The hook renames the member as its trace is stored: the collection that follows must
    read the new key, as it does once the class has a hook of its own."""

    class Patched(VariableMember):
        pass

    built(Patched)  # the class as it was: every store plain

    def record(member, value):
        member.__dict__["trace"] = value
        if "renamed" not in member.__dict__:
            member.__dict__["renamed"] = True
            member.__dict__["key"] = MemberKey("y")

    add_hook(Patched, record)
    _, member = built(Patched)
    assert member.key == MemberKey("y")
    assert {(use.lineno, use.col_offset) for use in member.dependencies} == {(3, 0)}
