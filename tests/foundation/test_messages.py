"""The catalogue of console texts: every method's text, paths, plural rules."""

from pathlib import PurePosixPath, PureWindowsPath

import pytest

from tamberlox.keldro.foundation import constants
from tamberlox.keldro.foundation.constants import Messages, messages

notices = messages.reload_notices
WIN_PATH = PureWindowsPath(r"C:\proj\pkg\mod.py")
POSIX_PATH = PurePosixPath("/proj/pkg/mod.py")

STACK_TAIL = (
    "Modifying functions executing on call stack is currently only possible in suspended frames "
    "during debugging."
)

CASES = [
    (notices.file_deleted, (POSIX_PATH,), 'File "/proj/pkg/mod.py" deleted'),
    (notices.file_deleted, (WIN_PATH,), 'File "C:/proj/pkg/mod.py" deleted'),
    (notices.file_deleted, (r"a\b\c.py",), 'File "a/b/c.py" deleted'),
    (
        notices.file_moved,
        (WIN_PATH, PureWindowsPath(r"C:\proj\new.py")),
        'File "C:/proj/pkg/mod.py" Moved to C:/proj/new.py',
    ),
    (notices.function_deleted, ("run",), 'Function "run" deleted'),
    (notices.class_deleted, ("Shape",), 'Class "Shape" deleted'),
    (notices.base_class_changed, ("Shape",), 'Changed base class for class "Shape"'),
    (
        messages.watched_path_missing,
        (WIN_PATH,),
        'Path "C:\\proj\\pkg\\mod.py" was selected to be watched but does not exit and will be '
        "ignored.",
    ),
    (messages.option_errors, (WIN_PATH,), "Found option errors in file: C:\\proj\\pkg\\mod.py"),
    (
        messages.modified_not_loaded,
        (WIN_PATH,),
        'File "C:\\proj\\pkg\\mod.py" has been modified but is not loaded yet.\n'
        "Hot reloading not needed.",
    ),
    (messages.watching_files, (0,), "Watching 0 file.\n"),
    (messages.watching_files, (1,), "Watching 1 file.\n"),
    (messages.watching_files, (2,), "Watching 2 files.\n"),
    (messages.watching_files, (301,), "Watching 301 files.\n"),
    (
        messages.many_files_watched,
        (),
        "Already watching 300 files.\nIf you are experiencing slow startups consider limiting "
        "number of watched files by changing current work directory or ignoring directories.\n",
    ),
    (
        messages.loaded_watched_modules,
        (["/a", "/b/c"], 2),
        "\nLoaded 2 watched modules so far from paths:\n - /a\n - /b/c\n",
    ),
    (
        messages.loaded_watched_modules,
        ([], 0),
        "\nLoaded 0 watched modules so far from paths:\n",
    ),
    (
        messages.functions_on_stack,
        (["main"],),
        "Following function is currently being executed on call stack:\n- main\n"
        "Changes might not be visible until the function are executed again.\n" + STACK_TAIL,
    ),
    (
        messages.functions_on_stack,
        (["main", "loop"],),
        "Following functions are currently being executed on call stack:\n- main\n- loop\n"
        "Changes might not be visible until the functions are executed again.\n" + STACK_TAIL,
    ),
    (
        messages.functions_on_stack,
        ([],),
        "Following functions are currently being executed on call stack:\n"
        "Changes might not be visible until the functions are executed again.\n" + STACK_TAIL,
    ),
    (
        messages.plugin_too_old,
        ("1.4.0",),
        "Your plugin version is too low. At least 1.4.0 version is needed.\n"
        "Some of the features might not work properly.",
    ),
]


@pytest.mark.parametrize("method, args, expected", CASES)
def test_method_text(method, args, expected):
    assert method(*args) == expected


FIXED_TEXTS = {
    "no_files_watched": "No files are watched.\nEditing files will have no effect!\nOnly files "
    "inside current working directory or directories specified in TAMBERLOXPATH environmental "
    "variable are watched.",
    "frame_reload_error": "An exception occurred during reloading current frame.\nFix your "
    "changes and save to reload or accept exception by resuming the debugger",
    "user_mistake": "Oops, it seems like you made a mistake.\nFix your changes and save to reload.",
    "sponsor_notice": "If you like this project consider becoming a sponsor or giving a star at "
    + constants.PROJECT_URL,
}

BUILT_TEXTS = [
    "reloader_failure",
    "critical_reloader_failure",
    "user_hook_failure",
    "desync_notice",
    "program_not_found",
    "exe_target_unsupported",
    "service_unreachable",
]


@pytest.mark.parametrize("name, text", FIXED_TEXTS.items())
def test_fixed_text(name, text):
    assert getattr(messages, name) == text


def test_built_texts_are_distinct_non_empty_texts():
    texts = [getattr(Messages, name) for name in BUILT_TEXTS]
    assert all(isinstance(text, str) and text.strip() for text in texts)
    assert len(set(texts)) == len(texts)


def test_paths_keep_their_own_text_in_general_messages():
    assert "C:\\proj" in messages.option_errors(WIN_PATH)
    assert "/proj/pkg/mod.py" in messages.modified_not_loaded(POSIX_PATH)


def test_file_moved_quotes_only_the_old_path():
    text = notices.file_moved(r"a\old.py", r"b\new.py")
    assert text.endswith('" Moved to b/new.py')
    assert text.count('"') == 2


def test_one_catalogue_and_one_notice_object():
    assert isinstance(messages, Messages)
    assert Messages.__bases__ == (object,)
    assert messages.reload_notices is messages.reload_notices is Messages.reload_notices
    assert isinstance(notices, Messages.ReloadNotices)
    assert Messages.ReloadNotices.__qualname__ == "Messages.ReloadNotices"
    assert Messages.__module__ == "tamberlox.keldro.foundation.constants"


def test_many_files_names_the_threshold(monkeypatch):
    monkeypatch.setattr(constants, "MANY_FILES_THRESHOLD", 7)
    assert messages.many_files_watched().startswith("Already watching 7 files.\n")


def test_values_take_their_plain_text_form():
    class Named:
        def __str__(self):
            return "named thing"

    assert notices.function_deleted(Named()) == 'Function "named thing" deleted'
    assert messages.loaded_watched_modules((PurePosixPath("/p"),), 1).endswith(" - /p\n")
