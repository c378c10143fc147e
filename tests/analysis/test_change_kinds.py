"""Change records: fields, equality, text forms and the order in which changes are applied."""

import abc
import ast
import dataclasses

import pytest

from tamberlox.keldro.source_analysis import module_diff
from tamberlox.keldro.source_analysis.module_diff import (
    AddChange,
    Change,
    DeleteChange,
    ExecChange,
    HardUpdateChange,
    MoveChange,
    UpdateChange,
)
from tamberlox.keldro.telemetry.sanitizer import sanitizer


class FakeMember:
    """A member as the records see it: a full name, a trace text and equality by both."""

    def __init__(self, full_name, trace_text=None):
        self.full_name = full_name
        self.trace_text = trace_text or full_name

    def __repr__(self):
        return self.trace_text

    def __eq__(self, other):
        return isinstance(other, FakeMember) and (self.full_name, self.trace_text) == (
            other.full_name,
            other.trace_text,
        )

    __hash__ = None


def statement(source, index=0):
    return ast.parse(source).body[index]


MODULE = FakeMember("app.views")
INDEX = FakeMember("app.views.index")
FUNCTION_NODE = statement("\n" * 9 + "def index():\n    a = 1\n    b = 2\n    c = 3\n    return a\n")


def records():
    """One record of every kind, with the fields the differ would give it."""
    new_index = FakeMember("app.views.index")
    return {
        UpdateChange: UpdateChange(old=INDEX, new=new_index, node=FUNCTION_NODE),
        HardUpdateChange: HardUpdateChange(old=INDEX, new=new_index, node=FUNCTION_NODE),
        ExecChange: ExecChange(old=MODULE, node=statement("\n" * 29 + "print(1)\n")),
        AddChange: AddChange(old=MODULE, node=statement("\n" * 4 + "a = b = 1\n"), new=MODULE,
                             added=[FakeMember("app.views.a"), FakeMember("app.views.b")]),
        MoveChange: MoveChange(old=INDEX, new=new_index),
        DeleteChange: DeleteChange(old=INDEX, parent=MODULE),
    }


KINDS = [
    (Change, "Change", ["old"]),
    (UpdateChange, "Update", ["old", "new", "node"]),
    (HardUpdateChange, "HardUpdate", ["old", "new", "node"]),
    (ExecChange, "Exec", ["old", "node"]),
    (AddChange, "Add", ["old", "node", "new", "added"]),
    (MoveChange, "Move", ["old", "new"]),
    (DeleteChange, "Delete", ["old", "parent"]),
]


@pytest.mark.parametrize("cls, kind, fields", KINDS, ids=[k[1] for k in KINDS])
def test_fields_in_constructor_order_and_the_kind(cls, kind, fields):
    declared = dataclasses.fields(cls)
    assert [f.name for f in declared] == fields
    assert all(f.init and f.default is dataclasses.MISSING for f in declared)
    assert cls.kind == kind
    assert "kind" not in cls.__dataclass_fields__
    assert cls.__module__ == "tamberlox.keldro.source_analysis.module_diff"


def test_class_tree():
    assert Change.__bases__ == (abc.ABC,)
    assert HardUpdateChange.__bases__ == (UpdateChange,)
    for cls in (UpdateChange, ExecChange, AddChange, MoveChange, DeleteChange):
        assert cls.__bases__ == (Change,)


def test_containers_are_declared_as_such():
    def annotation(cls, name):
        return str(cls.__dataclass_fields__[name].type)

    assert annotation(ExecChange, "old") == "ContainerMember"
    assert annotation(AddChange, "old") == "ContainerMember"
    assert annotation(AddChange, "new") == "ContainerMember"
    assert annotation(UpdateChange, "old") == "Member"


@pytest.mark.parametrize("cls, kind, fields", KINDS[1:], ids=[k[1] for k in KINDS[1:]])
def test_every_field_is_required(cls, kind, fields):
    values = {name: FakeMember(name) for name in fields}
    cls(**values)
    for missing in fields:
        partial = {name: value for name, value in values.items() if name != missing}
        with pytest.raises(TypeError):
            cls(**partial)


def test_equality_is_field_wise_within_one_class():
    node = FUNCTION_NODE
    same = UpdateChange(old=FakeMember("app.views.index"), new=FakeMember("app.views.index"),
                        node=node)
    assert records()[UpdateChange] == same
    assert records()[HardUpdateChange] != same
    assert same != records()[HardUpdateChange]
    # Syntax nodes compare by identity: an equal-looking copy is another node.
    copy = statement(ast.unparse(node))
    assert UpdateChange(old=INDEX, new=INDEX, node=copy) != UpdateChange(old=INDEX, new=INDEX,
                                                                         node=node)
    assert MoveChange(old=INDEX, new=INDEX) != DeleteChange(old=INDEX, parent=INDEX)


def test_records_are_not_hashable_but_fit_lists_and_map_values():
    every = list(records().values())
    for record in every:
        with pytest.raises(TypeError):
            {record}
        with pytest.raises(TypeError):
            {record: 1}
    by_node = {index: record for index, record in enumerate(every)}
    assert list(by_node.values()) == every


def test_fields_stay_writable_and_added_grows():
    add = records()[AddChange]
    add.added.append(FakeMember("app.views.c"))
    add.node = statement("a = b = c = 1\n")
    assert add.describe() == "Add (app.views.a, app.views.b, app.views.c)->app.views: Assign[1]"


@pytest.mark.parametrize(
    "cls, text",
    [
        (UpdateChange, "Update app.views.index: FunctionDef[10-14]"),
        (HardUpdateChange, "HardUpdate app.views.index: FunctionDef[10-14]"),
        (ExecChange, "Exec app.views: Expr[30]"),
        (AddChange, "Add (app.views.a, app.views.b)->app.views: Assign[5]"),
        (MoveChange, "Move app.views.index: "),
        (DeleteChange, "Delete app.views.index: "),
    ],
    ids=lambda value: value.__name__ if isinstance(value, type) else None,
)
def test_descriptions_and_text_form(cls, text):
    record = records()[cls]
    assert record.describe() == text
    assert record.describe(sanitize=False) == text
    assert repr(record) == text


def test_the_base_form_names_the_trace_and_the_other_forms_the_full_name():
    member = FakeMember("pkg.mod.f", trace_text="mod.f")
    assert MoveChange(old=member, new=member).describe() == "Move mod.f: "
    assert MoveChange(old=member, new=member).describe(True) == f"Move {sanitized('mod.f')}: "
    assert UpdateChange(old=member, new=member, node=FUNCTION_NODE).describe().startswith(
        "Update pkg.mod.f: ")


def sanitized(name):
    return sanitizer.full_name(name)


def test_sanitized_descriptions():
    every = records()
    assert sanitized("app.views.index") != "app.views.index"
    assert every[UpdateChange].describe(True) == (
        f"Update {sanitized('app.views.index')}: FunctionDef[10-14]")
    assert every[ExecChange].describe(sanitize=True) == f"Exec {sanitized('app.views')}: Expr[30]"
    assert every[AddChange].describe(True) == (
        f"Add ({sanitized('app.views.a')}, {sanitized('app.views.b')})->"
        f"{sanitized('app.views')}: Assign[5]")
    # Moves and deletions name the trace, which leaves the machine sanitised as well.
    assert every[MoveChange].describe(True) == f"Move {sanitized('app.views.index')}: "
    assert every[DeleteChange].describe(True) == f"Delete {sanitized('app.views.index')}: "


def test_member_text():
    assert Change.member_text(INDEX) == "app.views.index"
    assert Change.member_text(INDEX, sanitize=True) == sanitized("app.views.index")


class Line(int):
    """A line number that formats itself in words."""

    def __format__(self, spec):
        return f"line {int(self)}"


class RenamingMeta(type):
    @property
    def __name__(cls):
        return "renamed"


class RenamedNode(ast.Pass, metaclass=RenamingMeta):
    pass


def positioned(cls, **positions):
    node = cls()
    for name, value in positions.items():
        setattr(node, name, value)
    return node


@pytest.mark.parametrize(
    "node, lines, text",
    [
        (ast.parse("x = 1"), "", "Module"),
        (statement("\n" * 6 + "a = 1\n"), "[7]", "Assign[7]"),
        (FUNCTION_NODE, "[10-14]", "FunctionDef[10-14]"),
        (positioned(ast.Pass, lineno=3, end_lineno=3), "[3]", "Pass[3]"),
        (positioned(ast.Pass, lineno=5), "[5]", "Pass[5]"),
        (positioned(ast.Pass, lineno=5, end_lineno=None), "[5]", "Pass[5]"),
        (ast.Pass(), "", "Pass"),
        (positioned(ast.Pass, lineno=2**70, end_lineno=2**70 + 1), f"[{2**70}-{2**70 + 1}]",
         f"Pass[{2**70}-{2**70 + 1}]"),
        (positioned(ast.Pass, lineno=2**70, end_lineno=2**70), f"[{2**70}]", f"Pass[{2**70}]"),
        (positioned(ast.Pass, lineno=-3, end_lineno=0), "[-3-0]", "Pass[-3-0]"),
        (positioned(ast.Pass, lineno=True, end_lineno=2), "[True-2]", "Pass[True-2]"),
        (positioned(ast.Pass, lineno=4, end_lineno=Line(4)), "[4]", "Pass[4]"),
        (positioned(ast.Pass, lineno=4, end_lineno=Line(6)), "[4-line 6]", "Pass[4-line 6]"),
        (positioned(ast.Pass, lineno=2.5), "[2.5]", "Pass[2.5]"),
        (positioned(RenamedNode, lineno=8), "[8]", "renamed[8]"),
    ],
    ids=["module", "one-line", "span", "end-equals-start", "no-end", "end-none", "no-position",
         "huge-span", "huge-equal", "negative", "bool-start", "int-subclass-equal",
         "int-subclass-text", "float", "metaclass-name"],
)
def test_line_and_node_texts(node, lines, text):
    assert Change.lines_text(node) == lines
    assert Change.node_text(node) == text
    assert records()[MoveChange].node_text(node) == text


class Shouting(str):
    def __add__(self, other):
        return str.__add__(self.upper(), other)


def node_named(name, **positions):
    cls = type("Probe", (ast.expr,), {})
    cls.__name__ = name
    return cls(**positions)


@pytest.mark.parametrize(
    "name, positions, expected",
    [
        ("Probe", {"lineno": 3, "end_lineno": 5}, "Probe[3-5]"),
        ("Probe", {}, "Probe"),
        (Shouting("Probe"), {"lineno": 3, "end_lineno": 3}, "PROBE[3]"),
    ],
)
def test_node_text_joins_as_the_name_joins(name, positions, expected):
    """The class name and the lines are joined as `+` joins them, also where the name is a text
    of a subclass that joins in its own way."""
    assert Change.node_text(node_named(name, **positions)) == expected


def test_label_names_are_the_same_helpers():
    assert Change.member_label(INDEX) == Change.member_text(INDEX)
    assert Change.lines_label(FUNCTION_NODE) == "[10-14]"
    assert UpdateChange.node_label(FUNCTION_NODE) == "FunctionDef[10-14]"


def at_line(line):
    return positioned(ast.Pass, lineno=line, end_lineno=line)


def test_order_key_puts_unpositioned_then_deletions_then_the_rest_by_line():
    update, delete = records()[UpdateChange], records()[DeleteChange]
    entries = [
        ("update at 15000", update, at_line(15000)),
        ("delete at 20000", delete, at_line(20000)),
        ("update at 5", update, at_line(5)),
        ("unpositioned update", update, ast.Pass()),
        ("delete at 100", delete, at_line(100)),
        ("update at 12000", update, at_line(12000)),
        ("unpositioned delete", delete, ast.Pass()),
        ("delete at 12000", delete, at_line(12000)),
    ]
    ordered = sorted(entries, key=lambda entry: entry[1].sort_key(entry[2]))
    assert [entry[0] for entry in ordered] == [
        "unpositioned update",
        "unpositioned delete",
        "delete at 100",
        "delete at 12000",
        "delete at 20000",
        "update at 5",
        "update at 12000",
        "update at 15000",
    ]


def test_changes_other_than_deletions_on_one_line_share_a_key():
    every = list(records().values())
    node = at_line(7)
    keys = {record.sort_key(node) for record in every if not isinstance(record, DeleteChange)}
    assert len(keys) == 1


def test_module_names():
    assert module_diff.logger.name == "source_analysis.module_diff"
    names = [name for name in vars(module_diff) if not name.startswith("__")]
    assert names[:8] == ["logger", "Change", "UpdateChange", "HardUpdateChange", "ExecChange",
                         "AddChange", "MoveChange", "DeleteChange"]
