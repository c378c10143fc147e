"""The module object on real modules loaded from files: its fields, equality by loaded name, its
place among the kinds, its public view, and running new source against the module's globals,
through the container actions and the real kind and code registries."""

import ast
import dataclasses
import threading

import pytest

from support.live_modules import EngineCore, LiveModule
from support.object_views import install_core, remove_core
from tamberlox.keldro import objects, public
from tamberlox.keldro.foundation.errors import UserError
from tamberlox.keldro.objects.base import (
    OBJECT_DATACLASS_OPTIONS,
    ContainerObject,
    ExecResult,
    ReloadableObject,
)
from tamberlox.keldro.objects.module_object import ModuleObject
from tamberlox.keldro.source_analysis.module_diff import AddChange, ExecChange, UpdateChange

SOURCE = """\
counter = 0


def bump():
    global counter
    counter += 1
    return counter


x = 1
"""

ADDED = SOURCE + """

def helper():
    return x * 10


def other():
    return 2
"""


@pytest.fixture
def engine():
    core = EngineCore()
    install_core(core)
    yield core
    remove_core()


@pytest.fixture
def loaded(tmp_path, engine):
    module = LiveModule(tmp_path, "pkg.mod", SOURCE)
    yield module
    module.close()


def stmt(text):
    return ast.parse(text).body[0]


def expr(text):
    return ast.parse(text, mode="eval").body


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class Number(ReloadableObject):
    """A child kind of modules: any int."""

    @classmethod
    def parent_types(cls):
        return [ModuleObject]

    @classmethod
    def matches(cls, member, py_obj, container):
        return isinstance(py_obj, int)


def test_construction_fields_and_order(loaded):
    obj = loaded.object()
    names = [f.name for f in dataclasses.fields(ModuleObject)]
    assert names == ["module", "py_obj", "member", "parent", "key", "code", "dotted_name", "lock"]
    assert [f.name for f in dataclasses.fields(ModuleObject) if f.init] == [
        "py_obj",
        "member",
        "code",
    ]
    assert obj.module is obj
    assert obj.py_obj is loaded.live and obj.member is loaded.model and obj.code is loaded.code
    assert obj.parent is None
    assert obj.key == obj.dotted_name == obj.fullname == "pkg.mod"
    assert obj.path == loaded.path
    assert obj.lock is not loaded.object().lock
    assert type(obj.lock) is type(threading.Lock())
    assert isinstance(obj, ContainerObject) and ModuleObject.type_name == "Module"
    assert ModuleObject.type_fullname() == "Module"


def test_the_full_name_is_the_loaded_name_not_the_model_name(loaded):
    main = loaded.live.__class__("__main__")
    main.__file__ = str(loaded.path)
    obj = loaded.object(main)
    assert (obj.fullname, obj.key, obj.dotted_name) == ("__main__",) * 3
    assert obj.describe() == "Module: pkg.mod"  # the member's name, through label
    assert obj.label("anything") == "Module: anything"


def test_equality_and_hash_by_loaded_name(loaded):
    first, second = loaded.object(), loaded.object()
    other_live = loaded.live.__class__("pkg.mod")
    third = loaded.object(other_live)
    main = loaded.live.__class__("__main__")
    assert first == second == third and hash(first) == hash(third) == hash("pkg.mod")
    assert len({first, second, third}) == 1
    assert first != loaded.object(main)

    class Greedy:
        def __eq__(self, other):
            return True

    # false, and not handed over to the other operand
    assert first.__eq__(Greedy()) is False
    assert not first == "pkg.mod"


def test_a_derived_kind_compares_with_the_base_kind(loaded):
    @dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
    class Derived(ModuleObject):
        pass

    derived = Derived(py_obj=loaded.live, member=loaded.model, code=loaded.code)
    assert derived == loaded.object() and loaded.object() == derived
    assert derived.module is derived


@pytest.mark.parametrize("args", [(None, None, None), ("member", 1, object())])
def test_never_a_child(loaded, args):
    assert ModuleObject.matches(*args) is False
    assert ModuleObject.parent_types() == []
    assert ModuleObject.parent_types() is not ModuleObject.parent_types()


def test_among_the_kinds_but_in_no_list(engine):
    registry = engine.kind_registry
    assert ModuleObject in registry.kinds
    assert all(ModuleObject not in kinds for kinds in registry.children_by_parent.values())


def test_children_and_child_for_through_the_kind_registry(loaded, engine):
    @dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
    class Number(ReloadableObject):
        @classmethod
        def parent_types(cls):
            return [ModuleObject]

        @classmethod
        def matches(cls, member, py_obj, container):
            return isinstance(py_obj, int)

    # the module object and the test kind alone, without the value kinds
    engine.kind_registry.kinds.clear()
    engine.kind_registry.add_kinds([ModuleObject, Number])
    obj = loaded.object()
    assert obj.children == [Number]
    child = obj.child_for(loaded.member("x"))
    assert type(child) is Number and child.py_obj == 1 and child.parent is obj
    assert child.module is obj
    assert type(obj.child_for(loaded.member("bump"))) is not Number


def test_public_view(loaded):
    main = loaded.live.__class__("__main__")
    main.__file__ = str(loaded.path)
    for live in (loaded.live, main):
        view = loaded.object(live).to_public()
        assert type(view) is public.Module
        assert view.module is None and view.py_obj is live
        assert (view.name, view.fullname, view.path) == ("pkg.mod", "pkg.mod", loaded.path)
        assert view.namespace == ""


def test_exec_stmt_binds_in_the_copy_only(loaded):
    result = loaded.object().exec_stmt(stmt("x = 2"))
    assert isinstance(result, ExecResult)
    assert result.namespace["x"] == 2 and loaded.live.x == 1
    assert result.code.co_filename == str(loaded.path)


def test_exec_stmt_functions_get_the_live_globals_and_global_writes_stay(loaded):
    obj = loaded.object()
    result = obj.exec_stmt(stmt("def helper():\n    return x * 10"))
    helper = result.namespace["helper"]
    assert helper.__globals__ is loaded.live.__dict__ and "helper" not in loaded.live.__dict__
    obj.exec_stmt(stmt("bump()"))
    assert loaded.live.counter == 1


def test_eval_expr_against_the_module(loaded):
    obj = loaded.object()
    assert obj.eval_expr(expr("x + counter + 41")) == 42
    assert obj.eval_expr(expr("(lambda: x)()")) == 1


class Instrumented(ModuleObject):
    """Records the nodes that went through instrument."""

    def instrument(self, node):
        type(self).seen.append(node)
        return super().instrument(node)


@pytest.mark.parametrize(
    "method, node", [("exec_stmt", expr("x")), ("eval_expr", stmt("x = 2")), ("exec_stmt", None)]
)
def test_wrong_node_kind_raises_before_anything_runs(loaded, method, node):
    Instrumented.seen = []
    obj = Instrumented(py_obj=loaded.live, member=loaded.model, code=loaded.code)
    with pytest.raises(AssertionError):
        getattr(obj, method)(node)
    assert Instrumented.seen == []


def test_instrumented_node_is_the_one_run(loaded):
    Instrumented.seen = []
    obj = Instrumented(py_obj=loaded.live, member=loaded.model, code=loaded.code)
    node = stmt("y = 5")
    assert obj.exec_stmt(node).namespace["y"] == 5
    assert Instrumented.seen == [node]


def test_a_failing_statement_is_a_user_error_and_keeps_its_global_writes(loaded):
    obj = loaded.object()
    with pytest.raises(UserError):
        obj.exec_stmt(stmt("y = bump() / 0"))
    assert loaded.live.counter == 1 and "y" not in loaded.live.__dict__
    with pytest.raises(UserError):
        obj.eval_expr(expr("undefined_name"))


def test_exec_action_keeps_the_statements_own_global_writes_and_rolls_back_by_delta(loaded):
    obj = loaded.object()
    action = obj.actions_for(ExecChange(old=loaded.model, node=stmt("y = bump()")))[0]
    untouched = loaded.live.__dict__["bump"]
    action.prepare()
    action.execute()
    assert (loaded.live.counter, loaded.live.y) == (1, 1)
    live_dict = loaded.live.__dict__
    action.rollback()
    assert loaded.live.__dict__ is live_dict and "y" not in live_dict
    assert loaded.live.counter == 0 and live_dict["bump"] is untouched


def test_update_of_a_child_keeps_the_statements_own_global_writes(loaded, engine):
    engine.kind_registry.add_kinds([Number])
    obj = loaded.object()
    new = loaded.edited(SOURCE.replace("x = 1", "x = bump() + 10"))
    child = obj.child_for(loaded.member("x"))
    old_x, new_x = loaded.member("x"), loaded.member("x", new)
    [action] = child.actions_for(UpdateChange(old_x, new_x, new_x.block.node))
    live_dict = loaded.live.__dict__
    action.run()
    assert (loaded.live.x, loaded.live.counter) == (11, 1)
    action.rollback()
    assert loaded.live.__dict__ is live_dict and loaded.live.x == 1
    assert loaded.live.counter == 0


def test_add_registers_the_new_functions_with_the_code_registry(loaded, engine):
    obj = loaded.object()
    new = loaded.edited(ADDED)
    node = loaded.member("helper", new).block.node
    added = [loaded.member("helper", new)]
    [action] = obj.actions_for(AddChange(old=loaded.model, new=new, node=node, added=added))
    action.run()
    helper = loaded.live.helper
    assert helper() == 10
    by_location = engine.code_registry.functions_by_location
    found = [functions for location, functions in by_location.items() if location.module == obj]
    assert found == [{helper}]
    # a module object made later for the same loaded name finds them
    location = next(iter(by_location))
    assert location.line == helper.__code__.co_firstlineno
    assert engine.code_registry.cached_lookup(type(location)(loaded.object(), location.line)) == {
        helper
    }


def test_reexported_by_the_package():
    assert objects.ModuleObject is ModuleObject
    assert list(objects.__all__)[-2:] == ["ModuleObject", "ModuleRegistry"]
