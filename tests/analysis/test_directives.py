"""Reload options: the option kinds, the comment parser and the option errors."""

import dataclasses

import pytest

from tamberlox.keldro.source_analysis import directive_errors, directives
from tamberlox.keldro.source_analysis.directive_errors import (
    DirectiveError,
    UnclosedGroupError,
    UnknownDirectiveError,
    UnopenedGroupError,
)
from tamberlox.keldro.source_analysis.directives import (
    AfterReload,
    BeforeReload,
    Directive,
    DirectiveParser,
    NoReload,
)


def parse(source, start_line):
    lines = source.splitlines(keepends=True)
    found = DirectiveParser.parse_comment(lines, start_line)
    return {(type(option).__name__, option.line, option.text) for option in found}


@pytest.mark.parametrize(
    "source, start_line, expected",
    [
        pytest.param(
            "x = 1  # tamberlox: no_reload\n", 1, {("NoReload", 1, "no_reload")}, id="end-of-line"
        ),
        pytest.param(
            "#tamberlox:no_reload,before_reload\ndef f(): pass\n",
            2,
            {("NoReload", 1, "no_reload"), ("BeforeReload", 1, "before_reload")},
            id="line-above-no-whitespace",
        ),
        pytest.param(
            "#   tamberlox:   after_reload ,\tno_reload   \ny = 2\n",
            2,
            {("AfterReload", 1, "after_reload"), ("NoReload", 1, "no_reload")},
            id="whitespace-around-pieces",
        ),
        pytest.param(
            "# plain\n# tamberlox: no_reload\n\n# tamberlox: after_reload\n\nz = 3\n",
            6,
            {("NoReload", 2, "no_reload"), ("AfterReload", 4, "after_reload")},
            id="blank-lines-do-not-break-the-run",
        ),
        pytest.param(
            "# tamberlox: no_reload\n# plain comment\n# tamberlox: after_reload\nz = 3\n",
            4,
            {("AfterReload", 3, "after_reload")},
            id="plain-comment-ends-the-run",
        ),
        pytest.param(
            "# tamberlox: no_reload\ncode = 1\nz = 3\n", 3, set(), id="code-line-ends-the-run"
        ),
        pytest.param(
            "x = 1  # tamberlox: no_reload\n\ny = 2\n",
            3,
            {("NoReload", 1, "no_reload")},
            id="code-with-comment-governs-the-next-statement",
        ),
        pytest.param(
            "# tamberlox: no_reload\n# Tamberlox: after_reload\nz = 3\n",
            3,
            set(),
            id="capital-letter-is-no-option-and-ends-the-run",
        ),
        pytest.param(
            "# tamberlox: no_reload\n# tamberlox : after_reload\nz = 3\n",
            3,
            set(),
            id="blank-before-colon-is-no-option",
        ),
        pytest.param(
            "x = 1  # tamberlox: no_reloading\n",
            1,
            {("NoReload", 1, "no_reloading")},
            id="prefix-match-keeps-the-written-text",
        ),
        pytest.param(
            "x = 1  # tamberlox: no_reload_a, no_reload_b\n",
            1,
            {("NoReload", 1, "no_reload_a")},
            id="same-kind-twice-on-a-line-keeps-the-leftmost",
        ),
        pytest.param(
            "# tamberlox: no_reload_upper\n# tamberlox: no_reload_lower\nz = 3\n",
            3,
            {("NoReload", 2, "no_reload_lower")},
            id="same-kind-on-two-lines-keeps-the-lower",
        ),
        pytest.param(
            "# tamberlox: no_reload\n@decorator\ndef f(): pass\n",
            3,
            set(),
            id="decorator-line-ends-the-run",
        ),
        pytest.param(
            "@decorator  # tamberlox: no_reload\n# tamberlox: after_reload\ndef f(): pass\n",
            3,
            {("NoReload", 1, "no_reload"), ("AfterReload", 2, "after_reload")},
            id="decorator-line-comment-counts",
        ),
        pytest.param(
            's = "# tamberlox: no_reload"\n',
            1,
            {("NoReload", 1, 'no_reload"')},
            id="textual-scan-reads-string-literals",
        ),
        pytest.param(
            "# tamberlox: before_reload\r\nz = 3\r\n",
            2,
            {("BeforeReload", 1, "before_reload")},
            id="crlf-line-ends",
        ),
        pytest.param("z = 3\n", 1, set(), id="first-line-without-comment"),
    ],
)
def test_parse_comment(source, start_line, expected):
    assert parse(source, start_line) == expected


@pytest.mark.parametrize(
    "source, start_line, line, name",
    [
        pytest.param("x = 1  # tamberlox: No_reload\n", 1, 1, "No_reload", id="wrong-case"),
        pytest.param("x = 1  # tamberlox: reload\n", 1, 1, "reload", id="unknown-name"),
        pytest.param("x = 1  # tamberlox: no_reload,\n", 1, 1, "", id="trailing-comma"),
        pytest.param("x = 1  # tamberlox:\n", 1, 1, "", id="empty-list"),
        pytest.param(
            "# tamberlox: no_reload, befor_reload\n\nx = 1  # tamberlox: after_reload\n",
            3,
            1,
            "befor_reload",
            id="upper-line-of-the-run",
        ),
    ],
)
def test_unknown_option_raises_with_line_and_piece(source, start_line, line, name):
    with pytest.raises(UnknownDirectiveError) as raised:
        DirectiveParser.parse_comment(source.splitlines(keepends=True), start_line)
    assert (raised.value.line, raised.value.name) == (line, name)
    assert raised.value.args == ()


def test_start_line_beyond_the_end_raises_index_error():
    with pytest.raises(IndexError):
        DirectiveParser.parse_comment(["x = 1\n"], 2)


@pytest.mark.parametrize(
    "text, kind",
    [("no_reload", NoReload), ("before_reload", BeforeReload), ("after_reload_x", AfterReload)],
)
def test_create_picks_the_kind_by_prefix(text, kind):
    option = DirectiveParser.create(text, 7)
    assert type(option) is kind
    assert (option.line, option.text) == (7, text)


def test_create_unknown_text_raises():
    with pytest.raises(UnknownDirectiveError) as raised:
        DirectiveParser.create("NO_RELOAD", 4)
    assert raised.value == UnknownDirectiveError(line=4, name="NO_RELOAD")


def test_a_parser_subclass_makes_its_options_with_its_own_create():
    made = []

    class Counting(DirectiveParser):
        @classmethod
        def create(cls, text, line):
            made.append((text, line))
            return super().create(text, line)

    lines = ["# tamberlox: after_reload\n", "x = 1  # tamberlox: no_reload, before_reload\n"]
    found = Counting.parse_comment(lines, 2)
    assert made == [("no_reload", 2), ("before_reload", 2), ("after_reload", 1)]
    assert {type(option) for option in found} == {NoReload, BeforeReload, AfterReload}


def test_kinds_and_defaults():
    assert DirectiveParser.kinds == [NoReload, BeforeReload, AfterReload]
    assert Directive.name is NotImplemented
    assert [(k.name, k(line=1).text) for k in DirectiveParser.kinds] == [
        ("no_reload", "no_reload"),
        ("before_reload", "before_reload"),
        ("after_reload", "after_reload"),
    ]
    assert [f.name for f in dataclasses.fields(NoReload)] == ["line", "text"]
    with pytest.raises(TypeError):
        NoReload()
    assert not hasattr(NoReload, "hook")
    assert BeforeReload.hook.__args__ == (type(None),)
    assert AfterReload.hook.__args__[0].__args__[0].__name__ == "Action"


def test_options_compare_and_hash_by_kind():
    assert NoReload(line=3) == NoReload(line=9, text="something else")
    assert hash(NoReload(line=3)) == hash(NoReload(line=9, text="x")) == hash("no_reload")
    assert NoReload(line=3) != BeforeReload(line=3)
    assert NoReload(line=3) != "no_reload"
    assert BeforeReload(line=1) == BeforeReload(line=2)
    assert AfterReload(line=1) != BeforeReload(line=1)


def test_a_set_holds_one_option_per_kind_and_keeps_the_first():
    options = {NoReload(line=1, text="first")}
    options.add(NoReload(line=2, text="second"))
    options.add(AfterReload(line=3))
    assert sorted((o.name, o.line, o.text) for o in options) == [
        ("after_reload", 3, "after_reload"),
        ("no_reload", 1, "first"),
    ]


def test_matches_is_a_case_sensitive_prefix_test():
    assert NoReload.matches("no_reload_more")
    assert not NoReload.matches(" no_reload")
    assert not NoReload.matches("No_reload")


def test_error_messages():
    assert UnknownDirectiveError(line=12, name="befor").message == 'Unknown option "befor" (line: 12)'
    assert UnknownDirectiveError(line=1, name="").message == 'Unknown option "" (line: 1)'
    assert (
        UnclosedGroupError(line=3, name="no_reload").message
        == 'Unclosed option group "no_reload" (line: 3)'
    )
    assert (
        UnopenedGroupError(line=8, name="# tamberlox end").message
        == 'Option group end "# tamberlox end" without an open group (line: 8)'
    )
    with pytest.raises(NotImplementedError):
        DirectiveError(line=1).message


def test_errors_compare_by_fields_and_cannot_be_hashed():
    assert UnknownDirectiveError(line=2, name="x") == UnknownDirectiveError(line=2, name="x")
    assert UnknownDirectiveError(line=2, name="x") != UnknownDirectiveError(line=3, name="x")
    with pytest.raises(TypeError):
        {UnknownDirectiveError(line=2, name="x")}
    assert issubclass(UnclosedGroupError, DirectiveError)
    assert issubclass(DirectiveError, Exception)


def test_public_names():
    assert list(directives.__all__) == [
        "Directive",
        "NoReload",
        "BeforeReload",
        "AfterReload",
        "DirectiveParser",
        "DirectiveVisitor",
        "rewrite_directive_comments",
    ]
    assert list(directive_errors.__all__) == ["UnknownDirectiveError", "UnclosedGroupError"]
