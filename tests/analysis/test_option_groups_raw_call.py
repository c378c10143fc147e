"""The option-group rewrite is called once per file read without pybind11's dispatch; it keeps
the face and the errors of the pybind11 function it stands in for."""

import pytest

from tamberlox.keldro.source_analysis import directives
from tamberlox.keldro.source_analysis.directives import rewrite_directive_comments

GROUP_TEXT = "# tamberlox begin: no-reload\nx = 1\n# tamberlox end\n"


class Text(str):
    pass


def test_the_function_keeps_the_face_of_a_pybind11_function():
    assert rewrite_directive_comments.__doc__ == (
        "rewrite_directive_comments(source: str) -> str\n"
    )
    assert rewrite_directive_comments.__qualname__ == "PyCapsule.rewrite_directive_comments"
    assert rewrite_directive_comments.__module__ == directives.__name__
    assert type(rewrite_directive_comments.__self__).__name__ == "PyCapsule"


@pytest.mark.parametrize(
    "call",
    [
        lambda text: rewrite_directive_comments(text),
        lambda text: rewrite_directive_comments(source=text),
        lambda text: rewrite_directive_comments(Text(text)),
        lambda text: rewrite_directive_comments(source=Text(text)),
    ],
    ids=["position", "keyword", "str subclass", "str subclass by keyword"],
)
def test_every_accepted_call_rewrites_the_same(call):
    rewritten = call(GROUP_TEXT)
    assert type(rewritten) is str
    assert rewritten == rewrite_directive_comments(GROUP_TEXT)
    assert rewritten.startswith("__kv_option_group_start__(")


@pytest.mark.parametrize(
    "call",
    [
        lambda: rewrite_directive_comments(),
        lambda: rewrite_directive_comments(b"x = 1\n"),
        lambda: rewrite_directive_comments(5),
        lambda: rewrite_directive_comments("x", "y"),
        lambda: rewrite_directive_comments(text="x"),
        lambda: rewrite_directive_comments("x", source="y"),
        lambda: rewrite_directive_comments(source=None),
    ],
    ids=["none", "bytes", "int", "two", "other keyword", "twice", "keyword of wrong type"],
)
def test_other_calls_raise_what_the_pybind11_function_raises(call):
    with pytest.raises(
        TypeError,
        match=r"^rewrite_directive_comments\(\): incompatible function arguments\. "
        r"The following argument types are supported:\n    1\. \(source: str\) -> str\n",
    ):
        call()
