"""filvane: copies and moves that would never end are refused before anything
is written.

shutil.copytree follows links to directories: a link back into the tree
being copied, or a target inside it, makes it copy its own copy until a path
grows too long or the recursion limit stops it.  Every case runs in a forked
child with a time limit, and every link stays inside the test's tmp_path.
"""
import os
import shutil

import pytest

from baseline.fil import PathBase as Twin
from support.bounded import in_child
from support.filetrees import Link, build, random_tree, unlock
from tavrin_bases.bases import filvane
from tavrin_bases.bases.filvane import PathBase

SENTINEL = "tavrin_except_result"
COPY_MESSAGE = "期望复制 src_obj 文件或目录到 tar_obj 目标路径，异常原因：{"
MOVE_MESSAGE = "期望移动 src_obj 文件或目录到 tar_obj 目标路径，异常原因：{"


def loop_text(src, link, ancestor):
    return (f"cannot copy {src!r}: the link {link!r} leads back to {ancestor!r}, which the copy is already in, "
            "so it would never end")


def inside_text(src, tar):
    return f"cannot copy {src!r} into itself: the target {tar!r} lies inside the tree it copies"


def move_text(src, tar):
    return f"cannot move {src!r} into itself: the target {tar!r} lies inside it"


def _call(cls, method, src, tar):
    try:
        return ("value", getattr(cls, method)(src, tar, except_result=SENTINEL))
    except Exception as error:
        return ("error", type(error), str(error))


def run(method, src, tar, cls=PathBase):
    """The call in a forked child, with a time limit: its outcome."""
    kind, outcome = in_child(_call, cls, method, src, tar, timeout=15)
    assert kind == "value", outcome
    return outcome


def snapshot(root):
    """Every entry below root (links not followed), to show nothing was written."""
    found = []
    for here, dirs, files in os.walk(root):
        found += [os.path.join(here, n) for n in dirs + files]
    return sorted(found)


@pytest.fixture
def base(tmp_path):
    os.chdir(tmp_path)  # relative paths below: the messages show them as given
    return tmp_path


# ---- the refusals -----------------------------------------------------------------------------------------------

# name, the tree under "src" (links relative to their own directory), the directory the link leads
# back to, and the link named: the first the walk meets, in the order the directory lists them
LOOPS = [
    ("one link back up", {"a.txt": "a", "sub": {"b.txt": "b", "up": Link("..")}}, "src", {"src/sub/up"}),
    ("two links back up", {"sub": {"up1": Link(".."), "up2": Link("..")}}, "src", {"src/sub/up1", "src/sub/up2"}),
    ("a link two levels up", {"a": {"b": {"top": Link("../..")}}}, "src", {"src/a/b/top"}),
    ("a link to itself", {"a": {"me": Link(".")}}, "src/a", {"src/a/me"}),
    ("siblings linking to each other", {"a": {"to_b": Link("../b")}, "b": {"to_a": Link("../a")}}, None,
     {("src/a/to_b/to_a", "src/a"), ("src/b/to_a/to_b", "src/b")}),
    ("a loop reached through a link", {"x": Link("../outside/other")}, "src/x", {"src/x/back"}),
]


@pytest.mark.parametrize("name, tree, ancestor, links", LOOPS, ids=[row[0] for row in LOOPS])
@pytest.mark.parametrize("cls", [PathBase, Twin], ids=["native", "twin"])
def test_a_link_back_into_the_walk_is_refused_before_anything_is_written(base, cls, name, tree, ancestor, links):
    build("src", tree)
    build("outside/other", {"back": Link("../other"), "f": "f"})
    before = snapshot(base)
    pairs = {(link, ancestor) for link in links} if ancestor else links
    texts = {COPY_MESSAGE + loop_text("src", link, up) + "}" for link, up in pairs}
    kind, error, text = run("_path_copy", "src", "copy", cls)
    assert (kind, error) == ("error", OSError) and text in texts
    assert snapshot(base) == before
    assert not os.path.lexists("copy")


@pytest.mark.parametrize("cls", [PathBase, Twin], ids=["native", "twin"])
@pytest.mark.parametrize("tar, linked", [
    ("src/copy", False),            # straight into the source
    ("src/sub/copy", False),
    ("src/sub/new/deeper/copy", False),   # made with the directories above it
    ("lnk/copy", True),             # through a link outside that leads into the source
    ("lnk/sub/copy", True),
    ("src/to_other/copy", False),   # into a tree the copy reaches through a link
])
def test_a_target_inside_the_copied_tree_is_refused(base, cls, tar, linked):
    build("src", {"f": "f", "sub": {"g": "g"}, "to_other": Link("../other")})
    build("other", {"h": "h"})
    os.symlink("src", "lnk")
    before = snapshot(base)
    assert run("_path_copy", "src", tar, cls) == ("error", OSError, COPY_MESSAGE + inside_text("src", tar) + "}")
    assert snapshot(base) == before


@pytest.mark.parametrize("cls", [PathBase, Twin], ids=["native", "twin"])
def test_links_to_other_trees_are_still_followed(base, cls):
    build("src", {"a": {"f": "1"}, "again": Link("a"), "ext": Link("../other"), "ext2": Link("../other/deep")})
    build("other", {"g": "2", "deep": {"h": "3"}})
    assert run("_path_copy", "src", "copy", cls) == ("value", True)
    assert sorted(os.listdir("copy")) == ["a", "again", "ext", "ext2"]
    assert not any(os.path.islink(os.path.join("copy", n)) for n in os.listdir("copy"))
    assert os.listdir("copy/again") == ["f"] and sorted(os.listdir("copy/ext")) == ["deep", "g"]
    assert os.listdir("copy/ext2") == ["h"]


def test_a_target_beside_the_trees_the_copy_reaches_is_fine(base):
    build("src", {"ext": Link("../other")})
    build("other", {"g": "2"})
    build("elsewhere", {})
    assert run("_path_copy", "src", "elsewhere/copy") == ("value", True)
    assert os.listdir("elsewhere/copy/ext") == ["g"]


def test_an_existing_target_is_still_refused_first(base):
    build("src", {"up": Link(".")})
    build("copy", {})
    assert run("_path_copy", "src", "copy") == ("error", FileExistsError, COPY_MESSAGE + "目标路径 copy 已存在}")
    assert run("_path_copy", "src", "src/up") == ("error", FileExistsError, COPY_MESSAGE + "目标路径 src/up 已存在}")


@pytest.mark.parametrize("kind", ["bytes", "pathlike"])
def test_paths_of_every_kind_are_walked(base, kind):
    import pathlib

    build("src", {"sub": {"up": Link("..")}})
    build("plain", {"sub": {}})
    convert = os.fsencode if kind == "bytes" else pathlib.Path
    assert run("_path_copy", convert("src"), convert("copy")) == (
        "error", OSError, COPY_MESSAGE + loop_text("src", "src/sub/up", "src") + "}")
    assert run("_path_copy", convert("plain"), convert("plain/sub/copy")) == (
        "error", OSError, COPY_MESSAGE + inside_text("plain", "plain/sub/copy") + "}")
    assert run("_path_move", convert("plain"), convert("plain/sub/copy")) == (
        "error", OSError, MOVE_MESSAGE + move_text("plain", "plain/sub/copy") + "}")


def test_a_replaced_copytree_is_called_without_the_walk(base, monkeypatch):
    build("src", {"sub": {"up": Link("..")}})
    calls = []
    monkeypatch.setattr(filvane.shutil, "copytree", lambda *args: calls.append(args))
    assert PathBase._path_copy("src", "copy") is False
    assert calls == [("src", "copy")]


# ---- moves --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [PathBase, Twin], ids=["native", "twin"])
@pytest.mark.parametrize("tar", ["src/new", "src/sub/new", "src/sub/x/y/new", "lnk/new", "lnk/sub/x/new",
                                 "sublnk/new"])
def test_a_move_into_itself_is_refused_before_anything_moves(base, cls, tar):
    # Through a link, rename() fails (a directory into itself) and shutil.move
    # falls back to copying: into the source, then removing the source with
    # the copy inside it.
    build("src", {"f": "f", "sub": {"g": "g"}})
    os.symlink("src", "lnk")
    os.symlink("src/sub", "sublnk")
    before = snapshot(base)
    assert run("_path_move", "src", tar, cls) == ("error", OSError, MOVE_MESSAGE + move_text("src", tar) + "}")
    assert snapshot(base) == before


@pytest.mark.parametrize("cls", [PathBase, Twin], ids=["native", "twin"])
def test_moves_that_end_still_move(base, cls):
    build("src", {"f": "f", "loop": Link(".")})
    build("dest", {})
    assert run("_path_move", "src", "dest/moved", cls) == ("value", True)  # a link inside moves as a link
    assert os.path.islink("dest/moved/loop")
    os.symlink(os.path.abspath("dest/moved"), "lnk")  # inside tmp_path, like every link here
    # a link moves itself, even into the directory it leads to
    assert run("_path_move", "lnk", "dest/moved/lnk", cls) == ("value", True)
    assert os.path.islink("dest/moved/lnk")
    assert os.path.islink("dest/moved/lnk")


# ---- the twin agrees on random trees ---------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(24))
def test_copies_of_random_trees_match_the_twin(base, seed):
    random_tree("src", seed)
    native = run("_path_copy", "src", "NATIVE")  # no name of random_tree has capitals
    twin = run("_path_copy", "src", "TWIN", Twin)
    assert native[:2] == twin[:2]
    if native[0] == "error":
        assert native[2] == twin[2].replace("TWIN", "NATIVE")
    if native[:2] == ("error", OSError) and "never end" in native[2]:
        assert not os.path.lexists("NATIVE") and not os.path.lexists("TWIN")
    else:
        assert snapshot("NATIVE") == [p.replace("TWIN", "NATIVE", 1) for p in snapshot("TWIN")]


# ---- no leaks on the refusals --------------------------------------------------------------------------------

def _leak_growth(calls):
    from support.leakcheck import traced_growth

    return [traced_growth(call, calls=300, rounds=4, warmup=100) for call in calls]


def test_refusals_leak_nothing(base):
    from support.leakcheck import LEAK_BYTES_PER_CALL, quietly

    build("loop", {"a": {"up": Link("..")}, "b": {"c": {}}})
    build("plain", {"a": {"f": "f"}})
    calls = [
        quietly(PathBase._path_copy, "loop", "copy", except_result=SENTINEL),
        quietly(PathBase._path_copy, b"plain", b"plain/a/copy", except_result=SENTINEL),
        quietly(PathBase._path_move, "plain", "plain/a/x/moved", except_result=SENTINEL),
    ]
    kind, growth = in_child(_leak_growth, calls, timeout=60)
    assert kind == "value", growth
    assert all(g < LEAK_BYTES_PER_CALL for g in growth), growth
