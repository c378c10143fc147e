"""A live module of a real source file, with a small container object over it, for the tests of
reloadable objects.

The container object comes later; `ModuleContainer` offers what a reloadable object asks of its
container, the way a module's container does it: its namespace (the live module's dict), making
that namespace equal to a mapping, running a statement with the live namespace as globals and a
copy of it as locals, setting and deleting one attribute, and an `Add` action that runs the
statement defining new members. `LiveSource` writes a file, loads it as a real module registered
in `sys.modules`, builds the model of the loaded text and of an edited text, and makes objects of
any kind for its members.
"""

import ast
import dataclasses
import sys
import types
from typing import Any, Dict, List

from support.module_models import make_model, write_source
from tamberlox.keldro import public
from tamberlox.keldro.foundation.errors import user_code
from tamberlox.keldro.objects.base import (
    ACTION_DATACLASS_OPTIONS,
    OBJECT_DATACLASS_OPTIONS,
    ReloadableObject,
    StatefulAction,
)
from tamberlox.keldro.utils.ast_utils import exec_nodes, node_end_line


@dataclasses.dataclass
class ExecResult:
    code: types.CodeType
    namespace: Dict[str, Any]


@dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)
class ModuleContainer(ReloadableObject):
    type_name = "Module"

    @dataclasses.dataclass(**ACTION_DATACLASS_OPTIONS)
    class Add(StatefulAction):
        name = "Add"
        old_member: Any = dataclasses.field(default=None)
        new: Any = dataclasses.field(default=None)
        node: ast.AST = dataclasses.field(default=None)
        added: List[Any] = dataclasses.field(default_factory=list)

        def __post_init__(self):
            super().__post_init__()
            self.namespace_owner = self.obj

        def get_start_line(self):
            return self.node.lineno

        def get_end_line(self):
            return node_end_line(self.node)

        def execute(self):
            result = self.namespace_owner.exec_stmt(self.node)
            self.namespace_owner.apply_namespace(result.namespace)

    def __post_init__(self):
        super().__post_init__()
        self.deleted_missing = []

    @property
    def path(self):
        return self.member.file

    def namespace_dict(self):
        return self.py_obj.__dict__

    def apply_namespace(self, namespace):
        live = self.namespace_dict()
        for name in set(live) - set(namespace):
            live.pop(name)
        live.update(namespace)

    def set_attr(self, obj):
        setattr(self.py_obj, str(obj.member.key.raw), obj.py_obj)

    def delete_attr(self, obj):
        try:
            delattr(self.py_obj, str(obj.member.key.raw))
        except AttributeError:
            self.deleted_missing.append(obj)

    def exec_stmt(self, node):
        assert isinstance(node, ast.stmt)
        copy = dict(self.namespace_dict())
        with user_code(self.path):
            code = exec_nodes(node, str(self.path), self.namespace_dict(), copy)
        return ExecResult(code, copy)

    def to_public(self):
        return public.Module(
            py_obj=self.py_obj,
            name=self.member.name,
            fullname=self.member.full_name,
            path=self.member.file,
            namespace=type(self).namespace,
        )


class LiveSource:
    """The file pkg/<name>.py, run as the module `name` in sys.modules, with its container."""

    def __init__(self, tmp_path, name, source):
        self.tmp_path = tmp_path
        self.name = name
        self.path = write_source(tmp_path / "pkg" / (name + ".py"), source)
        self.model = make_model(self.path, name)
        self.live = types.ModuleType(name)
        self.live.__file__ = str(self.path)
        sys.modules[name] = self.live
        exec(compile(source, str(self.path), "exec"), self.live.__dict__)
        self.container = ModuleContainer(None, self.live, self.model, None, None)
        self.container.module = self.container

    def close(self):
        sys.modules.pop(self.name, None)

    def member(self, relative_name, model=None):
        model = self.model if model is None else model
        return next(m for m in model.walk() if m.relative_name == relative_name)

    def edited(self, source):
        """The model of an edited text of the same file; the live module keeps the old one."""
        return make_model(self.path, self.name, text=source)

    def view(self, relative_name, kind=ReloadableObject):
        member = self.member(relative_name)
        key = str(member.key.raw)
        return kind.create(member, self.live.__dict__[key], self.container, key)
