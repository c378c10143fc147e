"""Member trees built by hand from source snippets, for the tests of the member tree.

The symbol builder that normally builds them comes later; `build_tree` constructs the members
from the parsed statements the way it will: block from the kind's block type, then the member
from (block, key, parent), then `add` on the container. `TreeRoot` takes the place of the
module model as the root: it has the model's trace, file and info and its own initialisation.
"""

import ast
import dataclasses
import textwrap
from pathlib import Path
from typing import Any, Optional

from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.keldro.source_analysis.module_model import (
    ClassMember,
    CodeContainerMember,
    ContainerMember,
    DictionaryItemMember,
    DictionaryMember,
    FunctionMember,
    ImportedMember,
    ImportMember,
    LambdaMember,
    MethodMember,
    ModuleBlock,
    PropertyAccessorMember,
    StarImportMember,
    TextBlock,
    VariableMember,
)


@dataclasses.dataclass(repr=False, eq=False)
class TreeRoot(CodeContainerMember):
    trace: MemberTrace = NotImplemented
    parent: Optional[ContainerMember] = None
    file: Path = NotImplemented
    info: Any = None
    kind: str = dataclasses.field(init=False, default="Module")

    def __post_init__(self):
        self.original_trace = self.trace
        self.original_type = type(self)
        self.relative_trace = MemberTrace([])

    def collect_dependencies(self):
        pass

    @property
    def name(self):
        return ".".join(str(key.value) for key in self.trace)


class FakeInfo:
    """A symbol table by dotted trace text, answering the longest leading part of a trace."""

    def __init__(self, *members):
        self.table = {str(member.trace): member for member in members}

    def member_for_prefix(self, trace):
        while trace:
            found = self.table.get(str(trace))
            if found is not None:
                return found
            trace = trace[: len(trace) - 1]
        return None


def module_trace(dotted):
    return MemberTrace([MemberKey(part) for part in dotted.split(".")])


def make_root(source, module="pkg.mod", file="pkg/mod.py", info=None):
    source = textwrap.dedent(source)
    lines = source.splitlines(keepends=True)
    tree = ast.parse(source)
    block = ModuleBlock(tree, lines)
    return TreeRoot(block, MemberKey(module), trace=module_trace(module), file=Path(file),
                    info=info)


def accessor_of(node):
    for decorator in node.decorator_list:
        if isinstance(decorator, ast.Name) and "property" in decorator.id:
            return "get"
        if isinstance(decorator, ast.Attribute) and decorator.attr == "setter":
            return "set"
        if isinstance(decorator, ast.Attribute) and decorator.attr == "deleter":
            return "del"
    return None


def add_items(container, display, lines):
    for key, value in zip(display.keys, display.values):
        if key is None:
            continue
        item = DictionaryItemMember(TextBlock(value, lines), MemberKey(key), container)
        container.add(item)
        if isinstance(value, ast.Dict):
            add_items(item, value, lines)


def add_assignment(container, node, targets, lines):
    for target in targets:
        if not isinstance(target, ast.Name):
            continue
        if isinstance(node.value, ast.Lambda):
            kind = LambdaMember
        elif isinstance(node.value, ast.Dict) and isinstance(node, ast.Assign):
            kind = DictionaryMember
        else:
            kind = VariableMember
        member = kind(kind.block_type(node, lines), MemberKey(target.id), container)
        container.add(member)
        if kind is DictionaryMember:
            add_items(member, node.value, lines)


def add_function(container, node, lines, in_function):
    accessor = None if in_function else accessor_of(node)
    block = FunctionMember.block_type(node, lines)
    key = MemberKey(node.name)
    if accessor is not None:
        member = PropertyAccessorMember(block, key, container, accessor=accessor)
    elif isinstance(container, ClassMember):
        member = MethodMember(block, key, container)
    else:
        member = FunctionMember(block, key, container)
    container.add(member)
    add_body(member, node.body, lines, in_function=True)


def add_body(container, statements, lines, in_function=False):
    for node in statements:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            add_function(container, node, lines, in_function)
        elif isinstance(node, ast.ClassDef):
            member = ClassMember(ClassMember.block_type(node, lines), MemberKey(node.name),
                                 container)
            container.add(member)
            add_body(member, node.body, lines, in_function)
        elif isinstance(node, ast.Assign):
            add_assignment(container, node, node.targets, lines)
        elif isinstance(node, ast.AnnAssign) and node.value is not None:
            add_assignment(container, node, [node.target], lines)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                name = alias.asname or alias.name.split(".")[0]
                block = ImportMember.block_type(node, lines)
                container.add(ImportMember(block, MemberKey(name), container))
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                if alias.name == "*":
                    block = StarImportMember.block_type(node, lines)
                    container.add(StarImportMember(block, MemberKey("*"), container))
                else:
                    block = ImportedMember.block_type(node, lines)
                    name = alias.asname or alias.name
                    container.add(ImportedMember(block, MemberKey(name), container))


def build_tree(source, module="pkg.mod", sort=True, info=None):
    """The member tree of `source` under a root for `module`."""
    root = make_root(source, module, info=info)
    add_body(root, root.block.node.body, root.block.lines)
    if sort:
        root.sort_members()
    return root


def member_at(root, dotted):
    return root.find(MemberTrace([MemberKey(part) for part in dotted.split(".")]))
