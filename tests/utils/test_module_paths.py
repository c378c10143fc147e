"""Module names of source files, running a file as a free-standing module, the core package."""

import sys
from importlib.machinery import SourceFileLoader
from pathlib import Path

import pytest
import tamberlox.keldro

from tamberlox.keldro.utils import common


@pytest.fixture
def clean_imports():
    """Puts sys.modules and sys.path back as they were: the files under test may touch both."""
    modules = dict(sys.modules)
    path = list(sys.path)
    yield
    for name in set(sys.modules) - set(modules):
        del sys.modules[name]
    sys.modules.update(modules)
    sys.path[:] = path


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


@pytest.mark.parametrize(
    "relative, name",
    [
        ("a/b.py", "a.b"),
        ("pkg/sub/mod.py", "pkg.sub.mod"),
        ("a/__init__.py", "a"),
        ("__init__.py", "__init__"),
        ("x.pyd/m.py", "xd.m"),
        ("a/__init__x/m.py", "ax.m"),
    ],
)
def test_path_to_module_name(tmp_path, relative, name):
    assert common.path_to_module_name(tmp_path / relative, tmp_path) == name


def test_relative_path_resolves_against_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path / ".")
    assert common.path_to_module_name(Path("a/b.py"), tmp_path) == "a.b"
    assert common.path_to_module_name(Path("a/../c.py"), tmp_path) == "c"


def test_links_are_resolved(tmp_path):
    real = write(tmp_path / "real" / "mod.py", "")
    (tmp_path / "link.py").symlink_to(real)
    assert common.path_to_module_name(tmp_path / "link.py", tmp_path) == "real.mod"


def test_path_outside_root_raises(tmp_path):
    with pytest.raises(ValueError):
        common.path_to_module_name(tmp_path.parent / "elsewhere.py", tmp_path)


RUN_COUNTER = """
import builtins
builtins.runs_of_config = getattr(builtins, "runs_of_config", 0) + 1
value = builtins.runs_of_config
"""


@pytest.mark.usefixtures("clean_imports")
def test_import_runs_file_anew_and_leaves_sys_modules(tmp_path, monkeypatch):
    import builtins

    monkeypatch.setattr(builtins, "runs_of_config", 0, raising=False)
    path = write(tmp_path / "pkg" / "tamberlox_config.py", RUN_COUNTER)
    already_loaded = object()
    sys.modules["pkg.tamberlox_config"] = already_loaded
    before = set(sys.modules)

    first = common.import_module_from_file(path, root=tmp_path)
    second = common.import_module_from_file(path, root=tmp_path)

    assert (first.value, second.value) == (1, 2)
    assert first is not second
    assert first.__name__ == "pkg.tamberlox_config"
    assert first.__file__ == str(path)
    assert isinstance(first.__loader__, SourceFileLoader)
    assert set(sys.modules) == before
    assert sys.modules["pkg.tamberlox_config"] is already_loaded


@pytest.mark.parametrize(
    "name, expected", [(None, "cfg"), ("", "cfg"), ("custom.name", "custom.name")]
)
@pytest.mark.usefixtures("clean_imports")
def test_import_module_name(tmp_path, name, expected):
    path = write(tmp_path / "cfg.py", "NAME = __name__\n")
    module = common.import_module_from_file(path, root=tmp_path, name=name)
    assert (module.__name__, module.NAME) == (expected, expected)


@pytest.mark.usefixtures("clean_imports")
def test_imported_file_reaches_the_files_beside_it(tmp_path):
    write(tmp_path / "helper.py", "ANSWER = 42\n")
    path = write(tmp_path / "cfg.py", "import helper\nANSWER = helper.ANSWER\n")
    sys.path.insert(0, str(tmp_path))
    assert common.import_module_from_file(path, root=tmp_path).ANSWER == 42


@pytest.mark.parametrize(
    "text, error",
    [
        (None, FileNotFoundError),
        ("def broken(:\n", SyntaxError),
        ("raise LookupError('from the file')\n", LookupError),
    ],
)
@pytest.mark.usefixtures("clean_imports")
def test_import_errors_pass_to_caller(tmp_path, text, error):
    path = tmp_path / "cfg.py"
    if text is not None:
        write(path, text)
    with pytest.raises(error):
        common.import_module_from_file(path, root=tmp_path)


def test_name_needs_a_root_only_when_missing(tmp_path):
    path = write(tmp_path / "cfg.py", "")
    with pytest.raises(ValueError):
        common.import_module_from_file(path, root=tmp_path / "other")
    assert common.import_module_from_file(path, root=tmp_path / "other", name="n").__name__ == "n"


def test_package_dir():
    directory = common.package_dir()
    assert isinstance(directory, Path)
    assert directory == Path(tamberlox.keldro.__file__).parent
