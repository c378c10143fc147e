"""The differ: from two models of one file to the ordered list of changes a reload applies."""

import ast
import dataclasses
import gc

import pytest

from support.module_models import model_of, write_source
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis.directives import NoReload
from tamberlox.keldro.source_analysis.module_diff import (
    AddChange,
    ModuleDiff,
    UpdateChange,
    normalize_member_key,
)
from tamberlox.keldro.telemetry.sanitizer import sanitizer


def member_at(model, dotted):
    """The member of `model` at a path below the module, such as "C.m"."""
    return model.find(MemberTrace([MemberKey(part) for part in dotted.split(".")]))


def models(tmp_path, old, new):
    return (model_of(tmp_path / "old", old), model_of(tmp_path / "new", new))


def collected(tmp_path, old, new):
    old_model, new_model = models(tmp_path, old, new)
    return [repr(change) for change in ModuleDiff(old=old_model, new=new_model).collect_all()]


COLLECT_CASES = {
    "unchanged": (
        """
        x = 1
        def f():
            return x
        """,
        """
        x = 1
        def f():
            return x
        """,
        [],
    ),
    "function body changed": (
        """
        def f():
            return 1
        """,
        """
        def f():
            return 2
        """,
        ["Update pkg.mod.f: FunctionDef[2-3]"],
    ),
    "function only moved": (
        """
        x = 1
        def f():
            return 1
        """,
        """
        x = 1

        def f():
            return 1
        """,
        ["Move pkg.mod.f: "],
    ),
    "function moved and changed": (
        """
        def f():
            return 1
        """,
        """

        def f():
            return 2
        """,
        ["Update pkg.mod.f: FunctionDef[3-4]"],
    ),
    "comment inside a function": (
        """
        def f():
            return 1
        """,
        """
        def f():
            # why
            return 1
        """,
        ["Update pkg.mod.f: FunctionDef[2-4]"],
    ),
    "variable becomes a function": (
        """
        f = 1
        y = f
        """,
        """
        def f():
            return 1
        y = f
        """,
        ["HardUpdate pkg.mod.f: FunctionDef[2-3]", "Move pkg.mod.y: "],
    ),
    "two names of one statement added": (
        """
        x = 1
        """,
        """
        x = 1
        b = a = 2
        """,
        ["Add (pkg.mod.a, pkg.mod.b)->pkg.mod: Assign[3]"],
    ),
    "two names of one import added": (
        """
        x = 1
        """,
        """
        from os import sep, path
        x = 1
        """,
        ["Add (pkg.mod.path, pkg.mod.sep)->pkg.mod: ImportFrom[2]", "Move pkg.mod.x: "],
    ),
    "deletion goes before changes above it": (
        """
        x = 1
        y = 2
        gone = 3
        """,
        """
        x = 10
        y = 2
        """,
        ["Delete pkg.mod.gone: ", "Update pkg.mod.x: Assign[2]"],
    ),
    "changed variable re-runs the statements that use it": (
        """
        x = 1
        print(x)
        y = x + 1
        """,
        """
        x = 2
        print(x)
        y = x + 1
        """,
        ["Update pkg.mod.x: Assign[2]", "Exec pkg.mod: Expr[3]", "Update pkg.mod.y: Assign[4]"],
    ),
    "method body changed": (
        """
        class C:
            def m(self):
                return 1
        """,
        """
        class C:
            def m(self):
                return 2
        """,
        ["Update pkg.mod.C: ClassDef[2-4]", "Update pkg.mod.C.m: FunctionDef[3-4]"],
    ),
    "method added": (
        """
        class C:
            def m(self):
                return 1
        """,
        """
        class C:
            def m(self):
                return 1
            def n(self):
                return 2
        """,
        ["Update pkg.mod.C: ClassDef[2-6]", "Add (pkg.mod.C.n)->pkg.mod.C: FunctionDef[5-6]"],
    ),
    "method removed": (
        """
        class C:
            def m(self):
                return 1
            def n(self):
                return 2
        """,
        """
        class C:
            def m(self):
                return 1
        """,
        ["Delete pkg.mod.C.n: ", "Update pkg.mod.C: ClassDef[2-4]"],
    ),
    "base class changed": (
        """
        class A: pass
        class B: pass
        class C(A):
            def m(self):
                return 1
        """,
        """
        class A: pass
        class B: pass
        class C(B):
            def m(self):
                return 1
        """,
        ["Update pkg.mod.C: ClassDef[4-6]"],
    ),
    "comment in a class body outside its methods": (
        """
        class C:
            def m(self):
                return 1
        """,
        """
        class C:
            # a note
            def m(self):
                return 1
        """,
        ["Move pkg.mod.C.m: "],
    ),
    "edit to a later redefinition of a function": (
        """
        def f():
            return 1
        def f():
            return 2
        """,
        """
        def f():
            return 1
        def f():
            return 3
        """,
        ["Update pkg.mod.f: FunctionDef[2-3]"],
    ),
    "comment in a later redefinition of a function": (
        """
        def f():
            return 1
        def f():
            return 2
        """,
        """
        def f():
            return 1
        def f():
            # now commented
            return 2
        """,
        ["Update pkg.mod.f: FunctionDef[2-3]"],
    ),
    "edit to a later redefinition of a variable": (
        """
        x = 1
        x = 2
        """,
        """
        x = 1
        x = 3
        """,
        ["Update pkg.mod.x: Assign[2]", "Exec pkg.mod: Assign[3]"],
    ),
    "redefinition added": (
        """
        x = 1
        """,
        """
        x = 1
        x = 2
        """,
        ["Update pkg.mod.x: Assign[2]", "Exec pkg.mod: Assign[3]"],
    ),
}


@pytest.mark.parametrize("old, new, expected", COLLECT_CASES.values(), ids=COLLECT_CASES.keys())
def test_collect_all(tmp_path, old, new, expected):
    assert collected(tmp_path, old, new) == expected


def test_changes_are_the_differs_changes_in_order(tmp_path):
    old, new = models(tmp_path, "gone = 1\nx = 1\n", "x = 2\n")
    differ = ModuleDiff(old=old, new=new)
    result = differ.collect_all()
    assert result == list(differ.changes.values())
    assert [type(change).__name__ for change in result] == ["DeleteChange", "UpdateChange"]
    assert result[0].parent is old and result[1].old is member_at(old, "x")
    assert list(differ.changes)[0] is old.block.node.body[0]


def test_models_are_not_changed(tmp_path):
    old, new = models(tmp_path, "x = 1\ndef f(): pass\n", "x = 2\ny = 1\n")
    before = (list(old.members), list(new.members))
    ModuleDiff(old=old, new=new).collect_all()
    assert (list(old.members), list(new.members)) == before


def test_order_holds_in_long_files(tmp_path):
    """Deletions first and everything else by line, however far down the file they stand."""
    filler = "\n" * 15000
    old = "x = 1\n" + filler + "gone = 1\n" + filler + "late = 1\n"
    new = "x = 2\n" + filler + filler + "late = 2\n"
    assert collected(tmp_path, old, new) == [
        "Delete pkg.mod.gone: ",
        "Update pkg.mod.x: Assign[1]",
        "Update pkg.mod.late: Assign[30002]",
    ]


# --- options ---


def mark_no_reload(member):
    member.block.directives.add(NoReload(member.block.start_line, "no_reload"))


@pytest.mark.parametrize(
    "old, new, marked_side",
    [
        pytest.param("x = 1\nf = 1\n", "x = 1\nf = 2\n", "new", id="changed"),
        pytest.param("x = 1\nf = 1\n", "x = 1\n\nf = 1\n", "new", id="moved"),
        pytest.param("x = 1\nf = 1\n", "x = 1\ndef f(): pass\n", "new", id="kind changed"),
        pytest.param("x = 1\n", "x = 1\nf = 1\n", "new", id="added"),
        pytest.param("x = 1\nf = 1\n", "x = 1\n", "old", id="deleted"),
    ],
)
def test_no_reload_member_gives_no_change(tmp_path, old, new, marked_side):
    old_model, new_model = models(tmp_path, old, new)
    mark_no_reload(member_at(old_model if marked_side == "old" else new_model, "f"))
    assert ModuleDiff(old=old_model, new=new_model).collect_all() == []


def test_no_reload_statement_is_not_run_again(tmp_path):
    old, new = models(tmp_path, "x = 1\nprint(x)\n", "x = 2\nprint(x)\n")
    for node in ast.walk(new.block.node.body[1]):
        new.node_directives[node] = {NoReload(2, "no_reload")}
    changes = ModuleDiff(old=old, new=new).collect_all()
    assert [repr(change) for change in changes] == ["Update pkg.mod.x: Assign[1]"]


def test_no_reload_member_in_a_class(tmp_path):
    source = "class C:\n    def m(self):\n        return {}\n"
    old, new = models(tmp_path, source.format(1), source.format(2))
    mark_no_reload(member_at(new, "C.m"))
    changes = ModuleDiff(old=old, new=new).collect_all()
    # The class's own syntax changed with its method's; only the method is left alone.
    assert [repr(change) for change in changes] == ["Update pkg.mod.C: ClassDef[1-3]"]


# --- changes for given nodes ---


def names(tree, name):
    """The Name nodes of `name` in the order they stand in the text."""
    found = [node for node in ast.walk(tree) if isinstance(node, ast.Name) and node.id == name]
    return sorted(found, key=lambda node: (node.lineno, node.col_offset))


def changes_for(tmp_path, old, new, name, pick=-1):
    old_model, new_model = models(tmp_path, old, new)
    node = names(new_model.block.node, name)[pick]
    differ = ModuleDiff(old=old_model, new=new_model)
    return [repr(change) for change in differ.changes_for_nodes([node])]


NODE_CASES = {
    "use inside a function body": ("def f():\n    return x\n", "x", []),
    "use in a module statement": ("x = 1\nprint(x)\n", "x", ["Exec pkg.mod: Expr[2]"]),
    "use in a class statement": (
        "class C:\n    print(x)\n",
        "x",
        ["Exec pkg.mod.C: Expr[2]"],
    ),
    "use in a default argument": (
        "x = 1\ndef f(a=x):\n    return a\n",
        "x",
        ["Update pkg.mod.f: FunctionDef[2-3]"],
    ),
    "use in an annotation of a parameter": (
        "def f(a: x):\n    return a\n",
        "x",
        ["Update pkg.mod.f: FunctionDef[1-2]"],
    ),
    "use in a decorator": (
        "@x\ndef f():\n    pass\n",
        "x",
        ["Update pkg.mod.f: FunctionDef[2-3]"],
    ),
    "use in a default argument of a method": (
        "class C:\n    def m(self, a=x):\n        return a\n",
        "x",
        ["Update pkg.mod.C.m: FunctionDef[2-3]"],
    ),
    "use in a default argument of a nested function": (
        "def f():\n    def g(a=x):\n        return a\n    return g\n",
        "x",
        ["Update pkg.mod.f.g: FunctionDef[2-3]"],
    ),
    "use in a variable's value": ("y = x + 1\n", "x", ["Update pkg.mod.y: Assign[1]"]),
}


@pytest.mark.parametrize("source, name, expected", NODE_CASES.values(), ids=NODE_CASES.keys())
def test_changes_for_nodes(tmp_path, source, name, expected):
    assert changes_for(tmp_path, source, source, name) == expected


def test_changes_for_nodes_follows_dependencies(tmp_path):
    source = "x = 1\ny = x\nprint(y)\n"
    assert changes_for(tmp_path, source, source, "x", pick=1) == [
        "Update pkg.mod.y: Assign[2]",
        "Exec pkg.mod: Expr[3]",
    ]


def test_change_for_node_never_replaces(tmp_path):
    old, new = models(tmp_path, "y = x + x\n", "y = x + x\n")
    differ = ModuleDiff(old=old, new=new)
    first, second = names(new.block.node, "x")
    differ.change_for_node(first)
    filed = dict(differ.changes)
    differ.change_for_node(second)
    assert list(differ.changes.items()) == list(filed.items())


class RecordingLogger:
    def __init__(self):
        self.messages = []

    def info(self, msg, data=None, **_):
        self.messages.append((msg, data))

    debug = info


def test_change_without_old_counterpart_is_skipped_and_logged(tmp_path):
    old, new = models(tmp_path, "x = 1\n", "x = 1\ndef fresh(a=x):\n    return a\n")
    differ = ModuleDiff(old=old, new=new)
    differ.logger = RecordingLogger()
    assert differ.changes_for_nodes([names(new.block.node, "x")[1]]) == []
    skipped = [data for msg, data in differ.logger.messages if msg.startswith("Skipping")]
    assert skipped == [{"member": sanitizer.full_name("pkg.mod.fresh"), "node": "FunctionDef[2-3]"}]


def test_statement_in_a_new_class_is_skipped(tmp_path):
    old, new = models(tmp_path, "x = 1\n", "x = 1\nclass Fresh:\n    print(x)\n")
    differ = ModuleDiff(old=old, new=new)
    differ.logger = RecordingLogger()
    assert differ.changes_for_nodes([names(new.block.node, "x")[1]]) == []


def test_collect_all_adds_a_member_that_uses_a_changed_one(tmp_path):
    """A new member that uses a changed name comes as an addition, never as a failure."""
    changes = collected(tmp_path, "x = 1\n", "x = 2\ny = x\n")
    assert changes == ["Update pkg.mod.x: Assign[1]", "Add (pkg.mod.y)->pkg.mod: Assign[2]"]


# --- indexes ---


def test_indexes(tmp_path):
    source = """
    x = 1
    @deco(x)
    def f(a=x) -> x:
        return x
    class C:
        y = x
    """
    model = model_of(tmp_path, source)
    differ = ModuleDiff(old=model, new=model)
    uses = names(model.block.node, "x")
    decorator, default, annotation, body, class_body = uses[1:]
    f, c_y = member_at(model, "f"), member_at(model, "C.y")
    assert differ.node_members[decorator] is f and differ.node_members[default] is f
    assert annotation not in differ.node_members and body not in differ.node_members
    assert differ.node_members[class_body] is c_y
    assert differ.node_members[model.block.node] is model
    assert model.block.node not in differ.node_parents
    function_node = f.block.node
    assert differ.node_parents[function_node] is model.block.node
    assert differ.node_parents[function_node.args] is function_node


def test_same_model_gives_no_change(tmp_path):
    model = model_of(tmp_path, "x = 1\ndef f():\n    return x\nclass C:\n    y = 2\n")
    assert ModuleDiff(old=model, new=model).collect_all() == []


# --- keys ---


def test_normalize_member_key():
    assert normalize_member_key("name") == "name"
    first, second = ast.parse("d['k']\n\n\nd['k']\n").body
    assert normalize_member_key(first.value.slice) == normalize_member_key(second.value.slice)
    key = MemberKey("f")
    assert normalize_member_key(key) == key and normalize_member_key(key) is not key


def test_add_change_joins_members_of_one_node(tmp_path):
    old, new = models(tmp_path, "x = 1\n", "x = 1\nimport os, sys\n")
    (change,) = ModuleDiff(old=old, new=new).collect_all()
    assert isinstance(change, AddChange)
    assert [member.name for member in change.added] == ["os", "sys"]
    assert change.old is old and change.new is new


# --- the running module frame ---

RUNNING = """\
def f():
    return {}
x = {}
run()
y = {}
"""


def run_module(path, text, run):
    code = compile(text, str(path), "exec")
    exec(code, {"run": run})
    return code


def test_changes_at_and_below_the_running_line_are_dropped(tmp_path):
    old_text = RUNNING.format(1, 1, 1)
    path = write_source(tmp_path / "pkg" / "mod.py", old_text)
    old = model_of(tmp_path, old_text)
    new = model_of(tmp_path / "new", RUNNING.format(2, 2, 2))
    new.file = old.file
    seen = {}

    def run():
        differ = ModuleDiff(old=old, new=new)
        seen["clip_line"] = differ.clip_line
        seen["changes"] = [repr(change) for change in differ.collect_all()]

    run_module(path, old_text, run)
    assert seen == {
        "clip_line": 4,
        "changes": ["Update pkg.mod.f: FunctionDef[1-2]", "Update pkg.mod.x: Assign[3]"],
    }


def test_change_spanning_the_running_line_is_dropped(tmp_path):
    old_text = "for i in range(1):\n    run()\nz = 1\n"
    new_text = "for i in range(2):\n    run()\nz = 1\n"
    path = write_source(tmp_path / "pkg" / "mod.py", old_text)
    old, new = model_of(tmp_path, old_text), model_of(tmp_path / "new", new_text)
    new.file = old.file
    loop = new.block.node.body[0]
    seen = {}

    def run():
        differ = ModuleDiff(old=old, new=new)
        differ.changes[loop] = UpdateChange(old=old, new=new, node=loop)
        unpositioned = ast.Pass()
        differ.changes[unpositioned] = UpdateChange(old=old, new=new, node=unpositioned)
        differ.postprocess()
        seen["nodes"] = list(differ.changes)
        seen["clip_line"] = differ.clip_line

    run_module(path, old_text, run)
    assert seen["clip_line"] == 2
    assert len(seen["nodes"]) == 1 and not hasattr(seen["nodes"][0], "lineno")


def test_no_running_frame_no_clipping(tmp_path):
    old, new = models(tmp_path, "x = 1\n", "x = 2\n")
    assert ModuleDiff(old=old, new=new).clip_line is None


def test_later_differ_keeps_the_block_the_frame_started_with(tmp_path):
    first = "x = 1\nrun()\ny = 1\n"
    second = "a = 1\nb = 1\nx = 1\nrun()\ny = 1\n"
    third = "z = 1\na = 1\nb = 1\nx = 1\nrun()\ny = 1\n"
    path = write_source(tmp_path / "pkg" / "mod.py", first)
    versions = [model_of(tmp_path / str(i), text) for i, text in enumerate([first, second, third])]
    for version in versions:
        version.file = path
    clip_lines = []

    def run():
        clip_lines.append(ModuleDiff(old=versions[0], new=versions[1]).clip_line)
        clip_lines.append(ModuleDiff(old=versions[1], new=versions[2]).clip_line)

    before = len(ModuleDiff.frame_blocks)
    code = run_module(path, first, run)
    assert clip_lines == [4, 5]
    assert code in ModuleDiff.frame_blocks
    # The table keeps no frame alive and forgets the module's code once it is gone.
    assert not any(type(key).__name__ == "frame" for key in ModuleDiff.frame_blocks.keys())
    del code
    gc.collect()
    assert len(ModuleDiff.frame_blocks) == before


def test_differ_declaration():
    fields = dataclasses.fields(ModuleDiff)
    assert [field.name for field in fields] == [
        "old", "new", "changes", "node_members", "node_parents", "clip_line", "logger",
    ]
    assert [field.name for field in fields if field.init] == ["old", "new"]
    assert "frame_blocks" not in [field.name for field in fields]


@pytest.mark.parametrize("args, kwargs", [((None,), {}), ((None, None), {"clip_line": 3})],
                         ids=["missing", "outside-init"])
def test_differ_refuses_a_call_its_fields_do_not_take(args, kwargs):
    with pytest.raises(TypeError):
        ModuleDiff(*args, **kwargs)


def test_logs(tmp_path):
    old, new = models(tmp_path, "x = 1\n", "x = 2\n")
    differ = ModuleDiff(old=old, new=new)
    differ.logger = RecordingLogger()
    (change,) = differ.collect_all()
    assert [msg for msg, _ in differ.logger.messages] == [
        "Collecting changes", "Postprocessing changes", "Processed changes",
    ]
    described = {"Assign[1]": "Update " + sanitizer.full_name("pkg.mod.x") + ": Assign[1]"}
    assert differ.logger.messages[1][1] == described == differ.logger.messages[2][1]


def test_indexes_are_whole_whatever_is_touched_first(tmp_path):
    """The indexes are built when first needed; replacing one field first still leaves the
    other one whole, as if both had been built at construction."""
    model = model_of(tmp_path, "x = 1\ndef f(a=x):\n    return a\n")
    whole = ModuleDiff(old=model, new=model)
    expected = (dict(whole.node_members), dict(whole.node_parents))
    differ = ModuleDiff(old=model, new=model)
    replacement = {}
    differ.node_parents = replacement
    assert differ.node_parents is replacement
    assert dict(differ.node_members) == expected[0]
    assert list(differ.node_members) == list(expected[0])
    del differ.node_members
    assert not hasattr(differ, "node_members")
    assert len(expected[1]) > 0


@pytest.mark.parametrize("field", ["node_members", "node_parents"])
def test_index_accessors_called_on_their_own_settle_the_owed_indexes(tmp_path, field):
    model = model_of(tmp_path, "x = 1\ndef f(a=x):\n    return a\n")
    expected = dict(getattr(ModuleDiff(old=model, new=model), field))
    differ = ModuleDiff(old=model, new=model)
    accessors = getattr(ModuleDiff, field)
    assert "_indexes_pending" in vars(differ)
    assert accessors.fget(differ) == expected and expected
    assert "_indexes_pending" not in vars(differ)
    replacement = {}
    assert accessors.fset(differ, replacement) is None
    assert getattr(differ, field) is replacement
    assert accessors.fdel(differ) is None
    with pytest.raises(AttributeError) as missing:
        accessors.fget(differ)
    assert missing.value.args == (field,)
    with pytest.raises(AttributeError):
        accessors.fdel(differ)


@pytest.mark.parametrize("patched", ["Change", "UpdateChange"])
def test_logs_use_a_replaced_describe(tmp_path, monkeypatch, patched):
    from tamberlox.keldro.source_analysis import module_diff

    old, new = models(tmp_path, "x = 1\ngone = 1\n", "x = 2\n")
    monkeypatch.setattr(getattr(module_diff, patched), "describe",
                        lambda self, sanitize=False: f"patched {type(self).__name__}")
    differ = ModuleDiff(old=old, new=new)
    differ.logger = RecordingLogger()
    differ.collect_all()
    described = differ.logger.messages[2][1]
    own = {"Change": "UpdateChange", "UpdateChange": "DeleteChange"}[patched]
    assert "patched " + own not in described.values()
    assert any(text.startswith("patched ") for text in described.values())


def test_order_follows_a_replaced_sort_key(tmp_path, monkeypatch):
    from tamberlox.keldro.source_analysis import module_diff

    old, new = models(tmp_path, "gone = 1\nx = 1\ny = 1\n", "x = 2\ny = 2\n")
    monkeypatch.setattr(module_diff.Change, "sort_key",
                        lambda self, node: (0, -getattr(node, "lineno", 0)))
    assert [type(c).__name__ for c in ModuleDiff(old=old, new=new).collect_all()] == [
        "UpdateChange", "UpdateChange", "DeleteChange",
    ]


def test_indexes_read_a_node_subclass_through_its_attributes(tmp_path):
    """A node subclass may compute a field: the walk sees what its attribute gives."""
    model = model_of(tmp_path, "x = 1\nprint(x)\n")
    computed = ast.Name(id="x", ctx=ast.Load())

    class ComputedExpr(ast.Expr):
        def __getattribute__(self, name):
            return computed if name == "value" else super().__getattribute__(name)

    statement = ComputedExpr(value=ast.Name(id="stored", ctx=ast.Load()))
    model.block.node.body[1] = statement
    differ = ModuleDiff(old=model, new=model)
    assert differ.node_parents[computed] is statement
    assert differ.node_parents[statement] is model.block.node
    assert differ.node_members[computed] is model


# --- replaced pieces of the model ---


def always_equal(self, other):
    return True


def replace_on_class(monkeypatch, members):
    monkeypatch.setattr(type(members[0]), "__eq__", always_equal)


def replace_by_subclass(monkeypatch, members):
    member_class = type(members[0])
    subclass = type(
        "AlwaysEqual", (member_class,), {"__eq__": always_equal, "__hash__": member_class.__hash__}
    )
    for member in members:
        member.__class__ = subclass


@pytest.mark.parametrize("replace", [replace_on_class, replace_by_subclass])
def test_a_replaced_member_equality_is_asked(tmp_path, monkeypatch, replace):
    old = model_of(tmp_path / "old", "x = 1\n")
    new = model_of(tmp_path / "new", "x = 2\n")
    assert ModuleDiff(old=old, new=new).collect_all() != []
    replace(monkeypatch, [member_at(old, "x"), member_at(new, "x")])
    assert ModuleDiff(old=old, new=new).collect_all() == []


def test_functions_compare_by_a_replaced_text(tmp_path, monkeypatch):
    from tamberlox.keldro.source_analysis import module_model

    old, new = models(tmp_path, "def f():\n    return 1\n", "def f():\n    return 2\n")
    assert collected(tmp_path, "def f():\n    return 1\n", "def f():\n    return 2\n")
    monkeypatch.setattr(module_model.TextBlock, "text", property(lambda self: "same"))
    assert ModuleDiff(old=old, new=new).collect_all() == []


@pytest.mark.parametrize("where", ["class", "instance"])
def test_a_replaced_is_no_reload_is_asked(tmp_path, monkeypatch, where):
    from tamberlox.keldro.source_analysis import module_model

    old, new = models(tmp_path, "x = 1\n", "x = 2\n")
    if where == "class":
        monkeypatch.setattr(module_model.Member, "is_no_reload", lambda self: True)
    else:
        member_at(new, "x").is_no_reload = lambda: True
    assert ModuleDiff(old=old, new=new).collect_all() == []


def test_indexes_read_a_field_replaced_while_the_walk_runs(tmp_path):
    """The walk takes each field when it reaches it, so a field changed by code that runs while
    an earlier one is walked (here a node's hash) is seen as it is then."""
    model = model_of(tmp_path, "print(x)\n")
    call = model.block.node.body[0].value
    replacement = ast.Name(id="y", ctx=ast.Load())
    replaced = call.args[0]

    class ReplacingName(ast.Name):
        def __hash__(self):
            call.args = [replacement]
            return id(self)

        __eq__ = object.__eq__

    call.func = ReplacingName(id="print", ctx=ast.Load())
    differ = ModuleDiff(old=model, new=model)
    assert differ.node_parents[replacement] is call
    assert replaced not in differ.node_parents


def test_a_move_names_the_member_by_a_replaced_str(tmp_path, monkeypatch):
    from tamberlox.keldro.source_analysis import module_model

    old, new = models(tmp_path, "x = 1\n", "\nx = 1\n")
    assert [repr(change) for change in ModuleDiff(old=old, new=new).collect_all()] == [
        "Move pkg.mod.x: "
    ]
    monkeypatch.setattr(module_model.Member, "__str__", lambda self: "patched")
    assert [repr(change) for change in ModuleDiff(old=old, new=new).collect_all()] == [
        "Move patched: "
    ]


@pytest.mark.parametrize("collector_was_on", [True, False])
def test_the_collector_is_paused_while_diffing_and_restored_after(
    tmp_path, monkeypatch, collector_was_on
):
    old, new = models(tmp_path, "x = 1\n", "x = 2\n")
    differ = ModuleDiff(old=old, new=new)
    seen = []

    def watched_describe(change, sanitize=False):
        seen.append(gc.isenabled())
        return {}

    monkeypatch.setattr(UpdateChange, "describe", watched_describe)
    (gc.enable if collector_was_on else gc.disable)()
    try:
        differ.collect_all()
        assert seen and not any(seen)
        assert gc.isenabled() == collector_was_on
    finally:
        gc.enable()
