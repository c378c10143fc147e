"""How the export collector reads the names of an `__all__` list: the parser's own constants are
read in place, anything else through the core's constant readers and the model's find, with the
same answers."""

import ast

import pytest

from support.source_registries import (  # noqa: F401 (fixtures)
    FakeRegistry, built_model, registry, registry_class,
)
from tamberlox.fast.modules.member_keys import MemberKey, MemberTrace
from tamberlox.fast.modules.source_processor import ExportCollector

DEFINITIONS = "def f(): pass\ndef g(): pass\nx = 1\n"


class Text(str):
    """A str of a class of its own: its entries are read through the core's readers."""


class OwnConstant(ast.Constant):
    """Not one of the constant classes: its entries name nothing."""


def exported_keys(model, registry):
    ExportCollector(model, registry, {}).visit(model.block.node)
    return sorted(str(member.key) for member in model.exports)


def all_list_of(model):
    statement = model.block.node.body[-1]
    assert statement.targets[0].id == "__all__"
    return statement.value.elts


@pytest.mark.parametrize("entries, names", [
    (["'f'", "'g'"], ["f", "g"]),
    (["'\"f\"'", "'g\"\"'", "'\"\"x'"], ["f", "g", "x"]),
    (["'\"'", "''"], []),
    (["'f\"g'"], []),
], ids=["plain", "quotes-at-ends", "only-quotes", "quote-inside"])
def test_the_quotes_at_the_ends_of_a_name_are_dropped(tmp_path, registry, entries, names):
    source = DEFINITIONS + f"__all__ = [{', '.join(entries)}]\n"
    model = built_model(tmp_path, source, "pkg.mod", registry)
    assert exported_keys(model, registry) == names


@pytest.mark.parametrize("make_entry, names", [
    (lambda: ast.Constant(value=Text("g")), ["g"]),
    (lambda: ast.Constant(value=Text('"g"')), ["g"]),
    (lambda: OwnConstant(value="g"), []),
], ids=["str-subclass", "str-subclass-quoted", "constant-subclass"])
def test_entries_of_other_classes_are_read_as_the_core_reads_them(tmp_path, registry, make_entry,
                                                                   names):
    model = built_model(tmp_path, DEFINITIONS + "__all__ = ['f']\n", "pkg.mod", registry)
    all_list_of(model)[0] = make_entry()
    assert exported_keys(model, registry) == names


def test_a_model_with_a_find_of_its_own_is_asked_through_it(tmp_path, registry):
    model = built_model(tmp_path, DEFINITIONS + "__all__ = ['f', 'x']\n", "pkg.mod", registry)
    asked = []
    stock_find = type(model).find

    def find(trace):
        asked.append(trace)
        return stock_find(model, MemberTrace([MemberKey("g")]))

    model.find = find
    assert exported_keys(model, registry) == ["g"]
    assert asked == [MemberTrace([MemberKey("f")]), MemberTrace([MemberKey("x")])]


class ListedAssign(ast.Assign):
    """Answers its targets and value through properties, as a developer's node class may."""

    @property
    def targets(self):
        return [ast.Name(id="__all__", ctx=ast.Store())]

    @property
    def value(self):
        return ast.List(elts=[ast.Constant(value="g")], ctx=ast.Load())


class ListedName(ast.Name):
    @property
    def id(self):
        return "__all__"


def plain_statement(statement):
    return statement


def statement_of_own_class(statement):
    return ListedAssign()


def target_of_own_class(statement):
    statement.targets = [ListedName(ctx=ast.Store())]
    return statement


@pytest.mark.parametrize("rebuild, names", [
    (plain_statement, ["f"]),
    (statement_of_own_class, ["g"]),
    (target_of_own_class, ["f"]),
], ids=["parsed", "assign-properties", "name-property"])
def test_the_statement_is_read_as_getattr_reads_it(tmp_path, registry, rebuild, names):
    model = built_model(tmp_path, DEFINITIONS + "__all__ = ['f']\n", "pkg.mod", registry)
    body = model.block.node.body
    body[-1] = rebuild(body[-1])
    assert exported_keys(model, registry) == names


def test_a_statement_without_its_targets_raises_as_getattr_does(tmp_path, registry):
    model = built_model(tmp_path, DEFINITIONS + "__all__ = ['f']\n", "pkg.mod", registry)
    del model.block.node.body[-1].targets
    with pytest.raises(AttributeError, match="targets"):
        exported_keys(model, registry)
