"""A save of a module as deep as generated code makes them (a sum of thousands of terms) reloads
like any other: the reload's model build, its diff and the compile of each changed statement all
have the recursion headroom the tree needs, and the recursion limit is the program's again after."""

import sys

import pytest

TERMS = 2500


def long_sum(first, terms=TERMS):
    return " + ".join([str(first)] + ["1"] * (terms - 1))


def long_conditional(value, depth=1000):
    return "".join(f"{n} if N == {n} else " for n in range(depth)) + str(value)


# The text loaded, the text saved, and what the module's names hold after the reload.
DEEP = {
    "a variable of a long sum": (
        f"X = {long_sum(1)}\n",
        f"X = {long_sum(2)}\n",
        lambda module: module.X == TERMS + 1,
    ),
    "a function returning a long sum": (
        f"def f():\n    return {long_sum(1)}\n",
        f"def f():\n    return {long_sum(3)}\n",
        lambda module: module.f() == TERMS + 2,
    ),
    "a method returning a long sum": (
        f"class C:\n    def m(self):\n        return {long_sum(1)}\n",
        f"class C:\n    def m(self):\n        return {long_sum(4)}\n",
        lambda module: module.C().m() == TERMS + 3,
    ),
    "a chain of conditionals": (
        f"N = 2000\nY = {long_conditional(-1)}\n",
        f"N = 2000\nY = {long_conditional(-2)}\n",
        lambda module: module.Y == -2,
    ),
    "a new function added beside a long sum": (
        f"X = {long_sum(1)}\n",
        f"X = {long_sum(1)}\n\n\ndef g():\n    return {long_sum(5)}\n",
        lambda module: module.X == TERMS and module.g() == TERMS + 4,
    ),
}


@pytest.mark.parametrize("loaded, saved, holds", DEEP.values(), ids=DEEP.keys())
def test_a_save_of_a_deep_module_reloads(project, loaded, saved, holds):
    limit = sys.getrecursionlimit()
    module = project.load("pkg.gen", loaded)
    project.save("pkg.gen", saved)
    update = project.update("pkg.gen")
    assert update.actions
    update.run()
    assert holds(module)
    assert project.model("pkg.gen") is update.new
    assert sys.getrecursionlimit() == limit
    # the next save is diffed against the model the reload registered
    project.save("pkg.gen", loaded)
    project.update("pkg.gen").run()
    assert project.model("pkg.gen").from_cache is False
    assert sys.getrecursionlimit() == limit


def test_saves_that_alternate_deep_and_shallow_texts_each_reload(project):
    # Each tree's depth is its own: a shallow tree freed between saves leaves nothing that a deep
    # tree made later in its place (or the same tree reached again by the next reload) could be
    # taken for.
    limit = sys.getrecursionlimit()
    module = project.load("pkg.gen", "X = 1\n")
    for round_number in range(1, 4):
        for text, expected in ((f"X = {long_sum(round_number)}\n", TERMS + round_number - 1),
                               (f"X = {round_number}\n", round_number)):
            project.save("pkg.gen", text)
            update = project.update("pkg.gen")
            update.run()
            assert module.X == expected
            assert sys.getrecursionlimit() == limit
