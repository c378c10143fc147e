"""A model reads the text of its file's path straight from an exact pathlib path; a path class
with text methods of its own, or a text not made yet, is asked as usual, with the same model."""

import ast
import hashlib
import pathlib

import pytest

from support.member_trees import module_trace
from tamberlox.fast.modules.member_keys import MemberKey
from tamberlox.keldro.source_analysis.module_model import ModuleBlock, ModuleModel


class ElsewherePath(type(pathlib.Path())):
    """A path whose text forms name another file than its parts do."""

    target = None

    def __fspath__(self):
        return str(self.target)

    def __str__(self):
        return str(self.target)


def model_over(path, text):
    block = ModuleBlock(ast.parse(text), text.splitlines(keepends=True))
    return ModuleModel(source_block=block, key=MemberKey("mod"), trace=module_trace("mod"),
                       file=path, info=None)


def md5(data):
    return hashlib.md5(data).hexdigest()


@pytest.mark.parametrize("text_made", [True, False], ids=["text-made", "text-not-made"])
def test_an_exact_path_gives_its_own_text(tmp_path, text_made):
    (tmp_path / "mod.py").write_bytes(b"x = 1\n")
    path = pathlib.Path(tmp_path, "mod.py")
    if text_made:
        str(path)
    model = model_over(path, "x = 1\n")
    assert model.path_hash == md5(str(path).encode())
    assert model.content_hash == md5(b"x = 1\n")


def test_a_path_with_own_text_methods_is_asked(tmp_path):
    (tmp_path / "named.py").write_bytes(b"x = 1\n")
    (tmp_path / "other.py").write_bytes(b"y = 2\n")
    ElsewherePath.target = tmp_path / "other.py"
    path = ElsewherePath(tmp_path, "named.py")
    model = model_over(path, "y = 2\n")
    assert model.path_hash == md5(str(tmp_path / "other.py").encode())
    assert model.content_hash == md5(b"y = 2\n")


@pytest.mark.parametrize("lines, data", [
    (["x = 1\n", "y = 2\n"], b"x = 1\ny = 2\n"),
    (["x = 1\n", "y = 2\n"], b"x = 1\ny = 3\n"),
    (["x = 1\n"], b"x = 1\ny = 2\n"),
    (["x = 1\n", "y = 2\n"], b"x = 1\n"),
    (["s = 'é'\n"], "s = 'é'\n".encode()),
    (["s = 'é'\n"], b"s = 'e'\n"),
], ids=["same", "differs", "file-longer", "file-shorter", "non-ascii-same", "non-ascii-differs"])
def test_the_digest_is_of_the_text_built_from(tmp_path, lines, data):
    path = tmp_path / "mod.py"
    path.write_bytes(data)
    block = ModuleBlock(ast.parse(""), lines)
    model = ModuleModel(source_block=block, key=MemberKey("mod"), trace=module_trace("mod"),
                        file=path, info=None)
    assert model.content_hash == md5("".join(lines).encode())


def test_lines_that_do_not_join_fail_as_the_join_fails(tmp_path):
    path = tmp_path / "mod.py"
    path.write_bytes(b"x = 1\n")
    block = ModuleBlock(ast.parse(""), ["x = 1\n"])
    block.lines = ["x = 1\n", 3]
    with pytest.raises(TypeError):
        ModuleModel(source_block=block, key=MemberKey("mod"), trace=module_trace("mod"),
                    file=path, info=None)
