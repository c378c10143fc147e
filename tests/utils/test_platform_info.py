"""Platform facts fixed at import, the platform tests, path-separator sync and digests."""

import array
import hashlib
import ntpath
import os
import posixpath
import signal

import pytest

from tamberlox.keldro.utils import hashing, platform_info

LINUX_SIGNALS = [
    signal.SIGRTMIN,
    signal.SIGHUP,
    signal.SIGQUIT,
    signal.SIGILL,
    signal.SIGINT,
    signal.SIGTRAP,
    signal.SIGABRT,
    signal.SIGBUS,
    signal.SIGFPE,
    signal.SIGUSR1,
    signal.SIGSEGV,
    signal.SIGUSR2,
    signal.SIGPIPE,
    signal.SIGALRM,
    signal.SIGTERM,
]

KIND_TESTS = ["is_linux", "is_bsd", "is_darwin", "is_windows"]


def test_kind_names():
    kinds = [platform_info.WINDOWS, platform_info.LINUX, platform_info.BSD, platform_info.DARWIN]
    assert kinds + [platform_info.UNKNOWN] == ["windows", "linux", "bsd", "darwin", "unknown"]


def test_linux_facts():
    assert platform_info.get_platform() == "linux"
    assert platform_info.__platform__ == "linux"
    assert platform_info.PATH_SEPARATOR == "/"
    assert platform_info.EXTENSION_SUFFIX == "so"
    assert platform_info.ENV_PATH_SEPARATOR == os.pathsep == ":"
    assert [platform_info.HAS_END_LINENO, platform_info.SYNC_PATH_SEPARATORS,
            platform_info.CELL_CONTENTS_WRITABLE] == [True, True, True]


def test_linux_signals_in_installation_order():
    assert platform_info.SIGNALS == LINUX_SIGNALS
    assert all(isinstance(number, signal.Signals) for number in platform_info.SIGNALS)


def test_attributes_are_set_in_their_order():
    order = ["WINDOWS", "LINUX", "BSD", "DARWIN", "UNKNOWN", "__platform__", "PATH_SEPARATOR",
             "SIGNALS", "EXTENSION_SUFFIX", "ENV_PATH_SEPARATOR", "HAS_END_LINENO",
             "SYNC_PATH_SEPARATORS", "CELL_CONTENTS_WRITABLE"]
    names = [name for name in vars(platform_info) if name in order]
    assert names == order


@pytest.mark.parametrize(
    "kind, answering",
    [("linux", "is_linux"), ("bsd", "is_bsd"), ("darwin", "is_darwin"),
     ("windows", "is_windows"), ("unknown", None)],
)
def test_platform_tests_read_the_current_kind(monkeypatch, kind, answering):
    monkeypatch.setattr(platform_info, "__platform__", kind)
    answers = {name: getattr(platform_info, name)() for name in KIND_TESTS}
    assert answers == {name: name == answering for name in KIND_TESTS}
    # Facts computed at import keep their values.
    assert platform_info.SIGNALS == LINUX_SIGNALS
    assert platform_info.PATH_SEPARATOR == "/"
    assert platform_info.EXTENSION_SUFFIX == "so"
    assert platform_info.get_platform() == "linux"


@pytest.fixture
def path_modules(monkeypatch):
    """Both path modules with a separator changed by some other code."""
    monkeypatch.setattr(posixpath, "sep", "#")
    monkeypatch.setattr(ntpath, "sep", "#")


def test_sync_restores_the_posix_separator(path_modules):
    assert platform_info.sync_path_separators() is None
    assert posixpath.sep == os.sep == "/"
    assert ntpath.sep == "#"


def test_sync_on_windows_restores_the_nt_separator(path_modules, monkeypatch):
    monkeypatch.setattr(platform_info, "__platform__", "windows")
    platform_info.sync_path_separators()
    assert ntpath.sep == os.sep
    assert posixpath.sep == "#"


def test_sync_switched_off_changes_nothing(path_modules, monkeypatch):
    monkeypatch.setattr(platform_info, "SYNC_PATH_SEPARATORS", False)
    platform_info.sync_path_separators()
    assert posixpath.sep == ntpath.sep == "#"


class Text(str):
    pass


class ShoutingText(str):
    """A text that encodes itself otherwise: its digest is that of its own encoding."""

    def encode(self, *args, **kwargs):
        return str.upper(self).encode(*args, **kwargs)


# Lengths around MD5's block and padding boundaries, and bytes of every value.
BYTES = [
    b"",
    b"a",
    b"abc",
    b"message digest",
    bytes(range(256)),
    "\u00e9 \u00fcn\u00efcode \u2713 \U0001d11e".encode("utf-8"),
    b"x = 1  # \xff\xfe\n",
] + [b"q" * size for size in (55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 70001)]


@pytest.mark.parametrize("data", BYTES, ids=lambda data: f"{len(data)}-bytes")
def test_md5_hex_of_bytes(data):
    assert hashing.md5_hex(data) == hashlib.md5(data).hexdigest()


@pytest.mark.parametrize(
    "value, digested",
    [
        ("", b""),
        ("abc", b"abc"),
        ("ascii " * 50, b"ascii " * 50),
        ("\u00fc" * 100, ("\u00fc" * 100).encode("utf-8")),
        ("\u00e9 \u00fcn\u00efcode \u2713 \U0001d11e",
         "\u00e9 \u00fcn\u00efcode \u2713 \U0001d11e".encode("utf-8")),
        ("\u20ac\U0001f600", "\u20ac\U0001f600".encode("utf-8")),
        (Text("sub"), b"sub"),
        (ShoutingText("abc"), b"ABC"),
        (bytearray(b"buf"), b"buf"),
        (memoryview(b"view"), b"view"),
        (array.array("b", b"abc"), b"abc"),
    ],
)
def test_md5_hex_digests(value, digested):
    digest = hashing.md5_hex(value)
    assert digest == hashlib.md5(digested).hexdigest()
    assert len(digest) == 32 and digest == digest.lower()


def test_md5_hex_asks_hashlib_at_each_call(monkeypatch):
    asked = []

    def md5(data):
        asked.append(bytes(data))
        return hashlib.sha1(data)

    monkeypatch.setattr(hashlib, "md5", md5)
    assert hashing.md5_hex("\u00e9") == hashlib.sha1("\u00e9".encode("utf-8")).hexdigest()
    assert hashing.path_md5_hex("/a") == hashlib.sha1(b"/a").hexdigest()
    assert asked == ["\u00e9".encode("utf-8"), b"/a"]


@pytest.mark.parametrize("value", [None, 1.5, ["a"]])
def test_md5_hex_of_other_values_raises_type_error(value):
    with pytest.raises(TypeError):
        hashing.md5_hex(value)


@pytest.mark.parametrize("text", ["\ud800", "a\ud800b"])
def test_text_that_does_not_encode_raises(text):
    with pytest.raises(UnicodeEncodeError):
        hashing.md5_hex(text)


def test_path_digest_of_text_path_and_alias(tmp_path):
    path = tmp_path / "mod.py"
    assert hashing.path_md5_hex(str(path)) == hashing.md5_hex(str(path))
    assert hashing.path_hash(path) == hashing.path_md5_hex(path)


def test_other_names_of_the_same_facts():
    assert platform_info.path_list_separator == platform_info.ENV_PATH_SEPARATOR
    assert platform_info.cells_writable is platform_info.CELL_CONTENTS_WRITABLE
    assert platform_info.align_path_separator is platform_info.sync_path_separators
    assert platform_info.sync_path_separator is platform_info.sync_path_separators
