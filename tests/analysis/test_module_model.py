"""The module model: the root of a file's member tree that is also its disk-cache entry."""

import ast
import copy
import dataclasses
import hashlib
import inspect
import pickle
from pathlib import Path

import pytest

from support.member_trees import member_at, module_trace
from support.module_models import file_lines, make_model, model_of, write_source
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis import module_model
from tamberlox.keldro.source_analysis.directives import BeforeReload, NoReload
from tamberlox.keldro.source_analysis.module_model import (
    CodeContainerMember,
    ModuleBlock,
    ModuleModel,
)
from tamberlox.keldro.utils.file_cache import CacheEntry

SOURCE = """\
import os

X = 1


class C:
    def m(self):
        return X


def f(a=1):
    return a
"""


def md5(data):
    return hashlib.md5(data).hexdigest()


@pytest.fixture
def model(tmp_path):
    return model_of(tmp_path, SOURCE)


def test_module_exports_exactly_its_public_names():
    assert list(module_model.__all__) == [
        "Member", "LambdaMember", "FunctionMember", "CodeMember", "ClassMember",
        "ContainerMember", "DictionaryMember", "VariableMember", "DictionaryItemMember",
        "ImportMember", "StarImportMember", "ImportedMember", "BodyBlock",
        "PropertyAccessorMember", "MethodMember", "CodeContainerMember", "ModuleModel",
        "ModuleBlock", "ModuleCache", "CompiledCodeCache", "CompiledCode",
    ]
    assert all(hasattr(module_model, name) for name in module_model.__all__)


def test_class_shape():
    assert ModuleModel.__mro__[1:3] == (CacheEntry, CodeContainerMember)
    assert list(inspect.signature(ModuleModel).parameters) == [
        "source_block", "key", "trace", "parent", "file", "info",
    ]
    names = [f.name for f in dataclasses.fields(ModuleModel)]
    for name in ("exports", "declares_all", "usages", "from_imports", "kind",
                 "node_directives", "from_cache", "content_hash", "mtime", "members"):
        assert name in names
    assert "__hash__" in ModuleModel.__dict__ and "__eq__" in ModuleModel.__dict__


def test_model_of_a_module_in_a_package(model):
    assert model.name == str(model) == model.full_name == "pkg.mod"
    assert repr(model) == repr(model.trace)
    assert model.relative_name == ""
    assert model.relative_trace == MemberTrace([]) and not model.relative_trace
    assert model.kind == "Module"
    assert model.parent is None
    assert model.module is model
    assert model.original_trace == model.trace
    assert model.original_type is ModuleModel
    assert not model.was_moved()
    assert model.dependencies == set()
    assert model.block is model.source_block
    assert isinstance(model.block, ModuleBlock)


def test_members_reach_the_model(model):
    method = member_at(model, "C.m")
    assert method.module is model
    assert method.full_name == "pkg.mod.C.m"
    assert method.relative_name == "C.m"
    assert [m.name for m in model.members.values()] == ["os", "X", "C", "f"]


def test_tables_are_fresh_per_model(tmp_path):
    first = model_of(tmp_path, SOURCE)
    second = model_of(tmp_path, SOURCE, name="pkg/other.py", module="pkg.other")
    first.usages[first.trace].add("node")
    first.from_imports[first.trace] = "statement"
    first.node_directives["node"] = set()
    assert second.usages == {} and second.from_imports == {} and second.node_directives == {}
    assert second.usages[second.trace] == set()
    assert second.declares_all is False
    assert second.usages.default_factory is set


def test_key_stays_the_member_key_and_the_path_hash_names_the_entry(model, tmp_path):
    assert model.key == MemberKey("pkg.mod")
    path = tmp_path / "pkg" / "mod.py"
    assert model.path_hash == md5(str(path).encode("utf-8"))
    assert model.content_hash == md5(path.read_bytes())
    assert model.mtime == path.stat().st_mtime
    assert model.from_cache is False


def test_missing_file_makes_no_model(tmp_path):
    text = "x = 1\n"
    block = ModuleBlock(ast.parse(text), text.splitlines(True))
    with pytest.raises(FileNotFoundError):
        ModuleModel(source_block=block, key=MemberKey("m"), trace=module_trace("m"),
                    file=tmp_path / "absent.py", info=None)


@pytest.mark.parametrize(
    "module, file, level, expected",
    [
        ("pkg.sub.mod", "mod.py", 0, "pkg.sub.mod"),
        ("pkg.sub.mod", "mod.py", 1, "pkg.sub"),
        ("pkg.sub.mod", "mod.py", 2, "pkg"),
        ("pkg.sub.mod", "mod.py", 3, ""),
        ("pkg.sub.mod", "mod.py", 7, ""),
        ("pkg.sub", "__init__.py", 0, "pkg.sub"),
        ("pkg.sub", "__init__.py", 1, "pkg.sub"),
        ("pkg.sub", "__init__.py", 2, "pkg"),
        ("pkg.sub", "__init__.py", 3, ""),
        ("mod", "mod.py", 1, ""),
    ],
)
def test_package_name(tmp_path, module, file, level, expected):
    model = model_of(tmp_path, "x = 1\n", module=module, name=f"{module.replace('.', '/')}/{file}")
    assert model.package_name(level) == expected
    # A file given as text names the same file.
    model.file = str(model.file)
    assert model.package_name(level) == expected


def test_is_no_reload_node(model):
    nodes = model.block.node.body
    model.node_directives[nodes[1]] = set()
    model.node_directives[nodes[2]] = {NoReload(3, "no_reload")}
    model.node_directives[nodes[3]] = {BeforeReload(4, "before_reload")}
    before = dict(model.node_directives)
    assert model.is_no_reload_node(nodes[0]) is False
    assert model.is_no_reload_node(nodes[1]) is False
    assert model.is_no_reload_node(nodes[2]) is True
    assert model.is_no_reload_node(nodes[3]) is False
    assert model.node_directives == before


def test_is_no_reload_node_does_not_fill_a_defaulting_map(model):
    from collections import defaultdict

    model.node_directives = defaultdict(set)
    assert model.is_no_reload_node(model.block.node) is False
    assert len(model.node_directives) == 0


# --- equality ---

def test_models_equal_when_only_line_numbers_differ(tmp_path):
    first = model_of(tmp_path, SOURCE)
    spread = SOURCE.replace("\n\n\n", "\n\n\n\n\n").replace("X = 1\n", "X = 1\n\n")
    second = model_of(tmp_path, spread, name="other/mod.py")
    assert first == second
    assert hash(first) == hash(second) == hash(first.trace)


@pytest.mark.parametrize(
    "change",
    [
        lambda tmp_path: model_of(tmp_path, SOURCE.replace("return a", "return a + 1"),
                                  name="b/mod.py"),
        lambda tmp_path: model_of(tmp_path, SOURCE, module="pkg.other", name="b/mod.py"),
    ],
    ids=["changed statement", "other module"],
)
def test_models_differ(tmp_path, model, change):
    assert model != change(tmp_path)


@pytest.mark.parametrize("other", [None, 1, "pkg.mod", object()])
def test_model_never_equals_a_non_member(model, other):
    assert model != other
    assert not model.__eq__(other)


def test_file_and_tables_take_no_part_in_equality(tmp_path, model):
    other = model_of(tmp_path, SOURCE, name="elsewhere/mod.py")
    other.declares_all = True
    other.exports = set()
    assert other == model


# --- the text the model was built from ---

def test_model_records_the_text_it_was_built_from(tmp_path):
    path = write_source(tmp_path / "pkg/mod.py", "x = 2\n")
    model = make_model(path, text="x = 1\n")
    assert model.content_hash == md5(b"x = 1\n")
    # The file's time has not moved since, yet the model does not describe the file.
    assert model.mtime == path.stat().st_mtime
    assert model.is_stale
    path.write_bytes(b"x = 1\n")
    assert not model.is_stale


def test_model_of_the_file_as_it_is_is_fresh(model, tmp_path):
    path = tmp_path / "pkg" / "mod.py"
    assert not model.is_stale
    write_source(path, SOURCE + "y = 2\n", mtime=path.stat().st_mtime + 10)
    assert model.is_stale


def test_text_with_undecodable_bytes_keeps_the_file_digest(tmp_path):
    data = b"x = 1  # \xff\n"
    path = tmp_path / "pkg" / "mod.py"
    path.parent.mkdir(parents=True)
    path.write_bytes(data)
    text = data.decode("utf-8", "surrogateescape")
    lines = text.splitlines(keepends=True)
    model = ModuleModel(source_block=ModuleBlock(ast.parse("x = 1\n"), lines),
                        key=MemberKey("pkg.mod"), trace=module_trace("pkg.mod"), file=path,
                        info=None)
    assert model.content_hash == md5(data)


# --- saved state ---

def restored(model):
    return pickle.loads(pickle.dumps(model, pickle.HIGHEST_PROTOCOL))


def test_saved_state_leaves_out_info_and_lines(model):
    state = model.__getstate__()
    assert "info" not in state
    assert "info" in model.__dict__
    assert model.block.lines
    assert state["source_block"].__getstate__()["lines"] == []


def test_restored_model_has_tree_tables_and_traces_but_no_info_or_lines(model, tmp_path):
    model.usages[member_at(model, "X").trace].add(model.block.node.body[1])
    model.from_imports[member_at(model, "os").trace] = model.block.node.body[0]
    model.node_directives[model.block.node.body[2]] = {NoReload(5, "no_reload")}
    back = restored(model)
    assert back == model
    assert back.info is NotImplemented
    assert back.key == model.key and back.path_hash == model.path_hash
    assert back.content_hash == model.content_hash and back.mtime == model.mtime
    assert list(back.members) == list(model.members)
    assert [m.trace for m in back.walk()] == [m.trace for m in model.walk()]
    assert {m.trace for m in back.exports} == {m.trace for m in model.exports}
    assert all(member.module is back for member in back.exports)
    assert set(back.usages) == set(model.usages)
    assert set(back.from_imports) == set(model.from_imports)
    assert back.is_no_reload_node(back.block.node.body[2])
    assert back.block.lines == [] and member_at(back, "C.m").block.lines == []

    back.rebind_lines(file_lines(tmp_path / "pkg" / "mod.py"))
    back.info = model.info
    for old, new in zip(model.walk(), back.walk()):
        assert new.block.lines is back.block.lines
        if hasattr(old.block, "text"):
            assert new.block.text == old.block.text
    assert member_at(back, "C.m").block.text == "    def m(self):\n        return X"
    assert back.block.text == model.block.text


EMPTY_WHEN_UNUSED = [
    ("members", "redefinitions", list),
    ("members", "dependencies", set),
    ("blocks", "directives", set),
    ("function blocks", "arg_names", list),
    ("function blocks", "kwonly_names", list),
    ("containers", "members", dict),
]


def holders(model, which):
    members = [model] + list(model.walk())
    blocks = [member.block for member in members]
    return {
        "members": members,
        "blocks": blocks,
        "function blocks": [b for b in blocks if type(b).__name__ == "FunctionBlock"],
        "containers": [m for m in members if isinstance(m, module_model.ContainerMember)],
    }[which]


@pytest.mark.parametrize("which, field, kind", EMPTY_WHEN_UNUSED,
                         ids=[case[1] for case in EMPTY_WHEN_UNUSED])
def test_a_restored_model_reads_its_empty_fields_as_fresh_values_of_their_own(
        tmp_path, which, field, kind):
    source = "def g():\n    pass\n\n\ndef h(*, k):\n    return k\n\n\nclass C:\n    def m(self):\n        pass\n"
    original = model_of(tmp_path, source)
    back = restored(original)
    before, after = holders(original, which), holders(back, which)
    assert [getattr(o, field) for o in after] == [getattr(o, field) for o in before]
    empty = [o for o in after if not getattr(o, field)]
    assert len(empty) >= 2
    first, second = empty[0], empty[1]
    assert type(getattr(first, field)) is kind
    assert getattr(first, field) is not getattr(second, field)
    value = getattr(first, field)
    if kind is dict:
        value["marker"] = "marker"
    else:
        (value.append if kind is list else value.add)("marker")
    assert getattr(first, field) is value and "marker" in getattr(first, field)
    assert not getattr(second, field)
    if kind is dict:
        # Members are walked: a text among them would be no member to save.
        del value["marker"]
    # Saved again, the filled field goes with it and the empty one comes back empty.
    back.info = original.info
    again = holders(restored(back), which)
    assert [getattr(o, field) for o in again] == [getattr(o, field) for o in after]


def test_a_restored_model_still_lacks_what_its_classes_do_not_declare(model):
    back = restored(model)
    function = member_at(back, "f")
    for holder, name in [(function, "directives"), (function, "arg_names"),
                         (back.block, "arg_names"), (function, "no_such_field")]:
        with pytest.raises(AttributeError, match=f"object has no attribute '{name}'"):
            getattr(holder, name)
        assert not hasattr(holder, name)
    assert function.block.arg_names == ["a"]


def test_saving_a_restored_model_before_info_is_set_fails(model):
    back = restored(model)
    with pytest.raises(KeyError):
        pickle.dumps(back)
    back.info = object()
    assert restored(back) == model


def test_exports_survive_unpickling_from_a_member(model):
    # Pickling a member first reaches the model through `parent`, so the model's exports are
    # rebuilt while that member has no state yet.
    function = member_at(model, "f")
    back = restored(function)
    assert back.trace == function.trace
    assert back in back.module.exports
    assert {m.trace for m in back.module.exports} == {m.trace for m in model.exports}
    assert isinstance(back.module.exports, set)


def test_exports_survive_deep_copies_of_members(model):
    method = member_at(model, "C.m")
    copied = copy.deepcopy(method)
    assert copied == method
    assert member_at(copied.module, "C") in copied.module.exports


def test_restored_exports_are_the_tree_members(model):
    back = restored(model)
    assert all(back.members[m.key] is m for m in back.exports)


def test_no_dependencies_are_collected(model):
    model.collect_dependencies()
    assert model.dependencies == set()


def test_describe_names_the_module_and_its_file(model):
    from tamberlox.keldro.telemetry.sanitizer import sanitizer

    record = model.describe()
    assert record["fullname"] == sanitizer.full_name("pkg.mod")
    assert record["file"] == sanitizer.path(model.file)


def test_other_names_of_exports_and_declares_all(model):
    assert model.exported is model.exports
    model.has_all = True
    assert model.declares_all is True and model.has_all is True


def test_exports_read_back_what_was_stored(model):
    exports = {1, 2}
    model.exports = exports
    assert model.exports is exports and model.exported is exports
    assert vars(model)["exports"] is exports
    del model.__dict__["exports"]
    with pytest.raises(AttributeError):
        model.exports


def test_the_exports_setter_stores_in_the_instance_dict(model):
    exports = {"a"}
    ModuleModel.__dict__["exports"].fset(model, exports)
    assert vars(model)["exports"] is exports and model.exports is exports
    with pytest.raises(AttributeError):
        ModuleModel.__dict__["exports"].fset(object(), set())


def model_arguments(path):
    block = ModuleBlock(ast.parse(SOURCE), SOURCE.splitlines(keepends=True))
    return dict(source_block=block, key=MemberKey("pkg.mod"), trace=module_trace("pkg.mod"),
                file=path, info=None)


@pytest.mark.parametrize("cls", [ModuleBlock, ModuleModel])
def test_a_replaced_post_init_is_called(monkeypatch, cls, tmp_path):
    path = write_source(tmp_path / "pkg" / "mod.py", SOURCE)
    seen = []
    original = cls.__post_init__
    monkeypatch.setattr(cls, "__post_init__", lambda self: (seen.append(type(self)),
                                                            original(self)))
    if cls is ModuleBlock:
        cls(ast.parse(SOURCE), SOURCE.splitlines(keepends=True))
    else:
        cls(**model_arguments(path))
    assert seen == [cls]


@dataclasses.dataclass(repr=False, eq=False)
class TaggedModel(ModuleModel):
    """A model from elsewhere: its own fields and initialisation."""

    tags: list = dataclasses.field(default_factory=lambda: ["tagged"])

    def __post_init__(self):
        super().__post_init__()
        self.tags.append(self.kind)


def test_subclasses_take_their_own_init(tmp_path):
    arguments = model_arguments(write_source(tmp_path / "pkg" / "mod.py", SOURCE))
    model = TaggedModel(**arguments)
    assert model.tags == ["tagged", "Module"]
    assert model.original_type is TaggedModel

    def state(instance):
        return [(name, ast.dump(value) if isinstance(value, ast.AST) else value)
                for name, value in vars(instance).items() if name not in ("tags", "original_type")]

    assert state(model) == state(ModuleModel(**arguments))


def test_the_reader_of_a_field_left_out_is_made_by_the_model_only():
    reader_type = type(vars(module_model.Member)["redefinitions"])
    with pytest.raises(TypeError):
        reader_type()
    with pytest.raises(TypeError):
        object.__new__(reader_type)
