"""Colour escape codes around texts and the name form of the system's threads."""

import threading

import pytest

from tamberlox.keldro.foundation.constants import BRAND_COLOUR, PRODUCT_NAME
from tamberlox.keldro.utils import ansi_color, thread_names
from tamberlox.keldro.utils.ansi_color import colour_text
from tamberlox.keldro.utils.thread_names import is_own_thread, thread_name

ESC = "\x1b"


def test_exported_names():
    assert ansi_color.__all__ == ["colour_text"]
    assert thread_names.__all__ == ["thread_name"]


class Text(str):
    pass


@pytest.mark.parametrize(
    "text, colour, expected",
    [
        ("notice", BRAND_COLOUR, f"{ESC}[38;2;255;114;0mnotice{ESC}[0m"),
        # Items print in their plain text form, whatever their type.
        ("x", ("10", 20.5, True), f"{ESC}[38;2;10;20.5;Truemx{ESC}[0m"),
        # The text is written exactly, escape codes and lone surrogates included.
        (f"a{ESC}[1mb\nc", (1, 2, 3), f"{ESC}[38;2;1;2;3ma{ESC}[1mb\nc{ESC}[0m"),
        ("\ud800\u00e9", (0, 0, 0), f"{ESC}[38;2;0;0;0m\ud800\u00e9{ESC}[0m"),
        (Text("sub"), (4, 5, 6), f"{ESC}[38;2;4;5;6msub{ESC}[0m"),
    ],
)
def test_colour_text(text, colour, expected):
    result = colour_text(text, colour)
    assert result == expected
    assert type(result) is str


def test_colour_text_by_keyword():
    assert colour_text(colour=[7, 8, 9], text="k") == f"{ESC}[38;2;7;8;9mk{ESC}[0m"


def test_empty_colour_raises_index_error():
    with pytest.raises(IndexError):
        colour_text("x", ())


def test_thread_name_joins_the_product_word():
    assert thread_name("import-watcher") == "tamberlox-import-watcher"
    assert thread_name("x") == PRODUCT_NAME + "-x"
    assert thread_name("r\u00f4le\ud800") == "tamberlox-r\u00f4le\ud800"


def test_thread_name_of_a_non_text_raises():
    with pytest.raises(TypeError):
        thread_name(3)


def test_named_threads_are_recognised():
    thread = threading.Thread(target=lambda: None, name=thread_name("frame-watcher"))
    assert thread.name == "tamberlox-frame-watcher"
    assert is_own_thread(thread) is True
    assert is_own_thread(threading.main_thread()) is False
    assert is_own_thread(threading.current_thread()) is False


def test_is_own_thread_reads_the_current_name():
    thread = threading.Thread(target=lambda: None, name="worker")
    assert is_own_thread(thread) is False
    thread.name = "pool tamberlox-sender"
    assert is_own_thread(thread) is True
