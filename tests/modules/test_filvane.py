"""filvane: the module's layout, path tests, delete, copy and move."""
import inspect
import os
import pathlib
import shutil

import pytest

from support.filetrees import Link, build
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import filvane
from tavrin_bases.bases.filvane import PathBase

SENTINEL = "tavrin_except_result"
FAILED = object()  # a fallback no method can return by itself

METHODS = ["_path_normal", "_path_exists", "_path_file", "_path_dir", "_path_delete", "_path_copy",
           "_path_move", "_path_read", "_path_readline", "_path_readlines", "_path_write",
           "_path_writelines", "_path_file_list", "_path_file_dict"]


# ---- layout ------------------------------------------------------------------------------------------

def test_module_namespace_and_class_layout():
    import collections
    import shutil as real_shutil

    from tavrin_bases.bases.guardvane import _tavrin_except

    names = [n for n in vars(filvane) if not n.startswith("__")]
    assert names == ["os", "shutil", "deque", "_tavrin_except", "PathBase"]
    assert filvane.os is os and filvane.shutil is real_shutil and filvane.deque is collections.deque
    assert filvane._tavrin_except is _tavrin_except
    assert PathBase.__bases__ == (object,)
    assert PathBase.__module__ == "filvane" and PathBase.__qualname__ == "PathBase"
    assert "路径" in PathBase.__doc__
    assert [n for n in vars(PathBase) if not n.startswith("__")] == METHODS
    for name in METHODS:
        member = vars(PathBase)[name]
        assert isinstance(member, classmethod)
        assert member.__func__.__wrapped__.__qualname__ == "PathBase." + name
        assert getattr(PathBase, name).__module__ == "filvane"


@pytest.mark.parametrize("name, signature", [
    ("_path_normal", "(obj, except_result='tavrin_except_result')"),
    ("_path_exists", "(obj, except_result=False)"),
    ("_path_file", "(obj, except_result=False)"),
    ("_path_dir", "(obj, except_result=False)"),
    ("_path_delete", "(obj, except_result='tavrin_except_result')"),
    ("_path_copy", "(src_obj, tar_obj, except_result='tavrin_except_result')"),
    ("_path_move", "(src_obj, tar_obj, except_result='tavrin_except_result')"),
    ("_path_read", "(obj, mode='r', encoding=None, except_result='tavrin_except_result')"),
    ("_path_readline", "(obj, mode='r', encoding=None, except_result='tavrin_except_result')"),
    ("_path_readlines", "(obj, mode='r', encoding=None, except_result='tavrin_except_result')"),
    ("_path_write", "(obj, content, mode='w', encoding=None, except_result='tavrin_except_result')"),
    ("_path_writelines", "(obj, content, mode='w', encoding=None, except_result='tavrin_except_result')"),
    ("_path_file_list", "(obj, except_result='tavrin_except_result')"),
    ("_path_file_dict", "(obj, skip_dir=None, skip_file=None, except_result='tavrin_except_result')"),
])
def test_signatures_and_docstrings(name, signature):
    method = getattr(PathBase, name)
    assert str(inspect.signature(method)) == signature
    first, blank, description = method.__doc__.splitlines()[:3]
    shown = signature.replace("='", "=u'")
    assert first == f"PathBase.{name}(cls, {shown[1:]}"
    assert blank == "" and description.strip()


# ---- path tests ------------------------------------------------------------------------------------------

@pytest.fixture
def tree(tmp_path):
    return build(str(tmp_path / "t"), {
        "file": "content",
        "dir": {"inner": "x"},
        "to_file": Link("file"),
        "to_dir": Link("dir"),
        "dangling": Link("nowhere"),
    })


@pytest.mark.parametrize("entry", ["file", "dir", "to_file", "to_dir", "dangling", "missing", ""])
def test_queries_answer_what_os_path_answers(tree, entry):
    path = os.path.join(tree, entry) if entry else ""
    for method, function in [("_path_exists", os.path.exists), ("_path_file", os.path.isfile),
                             ("_path_dir", os.path.isdir)]:
        assert getattr(PathBase, method)(path) is function(path)
    assert PathBase._path_exists("") is PathBase._path_file("") is PathBase._path_dir("") is False


@pytest.mark.parametrize("obj, expected", [
    ("", "."),
    ("a//b/./c/../d/", "a/b/d"),
    ("//x", "//x"),
    ("///x/..", "/"),
    (b"a//b/../c", b"a/c"),
    (pathlib.PurePosixPath("a/b/../c"), "a/c"),
])
def test_normal(obj, expected):
    result = PathBase._path_normal(obj)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("method, message", [
    ("_path_normal", "期望规范化 obj 路径，异常原因：{_path_normpath: path should be string, bytes or "
                     "os.PathLike, not NoneType}"),
    ("_path_exists", "期望获取 obj 路径是否存在，异常原因：{stat: path should be string, bytes, os.PathLike "
                     "or integer, not NoneType}"),
    ("_path_file", "期望获取 obj 路径是否为文件，异常原因：{stat: path should be string, bytes, os.PathLike "
                   "or integer, not NoneType}"),
    ("_path_dir", "期望获取 obj 路径是否为目录，异常原因：{stat: path should be string, bytes, os.PathLike "
                  "or integer, not NoneType}"),
])
def test_query_failures(method, message):
    fn = getattr(PathBase, method)
    # The default False of the three tests is never seen by the guard, which
    # reads only the keyword: without one a failure gives None.
    assert fn(None) is None
    assert fn(None, except_result=FAILED) is FAILED
    with pytest.raises(TypeError) as caught:
        fn(None, except_result=SENTINEL)
    assert str(caught.value) == message
    assert fn(None, False) is None  # by position it reaches the body, not the guard


def test_binding_errors_go_through_the_guard():
    assert PathBase._path_exists() is None
    with pytest.raises(TypeError) as caught:
        PathBase._path_copy("a", except_result=SENTINEL)
    assert str(caught.value) == ("期望复制 src_obj 文件或目录到 tar_obj 目标路径，异常原因：{_path_copy() takes "
                                 "at least 3 positional arguments (2 given)}")
    with pytest.raises(TypeError) as caught:
        PathBase._path_delete("a", force=True, except_result=SENTINEL)
    assert str(caught.value) == ("期望删除 obj 路径的文件或目录，异常原因：{_path_delete() got an unexpected "
                                 "keyword argument 'force'}")


# ---- delete ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("entry, result, gone, kept", [
    ("file", True, ["file"], ["to_file", "dir"]),
    ("dir", True, ["dir", "dir/inner"], ["to_dir", "file"]),  # the whole tree; the link to it dangles
    ("missing", True, [], ["file", "dir"]),
    ("to_file", True, ["to_file"], ["file"]),  # the link goes, its target stays
    ("dangling", True, [], ["dangling"]),  # neither file nor directory: left, and it does not "exist"
])
def test_delete(tree, entry, result, gone, kept):
    assert PathBase._path_delete(os.path.join(tree, entry)) is result
    for name in gone:
        assert not os.path.lexists(os.path.join(tree, name))
    for name in kept:
        assert os.path.lexists(os.path.join(tree, name))


def test_delete_of_a_link_to_a_directory_fails_and_removes_nothing(tree):
    link = os.path.join(tree, "to_dir")
    assert PathBase._path_delete(link) is None
    assert PathBase._path_delete(link, except_result=FAILED) is FAILED
    with pytest.raises(OSError) as caught:
        PathBase._path_delete(link, except_result=SENTINEL)
    assert type(caught.value) is OSError
    assert str(caught.value) == f"期望删除 obj 路径的文件或目录，异常原因：{{[Errno None] None: '{link}'}}"
    assert os.path.islink(link) and os.path.isfile(os.path.join(tree, "dir", "inner"))


def test_delete_uses_the_current_os_and_shutil(tree, monkeypatch):
    calls = []

    class FailingOs:
        def __getattr__(self, name):
            return getattr(os, name)

        @staticmethod
        def remove(path):
            calls.append(("remove", path))
            raise PermissionError(13, "Permission denied", path)

    class RecordingShutil:
        @staticmethod
        def rmtree(path):
            calls.append(("rmtree", path))

    monkeypatch.setattr(filvane, "os", FailingOs())
    monkeypatch.setattr(filvane, "shutil", RecordingShutil)
    file, folder = os.path.join(tree, "file"), os.path.join(tree, "dir")
    with pytest.raises(PermissionError) as caught:
        PathBase._path_delete(file, except_result=SENTINEL)
    assert str(caught.value) == (f"期望删除 obj 路径的文件或目录，异常原因：{{[Errno 13] Permission denied: "
                                 f"'{file}'}}")
    assert PathBase._path_delete(folder) is False  # "removed", yet it still exists
    assert calls == [("remove", file), ("rmtree", folder)]
    assert os.path.exists(file) and os.path.exists(folder)


# ---- copy and move ---------------------------------------------------------------------------------------

COPY = ("_path_copy", "期望复制 src_obj 文件或目录到 tar_obj 目标路径")
MOVE = ("_path_move", "期望移动 src_obj 文件或目录到 tar_obj 目标路径")


@pytest.mark.parametrize("method, message", [COPY, MOVE])
@pytest.mark.parametrize("target", ["file", "dir", "to_dir"])
def test_an_existing_target_is_refused(tree, method, message, target):
    fn = getattr(PathBase, method)
    source = os.path.join(tree, "dir", "inner")
    tar = os.path.join(tree, target)
    before = sorted(os.listdir(tree)), sorted(os.listdir(os.path.join(tree, "dir")))
    assert fn(source, tar) is None
    assert fn(source, tar, except_result=FAILED) is FAILED
    with pytest.raises(FileExistsError) as caught:
        fn(source, tar, except_result=SENTINEL)
    assert type(caught.value) is FileExistsError
    assert str(caught.value) == message + "，异常原因：{目标路径 " + tar + " 已存在}"
    # the guard's new error carries the refusal as its context, text unchanged
    cause = caught.value.__context__
    assert type(cause) is FileExistsError and cause.args == ("目标路径 " + tar + " 已存在",)
    assert (sorted(os.listdir(tree)), sorted(os.listdir(os.path.join(tree, "dir")))) == before


@pytest.mark.parametrize("method", ["_path_copy", "_path_move"])
@pytest.mark.parametrize("kind, shown", [
    (pathlib.Path, lambda p: p),
    (os.fsencode, lambda p: repr(os.fsencode(p))),  # format(b"...", "") is the bytes' repr
])
def test_the_refusal_shows_the_target_as_format_does(tree, method, kind, shown):
    tar = os.path.join(tree, "file")
    with pytest.raises(FileExistsError) as caught:
        getattr(PathBase, method)(os.path.join(tree, "dir"), kind(tar), except_result=SENTINEL)
    assert str(caught.value).endswith("{目标路径 " + str(shown(tar)) + " 已存在}")


def test_copy_file_and_directory(tree):
    os.chmod(os.path.join(tree, "file"), 0o640)
    assert PathBase._path_copy(os.path.join(tree, "file"), os.path.join(tree, "copy")) is True
    with open(os.path.join(tree, "copy")) as handle:
        assert handle.read() == "content"
    assert os.stat(os.path.join(tree, "copy")).st_mode & 0o777 == 0o640
    assert PathBase._path_copy(os.path.join(tree, "dir"), os.path.join(tree, "dir2")) is True
    assert os.listdir(os.path.join(tree, "dir2")) == ["inner"]
    assert os.path.isdir(os.path.join(tree, "dir"))  # the source stays


def test_move_file_and_directory(tree):
    assert PathBase._path_move(os.path.join(tree, "file"), os.path.join(tree, "moved")) is True
    assert not os.path.exists(os.path.join(tree, "file"))
    assert PathBase._path_move(os.path.join(tree, "dir"), os.path.join(tree, "dir2")) is True
    assert os.listdir(os.path.join(tree, "dir2")) == ["inner"]
    assert not os.path.exists(os.path.join(tree, "dir"))


@pytest.mark.parametrize("method", ["_path_copy", "_path_move"])
@pytest.mark.parametrize("source", ["missing", "dangling"])
def test_a_source_that_is_neither_file_nor_directory_gives_false(tree, method, source):
    assert getattr(PathBase, method)(os.path.join(tree, source), os.path.join(tree, "new")) is False
    assert not os.path.lexists(os.path.join(tree, "new"))
    assert os.path.lexists(os.path.join(tree, "dangling"))


def test_copy_and_move_use_the_current_shutil(tree, monkeypatch):
    calls = []

    class RecordingShutil:
        def __getattr__(self, name):
            return lambda *args: calls.append((name, *args))

    monkeypatch.setattr(filvane, "shutil", RecordingShutil())
    f, d, new = (os.path.join(tree, n) for n in ("file", "dir", "new"))
    assert PathBase._path_copy(f, new) is False  # nothing was really copied
    assert PathBase._path_copy(d, new) is False
    assert PathBase._path_move(d, new) is False
    assert calls == [("copy", f, new), ("copytree", d, new), ("move", d, new)]


# ---- calls through cls ----------------------------------------------------------------------------------------

def test_inner_tests_go_through_cls_without_except_result(tree):
    calls = []

    class Spy(PathBase):
        @classmethod
        def _path_exists(cls, obj, *args, **kwargs):
            calls.append(("exists", args, kwargs))
            return False  # so an existing target is written over

        @classmethod
        def _path_file(cls, obj, *args, **kwargs):
            calls.append(("file", args, kwargs))
            raise ValueError("broken test")  # this override is not guarded: the error reaches the outer guard

    assert Spy._path_copy(os.path.join(tree, "dir"), os.path.join(tree, "file")) is None
    assert calls == [("exists", (), {}), ("file", (), {})]


def test_a_failing_inner_test_counts_as_false(tree):
    class Broken(PathBase):
        @classmethod
        def _path_file(cls, obj, except_result=False):
            return PathBase._path_file(None)  # the inner guard answers None

    file = os.path.join(tree, "file")
    # not a file for Broken, and not a directory: nothing is removed
    assert Broken._path_delete(file) is False and os.path.exists(file)
    # move asks _path_dir after the failed file test; copy as well
    assert Broken._path_move(file, os.path.join(tree, "m")) is False
    assert Broken._path_copy(os.path.join(tree, "dir"), os.path.join(tree, "c")) is True


def test_an_overridden_exists_changes_the_result_of_copy(tree):
    class NeverThere(PathBase):
        @classmethod
        def _path_exists(cls, obj, except_result=False):
            return False

    target = os.path.join(tree, "target")
    with open(target, "w") as handle:
        handle.write("old")
    assert NeverThere._path_copy(os.path.join(tree, "file"), target) is False
    with open(target) as handle:
        assert handle.read() == "content"  # written over: the refusal never came


def test_truth_of_the_or_in_move_is_taken_from_the_inner_results(tree):
    class Strange:
        def __init__(self, value):
            self.value = value

        def __bool__(self):
            return self.value

    class Weird(PathBase):
        @classmethod
        def _path_file(cls, obj, except_result=False):
            return Strange(False)

        @classmethod
        def _path_dir(cls, obj, except_result=False):
            return Strange(True)

    assert Weird._path_move(os.path.join(tree, "file"), os.path.join(tree, "moved")) is True
    assert os.path.exists(os.path.join(tree, "moved"))


# ---- nothing leaks ----------------------------------------------------------------------------------------

def leak_cases(tree):
    file, folder = os.path.join(tree, "file"), os.path.join(tree, "dir")
    scratch = os.path.join(tree, "scratch")
    link = os.path.join(tree, "to_dir")

    def delete_file():
        os.close(os.open(scratch, os.O_CREAT | os.O_WRONLY))
        PathBase._path_delete(scratch)

    def copy_and_clean():
        PathBase._path_copy(file, scratch)
        os.remove(scratch)

    def move_back_and_forth():
        PathBase._path_move(file, scratch)
        PathBase._path_move(scratch, file)

    return [
        ("normal", lambda: PathBase._path_normal("a//b/../c")),
        ("normal fails", quietly(PathBase._path_normal, None, except_result=SENTINEL)),
        ("exists", lambda: PathBase._path_exists(file)),
        ("file fails", lambda: PathBase._path_file(None)),
        ("dir", lambda: PathBase._path_dir(folder)),
        ("delete", delete_file),
        ("delete fails", quietly(PathBase._path_delete, link, except_result=SENTINEL)),
        ("copy", copy_and_clean),
        ("copy refused", quietly(PathBase._path_copy, file, folder, except_result=SENTINEL)),
        ("move", move_back_and_forth),
        ("move refused", lambda: PathBase._path_move(file, folder, except_result=0)),
        ("move of nothing", lambda: PathBase._path_move(scratch, scratch + "2")),
    ]


@pytest.mark.parametrize("index", range(12))
def test_no_leaks(tree, index):
    name, call = leak_cases(tree)[index]
    assert_no_leak(call, calls=500, warmup=100)
