"""The member tree: paths, names, adding and redefinitions, lookup, walking, ordering, rebinding,
re-creating a member elsewhere, equality and hashing, descriptions, options, saved state."""

import ast
import dataclasses
import inspect
import pickle
import textwrap

import pytest

from support.member_trees import FakeInfo, build_tree, make_root, member_at, module_trace
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis import module_model
from tamberlox.keldro.source_analysis.directives import (
    AfterReload,
    BeforeReload,
    Directive,
    NoReload,
)
from tamberlox.keldro.source_analysis.module_model import (
    ClassMember,
    CodeContainerMember,
    CodeMember,
    ContainerMember,
    DefinitionMember,
    FunctionMember,
    ImportedMember,
    ImportMember,
    Member,
    SourceBlock,
    VariableMember,
)
from tamberlox.keldro.telemetry.sanitizer import sanitizer

NESTED = """\
import os


class C:
    def m(self):
        return 1

    def n(self):
        pass


def f(a=1):
    return a
"""


def trace_of(dotted):
    return MemberTrace([MemberKey(part) for part in dotted.split(".")]) if dotted else MemberTrace([])


def statement(source, index=0):
    source = textwrap.dedent(source)
    return ast.parse(source).body[index], source.splitlines(keepends=True)


def keys_text(members):
    return [member.relative_name for member in members]


# --- shape of the classes ---


@pytest.mark.parametrize(
    "cls, arguments",
    [
        (Member, ["source_block", "key", "parent"]),
        (ContainerMember, ["source_block", "key", "parent", "kind"]),
        (CodeContainerMember, ["source_block", "key", "parent", "kind"]),
        (DefinitionMember, ["source_block", "key", "parent", "kind"]),
    ],
)
def test_constructor_arguments(cls, arguments):
    assert list(inspect.signature(cls).parameters) == arguments


def test_field_order_and_bases():
    names = [field.name for field in dataclasses.fields(ContainerMember)]
    assert names == ["source_block", "key", "trace", "relative_trace", "parent", "redefinitions",
                     "kind", "original_trace", "original_type", "dependencies", "members"]
    assert CodeContainerMember.__bases__ == (ContainerMember, CodeMember)
    assert DefinitionMember.__bases__ == (CodeContainerMember,)
    # block_type is a class attribute, not a field
    assert (Member.block_type, ContainerMember.block_type) == (SourceBlock, module_model.TextBlock)
    assert CodeContainerMember.block_type is module_model.BodyBlock
    assert DefinitionMember.block_type is module_model.DefinitionBlock


@pytest.mark.parametrize("cls", [Member, ContainerMember, CodeMember, CodeContainerMember,
                                 DefinitionMember])
def test_every_base_declares_equality_and_hash(cls):
    assert "__eq__" in vars(cls) and "__hash__" in vars(cls)
    assert cls.__hash__ is not None


# --- construction, paths and names ---


def test_a_member_without_a_parent_fails_its_assertion():
    node, lines = statement("x = 1\n")
    with pytest.raises(AssertionError):
        VariableMember(VariableMember.block_type(node, lines), MemberKey("x"), None)


@pytest.mark.parametrize(
    "dotted, relative, full_name, name",
    [
        ("C.m", "C.m", "pkg.mod.C.m", "m"),
        ("C", "C", "pkg.mod.C", "C"),
        ("f", "f", "pkg.mod.f", "f"),
        ("", "", "pkg.mod", "pkg.mod"),
    ],
)
def test_paths_and_names(dotted, relative, full_name, name):
    root = build_tree(NESTED)
    member = root.find(trace_of(dotted))
    assert member.trace == module_trace("pkg.mod") + trace_of(dotted)
    assert member.relative_trace == trace_of(dotted)
    assert member.relative_name == relative
    assert member.full_name == full_name
    assert str(member) == full_name
    assert repr(member) == repr(member.trace)
    assert member.name == name
    assert member.module is root


@pytest.mark.parametrize(
    "outer, inner, relative",
    [
        ("K", "x", "K.x"),
        (".K", "x", "K.x"),
        ("K", ".x", "K..x"),
        ("..", ".x", "x"),
        ("..", "..", ""),
    ],
)
def test_relative_names_lose_leading_dots_at_every_step_and_full_names_keep_them(
        outer, inner, relative):
    root = build_tree(NESTED)
    container = ClassMember(member_at(root, "C").block, MemberKey(outer), root)
    member = VariableMember(None, MemberKey(inner), container)
    assert member.relative_name == relative
    assert member.full_name == f"pkg.mod.{outer}.{inner}"


def test_derived_fields_of_a_built_member():
    root = build_tree(NESTED)
    method = member_at(root, "C.m")
    assert method.original_trace == method.trace
    assert method.original_type is type(method)
    assert method.redefinitions == []
    assert method.was_moved() is False
    assert method.current() is method


# --- add and redefinitions ---


def test_redefinitions_stay_with_the_first_definition():
    source = "def f(): return 1\ndef f(): return 2\ndef f(): return 3\n"
    root = make_root(source)
    lines = root.block.lines
    built = []
    for node in root.block.node.body:
        member = FunctionMember(FunctionMember.block_type(node, lines), MemberKey("f"), root)
        root.add(member)
        built.append(member)
    first, second, third = built
    assert list(root.members.values()) == [first]
    assert first.redefinitions == [second, third]
    assert second.redefinitions == [] and third.redefinitions == []
    assert second.parent is root and third.parent is root


def test_add_sets_the_parent():
    root = build_tree("class A:\n    pass\nclass B:\n    pass\n")
    a, b = member_at(root, "A"), member_at(root, "B")
    node, lines = statement("x = 1\n")
    member = VariableMember(VariableMember.block_type(node, lines), MemberKey("x"), a)
    b.add(member)
    assert member.parent is b
    assert b.members[MemberKey("x")] is member


def test_operations_take_their_arguments_by_position_or_by_name():
    root = build_tree(NESTED + "x = 1\n")
    method = member_at(root, "C.m")
    node, lines = statement("y = 1\n")
    added = VariableMember(VariableMember.block_type(node, lines), MemberKey("y"), root)
    root.add(member=added)
    assert root.members[MemberKey("y")] is added
    assert root.find(trace=trace_of("C.m")) is root.find(trace_of("C.m")) is method
    assert method.has_directive(directive_type=NoReload) is method.has_directive(NoReload)
    assert method.__eq__(other=method) is True and Member.__eq__(method, method) is True
    assert type(method).__hash__(method) == hash(method)


@pytest.mark.parametrize(
    "call, signature",
    [
        (lambda root: root.find(), r"find\(self, trace\)"),
        (lambda root: root.find(MemberTrace([]), MemberTrace([])), r"find\(self, trace\)"),
        (lambda root: root.find(path=MemberTrace([])), r"find\(self, trace\)"),
        (lambda root: root.find(MemberTrace([]), trace=MemberTrace([])), r"find\(self, trace\)"),
        (lambda root: member_at(root, "x").is_no_reload(True), r"is_no_reload\(self\)"),
        (lambda root: member_at(root, "x").__hash__(1), r"__hash__\(self\)"),
    ],
)
def test_a_call_that_does_not_fit_an_operation_names_its_signature(call, signature):
    root = build_tree(NESTED + "x = 1\n")
    with pytest.raises(TypeError, match=signature):
        call(root)


# --- find ---


@pytest.mark.parametrize(
    "dotted, expected",
    [
        ("", ""),
        ("C.m", "C.m"),
        ("C.missing", None),
        ("x.y", None),  # x is a variable, no container
        ("nothing", None),
    ],
)
def test_find(dotted, expected):
    root = build_tree(NESTED + "x = 1\n")
    found = root.find(trace_of(dotted))
    if expected is None:
        assert found is None
    else:
        assert found is root.find(trace_of(expected)) and found.relative_name == expected


def test_find_of_a_redefined_name_answers_the_first_definition():
    root = build_tree("def f(): return 1\ndef f(): return 2\n")
    found = member_at(root, "f")
    assert found.block.start_line == 1
    assert len(found.redefinitions) == 1


def test_find_is_relative_to_the_container():
    root = build_tree(NESTED)
    assert member_at(root, "C").find(trace_of("m")) is member_at(root, "C.m")


# --- walk ---


def test_walk_yields_children_first_then_subtree_by_subtree():
    source = """\
    class A:
        def a1(self):
            class Inner:
                pass
        def a2(self):
            def deep():
                pass
    def B():
        x = 1
    def B():
        y = 2
    """
    root = build_tree(source)
    walk = root.walk()
    assert iter(walk) is walk
    assert keys_text(walk) == ["A", "B", "A.a1", "A.a2", "A.a1.Inner", "A.a2.deep", "B.x"]


def test_walk_of_an_empty_container_yields_nothing():
    assert list(build_tree("").walk()) == []


# --- sort_members ---


def test_sort_orders_by_line_then_by_relative_name_recursively():
    source = "class K:\n    def a(self): pass\n    def b(self): pass\nzeta = 1; alpha = 2\n"
    root = build_tree(source, sort=False)
    klass = member_at(root, "K")
    # Scramble both levels, then sort.
    for container in (root, klass):
        items = list(container.members.items())[::-1]
        container.members.clear()
        container.members.update(items)
    root.sort_members()
    assert keys_text(root.members.values()) == ["K", "alpha", "zeta"]
    assert keys_text(klass.members.values()) == ["K.a", "K.b"]


def test_sort_puts_a_member_without_block_first_and_keeps_empty_containers():
    root = build_tree("a = 1\nclass E:\n    pass\n")
    blockless = VariableMember(None, MemberKey("z"), root)
    root.add(blockless)
    members_before = member_at(root, "E").members
    root.sort_members()
    assert keys_text(root.members.values()) == ["z", "a", "E"]
    assert member_at(root, "E").members is members_before and members_before == {}


def test_sort_keeps_the_same_dictionary_and_does_not_touch_redefinitions():
    root = build_tree("def f(): return 3\ng = 1\ndef f(): return 1\n")
    members = root.members
    first = member_at(root, "f")
    root.sort_members()
    assert root.members is members
    assert [m.block.start_line for m in [first] + first.redefinitions] == [1, 3]


# --- rebind_lines ---


def test_rebind_lines_reaches_every_depth_but_no_redefinition():
    source = "class C:\n    def m(self):\n        x = 1\ndef f(): pass\ndef f(): pass\n"
    root = build_tree(source)
    new_lines = list(root.block.lines)
    root.rebind_lines(new_lines)
    reached = [root] + list(root.walk())
    assert all(member.block.lines is new_lines for member in reached)
    redefinition = member_at(root, "f").redefinitions[0]
    assert redefinition.block.lines is not new_lines


# --- create, was_moved, current ---


@pytest.mark.parametrize("name, expected_key", [(None, "f"), ("", "f"), ("g", "g")])
def test_create_keys_and_plain_block(name, expected_key):
    root = build_tree(NESTED)
    original = member_at(root, "f")
    klass = member_at(root, "C")
    node = ast.parse("from os import f").body[0]
    created = original.create(node, klass, ImportedMember, name)
    assert type(created) is ImportedMember
    assert created.key == MemberKey(expected_key)
    assert type(created.block) is SourceBlock
    assert created.block.node is node and created.block.lines is klass.block.lines
    assert created.trace == klass.trace + MemberKey(expected_key)
    assert created.original_trace == original.trace
    assert created.original_type is FunctionMember
    assert created.was_moved() is True
    assert MemberKey(expected_key) not in klass.members  # the caller adds it


def test_create_at_the_same_path_is_not_moved():
    root = build_tree("import os\nimport os\n")
    original = member_at(root, "os")
    created = original.create(root.block.node.body[1], root, ImportMember)
    assert created.was_moved() is False and created.current() is created


def test_current_leads_back_to_the_member_at_the_first_path():
    root = build_tree(NESTED)
    root.info = FakeInfo(root, member_at(root, "C"))
    original = member_at(root, "C.m")
    node = ast.parse("from os import m").body[0]
    moved = original.create(node, root, ImportedMember)
    assert moved.current() is original  # found through C, the longest registered part


def test_current_answers_itself_when_nothing_stands_there():
    root = build_tree(NESTED)
    original = member_at(root, "C.m")
    node = ast.parse("from os import m").body[0]
    moved = original.create(node, root, ImportedMember)
    root.info = FakeInfo()
    assert moved.current() is moved
    root.info = FakeInfo(member_at(root, "C"))
    del member_at(root, "C").members[MemberKey("m")]
    assert moved.current() is moved


# --- equality and hashing ---


def first_function(source, dotted="f", module="pkg.mod"):
    return member_at(build_tree(source, module=module), dotted)


@pytest.mark.parametrize(
    "left, right, equal",
    [
        ("def f(a=1):\n    return a\n", "\n\n\ndef f(a=1):\n    return a\n", True),
        ("def f(a=1):\n    return a\n", "def f(a=2):\n    return a\n", False),
        ("def f(a=1):\n    return a\n", "def f(a=1):\n    return a + 1\n", False),
        ("def f(a=1):\n    return a\n", "def f(a=1):\n    return a  # note\n", True),
    ],
)
def test_equality_by_path_and_syntax(left, right, equal):
    a, b = first_function(left), first_function(right)
    assert (a == b) is equal
    assert hash(a) == hash(b)  # the hash follows the path alone


def test_same_text_at_different_paths_is_unequal():
    a = first_function("def f(): pass\n", module="pkg.one")
    b = first_function("def f(): pass\n", module="pkg.two")
    assert a != b


@pytest.mark.parametrize("other", [None, 1, "pkg.mod.f", object()])
def test_comparing_with_a_non_member_answers_false(other):
    assert (first_function("def f(): pass\n") == other) is False


def test_kind_takes_no_part_in_equality():
    root = build_tree("x = 1\n")
    variable = member_at(root, "x")
    node = root.block.node.body[0]
    same_place = variable.create(node, root, ImportMember)
    assert same_place == variable and type(same_place) is not type(variable)


def test_members_serve_as_set_elements():
    a = first_function("def f(): pass\n")
    b = first_function("\n\ndef f(): pass\n")
    assert {a, b} == {a}


# --- describe ---


def test_describe_records():
    root = build_tree("x = 1\ndef f(): pass\nclass C: pass\nd = {'a': 1}\n")
    assert member_at(root, "x").describe() == {"fullname": sanitizer.full_name("pkg.mod.x")}
    for dotted in ("f", "C", "d"):
        record = member_at(root, dotted).describe()
        assert list(record) == ["fullname", "file"]
        assert record["file"] == sanitizer.path(root.file)
        assert record["fullname"] == sanitizer.full_name("pkg.mod." + dotted)


# --- reload options ---


@pytest.mark.parametrize(
    "directives, no_reload, before",
    [
        (set(), False, False),
        ({NoReload(1, "no_reload")}, True, False),
        ({BeforeReload(1, "before_reload")}, False, True),
        ({BeforeReload(1, "before_reload"), NoReload(1, "no_reload")}, True, True),
    ],
)
def test_options_of_a_member(directives, no_reload, before):
    member = first_function("def f(): pass\n")
    member.block.directives.update(directives)
    assert member.is_no_reload() is no_reload
    assert member.has_directive(NoReload) is no_reload
    assert member.has_directive(BeforeReload) is before
    assert member.has_directive(AfterReload) is False
    assert member.has_directive(Directive) is bool(directives)  # subclasses count


# --- saved state ---


def test_saved_state_keeps_the_tree_and_leaves_lines_out():
    source = NESTED + "d = {'a': {'k': 1}}\ny = d['a']\nx = 1\nx = 2\n"
    root = build_tree(source)
    text_before = member_at(root, "C.m").block.text
    restored = pickle.loads(pickle.dumps(root, pickle.HIGHEST_PROTOCOL))
    before, after = [root] + list(root.walk()), [restored] + list(restored.walk())
    assert [m.trace for m in after] == [m.trace for m in before]
    assert [type(m) for m in after] == [type(m) for m in before]
    assert [m.kind for m in after] == [m.kind for m in before]
    assert all(m.block.lines == [] for m in after)
    assert all(b.module is restored for b in after)
    item = after[[m.relative_name for m in before].index("d.a")]
    assert {node.lineno for node in item.dependencies} == {15}
    assert len(member_at(restored, "x").redefinitions) == 1
    restored.rebind_lines(root.block.lines)
    assert member_at(restored, "C.m").block.text == text_before
    assert member_at(restored, "C.m") == member_at(root, "C.m")
