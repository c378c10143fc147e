"""Small cases that the randomized reload test found, each reduced to the edit that shows it."""

import pytest

from tamberlox.keldro.foundation.errors import UserError


def reload(project, text):
    project.save("pkg.mod", text)
    project.update("pkg.mod").run()


LONG_F = "def f():\n    if True:\n        return 1\n    return 2\n\n\n"
SHORT_F = "def f():\n    return 3\n\n\n"


def test_a_lambda_changed_after_a_move_is_updated(project):
    module = project.load("pkg.mod", SHORT_F + "sq = lambda a=2: a * a\n")
    sq = module.sq
    reload(project, LONG_F + "sq = lambda a=2: a * a\n")
    reload(project, LONG_F + "sq = lambda a=3: -a\n")
    assert (module.sq(), sq()) == (-3, -3)


@pytest.mark.parametrize("new", ["5", '"ab"', "None"])
def test_a_list_rebound_to_another_value_takes_it(project, new):
    module = project.load("pkg.mod", "extra = [5, 6]\n")
    old = module.extra
    with pytest.raises(UserError):
        reload(project, f"extra = {new}\nbroken = 1 // 0\n")
    assert module.extra is old and old == [5, 6]
    reload(project, f"extra = {new}\n")
    # the list others hold is left as it was
    assert module.extra == eval(new) and old == [5, 6]


@pytest.mark.parametrize("fails", [False, True], ids=["reloaded", "failed"])
def test_a_removed_property_leaves_the_class_as_a_fresh_import(project, fails):
    with_property = "class Shape:\n    @property\n    def size(self):\n        return 1\n"
    module = project.load("pkg.mod", with_property)
    before = dict(vars(module.Shape))
    without = "class Shape:\n    pass\n" + ("\n\nT = {'a': 1 // 0}\n" if fails else "")
    try:
        reload(project, without)
    except UserError:
        assert fails
    expected = before if fails else {k: v for k, v in before.items() if k != "size"}
    assert dict(vars(module.Shape)) == expected


def test_a_failed_reload_leaves_the_lines_of_moved_functions(project):
    loaded = LONG_F + "def g():\n    return 1 / 0\n"
    module = project.load("pkg.mod", loaded)
    line = module.g.__code__.co_firstlineno
    with pytest.raises(UserError):
        reload(project, SHORT_F + "def g():\n    return 1 / 0\n\n\nx = int('bad')\n")
    # Saving the loaded text again is no change to the registered model.
    reload(project, loaded)
    assert module.g.__code__.co_firstlineno == line


def test_a_property_added_by_a_reload_takes_its_next_update(project):
    getter = "class Shape:\n    @property\n    def size(self):\n        return {}\n"
    setter = "\n    @size.setter\n    def size(self, value):\n        self.seen = value{}\n"
    module = project.load("pkg.mod", "class Shape:\n    pass\n")
    reload(project, getter.format(1))
    reload(project, getter.format(2))
    assert module.Shape().size == 2
    reload(project, getter.format(2) + setter.format(""))
    reload(project, getter.format(3) + setter.format(" * 2"))
    shape = module.Shape()
    shape.size = 4
    assert (shape.size, shape.seen) == (3, 8)


# The code registry keeps a moved function under its old first line too: the update of a
# function that moved onto that line must not patch the other one.
@pytest.mark.parametrize("in_class", [False, True], ids=["module", "class"])
def test_an_update_after_moves_patches_only_its_function(project, in_class):
    def text(top, f_body):
        body = f"def f(self=None):\n    return {f_body}\n\n\ndef g(self=None):\n    return 'g'\n"
        if in_class:
            body = "class C:\n" + "".join("    " + line + "\n" for line in body.splitlines())
        return "\n" * top + body

    module = project.load("pkg.mod", text(0, "'f'"))
    reload(project, text(4, "'f'"))
    reload(project, text(4, "'F'"))
    owner = module.C() if in_class else module
    assert (owner.f(), owner.g()) == ("F", "g")


def test_a_member_added_back_to_an_enum_keeps_the_order_of_the_text(project):
    def text(members):
        return "import enum\n\n\nclass Color(enum.Enum):\n" + "".join(
            f"    {name} = {value}\n" for name, value in members
        )

    module = project.load("pkg.mod", text([("RED", 1), ("GREEN", 2), ("BLUE", 4)]))
    reload(project, text([("RED", 1), ("BLUE", 4)]))
    reload(project, text([("RED", 1), ("GREEN", 2), ("BLUE", 4)]))
    assert [m.name for m in module.Color] == ["RED", "GREEN", "BLUE"]
    assert list(module.Color.__members__) == ["RED", "GREEN", "BLUE"]
