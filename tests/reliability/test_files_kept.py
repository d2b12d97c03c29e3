"""Files are never lost: what a failing copy, move, write, YAML dump or delete
leaves of the caller's files.

Copy and move never touch an existing target (a link that leads nowhere
included: copying onto it would write wherever it points, moving onto it
would replace it).  A failing write in mode 'w' empties its own file, which
opening for writing does, and nothing else; in mode 'a' the old content stays.
A failing dump keeps what was written before the failure.  A failing delete
of a directory leaves what it had not removed yet.
"""
import os
import shutil
import threading

import pytest
import yaml

from support.filetrees import FIFO, Link, build
from tavrin_bases.bases.filvane import PathBase
from tavrin_bases.bases.mapvane import DictBase

SENTINEL = "tavrin_except_result"


def snapshot(root):
    """Every entry under root: links as their text, files as their bytes,
    directories as markers."""
    seen = {}
    for here, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(here, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                seen[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                seen[rel] = ("dir",)
            elif os.path.isfile(path):
                with open(path, "rb") as handle:
                    seen[rel] = ("file", handle.read())
            else:
                seen[rel] = ("other",)
    return seen


@pytest.fixture
def place(tmp_path, monkeypatch):
    build(str(tmp_path), {
        "src.txt": "source",
        "src_dir": {"a.txt": "a", "deep": {"b.txt": "b"}},
        "file.txt": "existing target",
        "dir": {"inside.txt": "kept"},
        "dangling": Link("elsewhere/planted.txt"),
        "to_file": Link("file.txt"),
        "to_dir": Link("dir"),
        "elsewhere": {},
        "bystander.txt": "never touched",
    })
    monkeypatch.chdir(tmp_path)
    return tmp_path


# ---- copy and move onto what is there ------------------------------------------------

@pytest.mark.parametrize("method", ["_path_copy", "_path_move"])
@pytest.mark.parametrize("source", ["src.txt", "src_dir"])
@pytest.mark.parametrize("target", ["file.txt", "dir", "dangling", "to_file", "to_dir"])
def test_copy_and_move_never_touch_an_existing_target(place, method, source, target):
    before = snapshot(place)
    assert getattr(PathBase, method)(source, target) is None
    assert getattr(PathBase, method)(source, target, except_result=False) is False
    with pytest.raises(FileExistsError) as raised:
        getattr(PathBase, method)(source, target, except_result=SENTINEL)
    message = {"_path_copy": "期望复制 src_obj 文件或目录到 tar_obj 目标路径",
               "_path_move": "期望移动 src_obj 文件或目录到 tar_obj 目标路径"}[method]
    assert str(raised.value) == f"{message}，异常原因：{{目标路径 {target} 已存在}}"
    assert snapshot(place) == before  # the target, the source and everything else as they were


def test_a_dangling_link_is_an_existing_target_even_through_a_subclass(place):
    """Overriding the existence test does not open the link: it is refused
    after the test said the target is free."""
    class Lenient(PathBase):
        @classmethod
        def _path_exists(cls, obj, except_result=False):
            return False if obj == "dangling" else PathBase._path_exists(obj)

    before = snapshot(place)
    assert Lenient._path_copy("src.txt", "dangling") is None
    assert Lenient._path_move("src.txt", "dangling") is None
    assert snapshot(place) == before
    assert os.listdir("elsewhere") == []


def test_copy_and_move_to_a_free_target_still_work(place):
    assert PathBase._path_copy("src_dir", "copied") is True
    assert PathBase._path_move("src.txt", "elsewhere/moved.txt") is True
    assert snapshot(place)["copied/deep/b.txt"] == ("file", b"b")
    assert not os.path.exists("src.txt")


# ---- copy and move that fail part-way ---------------------------------------------------

def test_a_directory_copy_that_fails_part_way_leaves_the_source(place):
    build("src_dir", {"pipe": FIFO})  # copytree cannot copy a named pipe: shutil.Error at the end
    before = snapshot(place)
    with pytest.raises(shutil.Error):
        PathBase._path_copy("src_dir", "copied", except_result=SENTINEL)
    after = snapshot(place)
    assert {k: v for k, v in after.items() if not k.startswith("copied")} == before
    # nothing is rolled back: what was copied stays
    assert after["copied/deep/b.txt"] == ("file", b"b")


def test_a_move_that_fails_leaves_the_source(place):
    before = snapshot(place)
    assert PathBase._path_move("src.txt", "no/such/dir/moved.txt") is None
    assert PathBase._path_move("src_dir", "src_dir/deep/into_itself") is None
    assert snapshot(place) == before


# ---- writes that fail ------------------------------------------------------------------------

class Unwritable:
    """An item of writelines' iterable that is no text."""


def failing_lines():
    yield "first\n"
    raise OSError("the source of the lines failed")


@pytest.mark.parametrize("name, call, mode_w_content", [
    # mode 'w' opens (and so empties) the file before the write fails
    ("not text", lambda p: PathBase._path_write(p, 123), b""),
    ("not encodable", lambda p: PathBase._path_write(p, "中文", encoding="ascii"), b""),
    ("bad item", lambda p: PathBase._path_writelines(p, ["first\n", Unwritable()]), b"first\n"),
    ("failing iterable", lambda p: PathBase._path_writelines(p, failing_lines()), b"first\n"),
])
def test_a_failing_write_truncates_its_file_and_nothing_else(place, name, call, mode_w_content):
    before = snapshot(place)
    assert call("file.txt") is None
    after = snapshot(place)
    assert after.pop("file.txt") == ("file", mode_w_content)  # what was written before the failure stays
    before.pop("file.txt")
    assert after == before


@pytest.mark.parametrize("call, appended", [
    (lambda p: PathBase._path_write(p, 123, mode="a"), b""),
    (lambda p: PathBase._path_write(p, "中文", mode="a", encoding="ascii"), b""),
    (lambda p: PathBase._path_writelines(p, failing_lines(), mode="a"), b"first\n"),
])
def test_a_failing_append_keeps_the_old_content(place, call, appended):
    assert call("file.txt") is None
    with open("file.txt", "rb") as handle:
        assert handle.read() == b"existing target" + appended


def test_a_write_to_a_directory_fails_without_touching_it(place):
    before = snapshot(place)
    assert PathBase._path_write("dir", "text") is None
    assert PathBase._path_write("to_dir", "text") is None
    assert snapshot(place) == before


# ---- YAML dumps that fail ----------------------------------------------------------------------

def written(path):
    with open(path, "rb") as handle:
        return handle.read()


def test_a_failing_dump_keeps_what_was_written_before_the_failure(place):
    good = {"name": "名字", "list": [1, 2]}
    DictBase._dict_write_yaml(good, "reference.yaml")
    complete = written("reference.yaml")
    before = snapshot(place)
    # the lock cannot be represented: it comes after everything of `good`
    assert DictBase._dict_write_yaml({**good, "lock": threading.Lock()}, "file.txt") is None
    content = written("file.txt")
    assert b"existing target" not in content  # mode 'w' emptied it at open
    assert complete.startswith(content) or content.startswith(complete)  # only what was dumped so far
    after = snapshot(place)
    after.pop("file.txt")
    before.pop("file.txt")
    assert after == before


def test_a_failing_dump_in_append_mode_keeps_the_old_content(place):
    assert DictBase._dict_write_yaml({"lock": threading.Lock()}, "file.txt", mode="a") is None
    assert written("file.txt").startswith(b"existing target")


@pytest.mark.parametrize("mode", ["w", "a"])
def test_a_dump_its_encoder_refuses_keeps_what_the_pure_emitter_wrote(place, mode):
    # Through libyaml the text goes to the file in one write, which the
    # encoder refuses whole; the pure emitter then writes the same nodes piece
    # by piece, as the generic path does: the file keeps every piece before
    # the refused one, several buffers of them, and nothing after it.
    data = {"name": "plain", "items": list(range(3000)), "euro": "€", "after": 1}
    assert DictBase._dict_write_yaml(data, "file.txt", mode=mode, encoding="latin-1") is None
    content = written("file.txt")
    saved = yaml.__with_libyaml__
    yaml.__with_libyaml__ = False  # the generic path
    try:
        assert DictBase._dict_write_yaml(data, "bystander.txt", mode=mode, encoding="latin-1") is None
    finally:
        yaml.__with_libyaml__ = saved
    old = b"existing target" if mode == "a" else b""
    assert content == written("bystander.txt").replace(b"never touched", b"existing target")
    assert content.startswith(old + b"name: plain\nitems:\n- 0\n- 1\n") and len(content) > 2 * 8192
    assert content.endswith(b"- 2999\neuro: ")  # the key, and not the value the encoder refused


def test_a_dump_that_cannot_open_its_file_touches_nothing(place):
    before = snapshot(place)
    assert DictBase._dict_write_yaml({"a": 1}, "dir") is None
    assert DictBase._dict_write_yaml({"a": 1}, "file.txt", mode="wb") is None  # binary mode with an encoding
    assert snapshot(place) == before


# ---- deletes that fail --------------------------------------------------------------------------

def test_a_delete_that_fails_part_way_leaves_what_it_had_not_removed(place, monkeypatch):
    build("victim", {"a1.txt": "1", "a2.txt": "2", "stop.txt": "stop", "z": {"z1.txt": "z"}})
    real_unlink = os.unlink

    def unlink(path, *args, **kwargs):
        if os.fsdecode(path).endswith("stop.txt"):
            raise PermissionError(1, "Operation not permitted", path)
        return real_unlink(path, *args, **kwargs)

    monkeypatch.setattr(os, "unlink", unlink)  # shutil.rmtree removes files with os.unlink
    assert PathBase._path_delete("victim") is None
    left = snapshot("victim")
    assert left["stop.txt"] == ("file", b"stop")  # what failed is there, as it was
    for rel, what in left.items():
        if what[0] == "file":
            assert what[1] == {"a1.txt": b"1", "a2.txt": b"2", "stop.txt": b"stop", "z/z1.txt": b"z"}[rel]
    with pytest.raises(PermissionError) as raised:
        PathBase._path_delete("victim", except_result=SENTINEL)
    assert str(raised.value).startswith("期望删除 obj 路径的文件或目录，异常原因：{")


def test_deleting_a_link_to_a_directory_never_reaches_into_it(place):
    before = snapshot(place)
    assert PathBase._path_delete("to_dir") is None  # rmtree refuses a link: the guard's fallback
    assert snapshot(place) == before
    assert PathBase._path_delete("to_file") is True  # a link to a file: the link goes, the file stays
    assert written("file.txt") == b"existing target"
