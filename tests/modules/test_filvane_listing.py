"""filvane: the two directory listings, native and generic."""
import collections
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from support.filetrees import (FIFO, Link, build, compare_locked_trees, deep_tree, generic_os, link_chain,
                               random_tree, three_ways, unlock)
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import filvane
from tavrin_bases.bases.filvane import PathBase

SENTINEL = "tavrin_except_result"
FAILED = object()
DICT_MESSAGE = "期望获取 obj 目录下所有文件的字典结构，包含子目录"
TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_DIR = os.path.join(os.path.dirname(TESTS_DIR), "bench")


def files_of(folder):
    """What os.walk calls the files of `folder`, in listing order."""
    return [n for n in os.listdir(folder) if not os.path.isdir(os.path.join(folder, n))]


def subdirs_of(folder):
    return [n for n in os.listdir(folder) if os.path.isdir(os.path.join(folder, n))]


@pytest.fixture(params=["native", "generic"])
def way(request):
    """Runs a test once with the genuine globals and once with a wrapped os."""
    if request.param == "native":
        yield request.param
    else:
        with generic_os():
            yield request.param


# ---- _path_file_list ---------------------------------------------------------------------------------------

def test_file_list_of_what_is_not_a_directory(tmp_path, way):
    build(str(tmp_path), {"file": "x", "empty": {}, "dangling": Link("nowhere")})
    for entry in ["file", "empty", "missing", "dangling"]:
        assert PathBase._path_file_list(str(tmp_path / entry)) == []
    assert PathBase._path_file_list(os.fsencode(tmp_path / "file")) == []
    assert PathBase._path_file_list(None) == []  # the guarded _path_dir answered None


def test_file_list_is_bottom_up(tmp_path, way):
    root = build(str(tmp_path / "proj"), {
        "a": "", "b": "",
        "p": {"c": "", "q": {"d": ""}},
        "r": {"e": "", "f": ""},
    })
    expected = []
    for sub in subdirs_of(root):  # each subtree in listing order, deepest files first
        if sub == "p":
            expected += [f"{root}/p/q/d"] + [f"{root}/p/{n}" for n in files_of(f"{root}/p")]
        else:
            expected += [f"{root}/r/{n}" for n in files_of(f"{root}/r")]
    expected += [f"{root}/{n}" for n in files_of(root)]  # the root's own files last
    assert PathBase._path_file_list(root) == expected


def test_file_list_keeps_the_paths_as_given(tmp_path, monkeypatch, way):
    build(str(tmp_path / "proj"), {"a": "", "sub": {"b": ""}})
    monkeypatch.chdir(tmp_path)
    assert PathBase._path_file_list("proj") == ["proj/sub/b", "proj/a"]
    assert PathBase._path_file_list("proj//") == ["proj//sub/b", "proj//a"]
    assert PathBase._path_file_list("./proj/../proj") == ["./proj/../proj/sub/b", "./proj/../proj/a"]
    monkeypatch.chdir(tmp_path / "proj")
    assert PathBase._path_file_list(".") == ["./sub/b", "./a"]
    assert PathBase._path_file_list(pathlib.Path(".")) == ["./sub/b", "./a"]  # os.walk's fspath(top)
    assert PathBase._path_file_list(b".") == [b"./sub/b", b"./a"]


def test_file_list_and_links(tmp_path, way):
    root = build(str(tmp_path / "proj"), {
        "real": {"inside": ""},
        "to_real": Link("real"),      # a directory for os.walk, not walked into
        "to_file": Link("real/inside"),
        "dangling": Link("missing"),  # not a directory: listed as a file
        "loop": Link("loop"),
        "pipe": FIFO,
    })
    result = PathBase._path_file_list(root)
    assert result[0] == f"{root}/real/inside"
    assert sorted(result[1:]) == sorted(f"{root}/{n}" for n in ["to_file", "dangling", "loop", "pipe"])


# ---- _path_file_dict ---------------------------------------------------------------------------------------

def test_file_dict_of_an_empty_directory(tmp_path, way):
    root = str(tmp_path / "proj")
    os.mkdir(root)
    assert PathBase._path_file_dict(root) == {"proj": []}


def test_file_dict_visits_depth_first_the_last_listed_first(tmp_path, way):
    root = build(str(tmp_path / "proj"), {
        "a": "",
        "x": {"b": "", "deep": {"c": ""}},
        "y": {},
        "z": {"d": ""},
    })
    expected = {"proj": ["a"]}
    for sub in reversed(subdirs_of(root)):
        expected[f"proj/{sub}"] = files_of(f"{root}/{sub}")
        if sub == "x":
            expected["proj/x/deep"] = ["c"]
    result = PathBase._path_file_dict(root)
    assert list(result.items()) == list(expected.items())


def test_file_dict_keys_start_with_the_root_name(tmp_path, monkeypatch, way):
    build(str(tmp_path / "proj"), {"a": "", "sub": {"b": ""}})
    expected = {"proj": ["a"], "proj/sub": ["b"]}
    assert PathBase._path_file_dict(str(tmp_path / "proj") + "///") == expected
    assert PathBase._path_file_dict(tmp_path / "proj" / "sub" / "..") == expected
    monkeypatch.chdir(tmp_path / "proj" / "sub")
    assert PathBase._path_file_dict("..") == expected
    assert PathBase._path_file_dict(b"..") == {b"proj": [b"a"], b"proj/sub": [b"b"]}


def test_file_dict_of_the_file_system_root(way):
    candidates = [n for n in sorted(os.listdir("/")) if os.path.isdir("/" + n) and not os.path.islink("/" + n)
                  and os.access("/" + n, os.R_OK | os.X_OK) and not subdirs_of("/" + n)]
    if not candidates:
        pytest.skip("no top-level directory without subdirectories to keep")
    keep = candidates[0]
    skip = [n for n in os.listdir("/") if n != keep]
    result = PathBase._path_file_dict("/", skip_dir=skip)
    assert list(result) == ["", keep]  # no leading separator below the root
    assert result[""] == [n for n in os.listdir("/") if os.path.isfile("/" + n)]


FULL = {"proj": ["a", "y"], "proj/z": ["a", "x"], "proj/z/y": ["b"], "proj/x": ["b"]}


@pytest.mark.parametrize("skip_dir, skip_file, expected", [
    # names, exactly, at every depth; a dir named in skip_file and a file named in skip_dir stay
    (["x"], None, {"proj": ["a", "y"], "proj/z": ["a", "x"], "proj/z/y": ["b"]}),
    (None, ["a", "y"], {"proj": [], "proj/z": ["x"], "proj/z/y": ["b"], "proj/x": ["b"]}),
    (["z", "y"], ["b"], {"proj": ["a", "y"], "proj/x": []}),
    # a single string is the set of its characters
    ("yz", None, {"proj": ["a", "y"], "proj/x": ["b"]}),
    ("xy", "ab", {"proj": ["y"], "proj/z": ["x"]}),
    ("z", "xy", {"proj": ["a"], "proj/x": ["b"]}),
    (["X", "Z"], ["A"], FULL),  # case matters
    ([], (), FULL),
    (lambda: iter(["z"]), lambda: (n for n in ["a"]), {"proj": ["y"], "proj/x": ["b"]}),  # any iterable
    ({"x": 1, "z": 2}, {"y": 0}, {"proj": ["a"]}),  # a dict's keys
])
def test_file_dict_skips(tmp_path, way, skip_dir, skip_file, expected):
    root = build(str(tmp_path / "proj"), {
        "a": "", "y": "",
        "x": {"b": ""},
        "z": {"a": "", "x": "", "y": {"b": ""}},
    })
    if callable(skip_dir):  # iterators, made fresh for each run
        skip_dir, skip_file = skip_dir(), skip_file()
    result = PathBase._path_file_dict(root, skip_dir, skip_file)
    assert {k: sorted(v) for k, v in result.items()} == expected


@pytest.mark.parametrize("obj, error, cause", [
    ("missing", FileNotFoundError, "[Errno 2] No such file or directory: '{abs}'"),
    ("file", NotADirectoryError, "[Errno 20] Not a directory: '{abs}'"),
    ("sub/../file", NotADirectoryError, "[Errno 20] Not a directory: '{abs}'"),
    ("", None, None),  # the current directory
])
def test_file_dict_failures(tmp_path, monkeypatch, way, obj, error, cause):
    build(str(tmp_path), {"file": "x", "sub": {}})
    monkeypatch.chdir(tmp_path)
    if error is None:
        assert PathBase._path_file_dict(obj) == {tmp_path.name: ["file"], tmp_path.name + "/sub": []}
        return
    assert PathBase._path_file_dict(obj) is None
    assert PathBase._path_file_dict(obj, except_result=FAILED) is FAILED
    with pytest.raises(error) as caught:
        PathBase._path_file_dict(obj, except_result=SENTINEL)
    text = cause.format(abs=os.path.abspath(obj))
    assert str(caught.value) == f"{DICT_MESSAGE}，异常原因：{{{text}}}"


def test_file_dict_argument_failures(tmp_path, way):
    root = build(str(tmp_path / "proj"), {"a": ""})
    with pytest.raises(TypeError) as caught:
        PathBase._path_file_dict(root, [["unhashable"]], except_result=SENTINEL)
    assert str(caught.value) == f"{DICT_MESSAGE}，异常原因：{{unhashable type: 'list'}}"
    with pytest.raises(TypeError) as caught:
        PathBase._path_file_dict(root, None, 5, except_result=SENTINEL)
    assert str(caught.value) == f"{DICT_MESSAGE}，异常原因：{{'int' object is not iterable}}"
    with pytest.raises(TypeError) as caught:
        PathBase._path_file_dict(None, except_result=SENTINEL)
    assert "expected str, bytes or os.PathLike object, not NoneType" in str(caught.value)
    assert PathBase._path_file_dict(root, 0, False) == {"proj": ["a"]}  # false values skip nothing


def test_links_in_the_dict_listing(tmp_path, way):
    root = build(str(tmp_path / "proj"), {
        "real": {"inside": ""},
        "to_real": Link("real"),        # followed: its own key
        "to_file": Link("real/inside"),  # a file
        "dangling": Link("missing"),    # neither: ignored
        "loop": Link("loop"),           # neither
        "pipe": FIFO,                   # neither
    })
    result = PathBase._path_file_dict(root)
    assert set(result) == {"proj", "proj/real", "proj/to_real"}
    assert result["proj"] == ["to_file"]
    assert result["proj/real"] == result["proj/to_real"] == ["inside"]
    # _path_file_list lists the same tree without descending into the link
    assert sorted(PathBase._path_file_list(root)) == sorted(
        f"{root}/{n}" for n in ["real/inside", "to_file", "dangling", "loop", "pipe"])


def test_no_endless_walk(tmp_path, way):
    build(str(tmp_path), {
        "outside": {"o": "", "back_in": Link("../proj/a")},
        "proj": {
            "f": "",
            "self": Link("."),                # the directory being listed: no key
            "a": {
                "g": "",
                "up": Link(".."),             # an ancestor: no key
                "top": Link("../.."),         # above the walk: followed, but not back into proj
                "to_b": Link("../b"),         # a sibling: followed
            },
            "b": {"h": "", "to_a": Link("../a")},
        },
    })
    result = PathBase._path_file_dict(str(tmp_path / "proj"))
    assert set(result) == {
        "proj", "proj/a", "proj/b",
        "proj/a/to_b",            # its to_a leads back to proj/a: cut
        "proj/b/to_a",            # its to_b leads back to proj/b: cut; its up to proj: cut
        "proj/a/top", "proj/a/top/outside",  # back_in leads to proj/a, on the way down: cut
        "proj/b/to_a/top", "proj/b/to_a/top/outside",
    }
    assert result["proj"] == ["f"] and result["proj/a/to_b"] == ["h"] and result["proj/b/to_a"] == ["g"]
    assert result["proj/a/top"] == [] and result["proj/a/top/outside"] == ["o"]


# ---- the native walks and the generic path agree ------------------------------------------------------------

@pytest.mark.parametrize("seed", range(40))
def test_generated_trees_three_ways(tmp_path, seed):
    root = str(tmp_path / "tree")
    random_tree(root, seed)
    for name, args in [("_path_file_list", (root,)), ("_path_file_dict", (root,)),
                       ("_path_file_dict", (root, ["a", "data1"], "ab")),
                       ("_path_file_dict", (root + "/", None, ["x y", "\udcff"]))]:
        native, generic, twin = three_ways(name, *args)
        assert native == generic == twin


def test_names_and_roots_that_are_not_utf8(tmp_path):
    base = os.fsencode(tmp_path)
    os.mkdir(base + b"/\xc3\xa9")  # "é" in UTF-8
    for name in (b"\xff", b"ok", b"\xe4\xb8"):
        with open(base + b"/\xc3\xa9/" + name, "w"):
            pass
    os.mkdir(base + b"/\xc3\xa9/sub\xfe")
    with open(base + b"/\xc3\xa9/sub\xfe/in", "w"):
        pass
    # The same directory named by escapes that re-encode to the same bytes:
    # its own files keep the caller's text, what lies below is decoded.
    for root in (str(tmp_path) + "/\udcc3\udca9", str(tmp_path) + "/é"):
        for name in ("_path_file_list", "_path_file_dict"):
            native, generic, twin = three_ways(name, root)
            assert native[0] == "ok" and native == generic == twin
        listed = PathBase._path_file_list(root)
        assert listed[0] == str(tmp_path) + "/é/sub\udcfe/in"
        assert sorted(listed[1:]) == sorted(root + "/" + n for n in ["\udcff", "ok", "\udce4\udcb8"])


def test_paths_beyond_path_max(tmp_path):
    root = deep_tree(str(tmp_path / "deep"))
    for name in ("_path_file_list", "_path_file_dict"):
        native, generic, twin = three_ways(name, root)
        assert native[0] == "ok" and native == generic == twin
    listed = PathBase._path_file_list(root)
    assert max(len(os.fsencode(p)) for p in listed) > 4096  # files of a listable directory
    keyed = PathBase._path_file_dict(root)
    # the deepest directory listed holds fewer files than the others
    counts = [len(v) for v in keyed.values()]
    assert counts[0] == 3 and 0 < min(counts) < 3


def test_paths_through_too_many_links(tmp_path):
    root = link_chain(str(tmp_path))
    deep_start = os.path.join(str(tmp_path), "t0", *["next"] * 38)
    for obj in (root, deep_start):
        native, generic, twin = three_ways("_path_file_dict", obj)
        assert native[0] == "ok" and native == generic == twin
    # root, start and 39 levels of next: the 40th would be the 41st link of one lookup
    assert len(PathBase._path_file_dict(root)) == 41
    assert len(PathBase._path_file_dict(deep_start)) == 3


def test_replacements_of_what_the_walks_use_are_honoured(tmp_path, monkeypatch):
    root = build(str(tmp_path / "proj"), {"a": "", "sub": {"b": ""}})
    seen = []

    def spy(function):
        def wrapper(*args, **kwargs):
            seen.append(function.__name__)
            return function(*args, **kwargs)
        return wrapper

    for module, name in [(os, "scandir"), (os, "fspath"), (os.path, "join"), (os, "listdir"), (os, "stat"),
                         (os.path, "isfile"), (os.path, "isdir")]:
        seen.clear()
        with monkeypatch.context() as patch:
            patch.setattr(module, name, spy(getattr(module, name)))
            assert PathBase._path_file_list(root) == [f"{root}/sub/b", f"{root}/a"]
            assert PathBase._path_file_dict(root) == {"proj": ["a"], "proj/sub": ["b"]}
        assert name in seen


def test_a_replaced_deque_is_used(tmp_path, monkeypatch):
    root = build(str(tmp_path / "proj"), {"a": "", "sub": {"b": ""}})
    log = []

    class LoggingDeque(collections.deque):
        def append(self, item):
            log.append(("append", item))
            super().append(item)

        def pop(self):
            item = super().pop()
            log.append(("pop", item))
            return item

    monkeypatch.setattr(filvane, "deque", LoggingDeque)
    assert PathBase._path_file_dict(root) == {"proj": ["a"], "proj/sub": ["b"]}
    assert log == [("pop", (root, "proj")), ("append", (root + "/sub", "proj/sub")),
                   ("pop", (root + "/sub", "proj/sub"))]


def test_skip_sets_with_other_objects_than_str(tmp_path):
    root = build(str(tmp_path / "proj"), {"a": "", "sub": {"b": ""}})

    class Name:
        def __init__(self, text):
            self.text = text

        def __hash__(self):
            return hash(self.text)

        def __eq__(self, other):
            return other == self.text

    assert PathBase._path_file_dict(root, [Name("sub")], [Name("a"), 3]) == {"proj": []}
    native, generic, twin = three_ways("_path_file_dict", root, [Name("sub")], [b"a", 3])
    assert native == generic == twin


AUDITED = []  # [True, events...] while a test records
HOOKED = []


def _audit_hook(event, args):
    if AUDITED and event in ("os.walk", "os.scandir", "os.listdir"):
        AUDITED.append((event, args))


def test_audit_events_are_the_same_on_both_paths(tmp_path):
    root = build(str(tmp_path / "proj"), {"a": "", "sub": {"b": "", "deeper": {}}, "other": {}})
    if not HOOKED:
        sys.addaudithook(_audit_hook)  # hooks stay for the process; this one records only when asked
        HOOKED.append(True)
    events = []
    for context in (lambda: open(os.devnull), generic_os):
        with context():
            AUDITED[:] = [True]
            PathBase._path_file_list(root)
            PathBase._path_file_dict(root)
            events.append(AUDITED[1:])
            AUDITED.clear()
    assert events[0] == events[1]
    names = [event for event, _ in events[0]]
    assert names.count("os.walk") == 1 and names.count("os.scandir") == names.count("os.listdir") == 4


# ---- unreadable directories ------------------------------------------------------------------------------

def locked_roots(tmp_path):
    roots, changed = [], []
    for seed in range(12):
        root = str(tmp_path / f"tree{seed}")
        changed += random_tree(root, seed, locked=True)
        roots.append(root)
    shut = build(str(tmp_path / "shut"), {"inner": {"f": ""}, "g": ""})
    os.chmod(os.path.join(shut, "inner"), 0)
    os.chmod(shut, 0o400)  # listable, but nothing in it can be looked up
    changed += [os.path.join(shut, "inner"), shut]
    return roots + [shut], changed


def test_unreadable_directories_three_ways(tmp_path):
    roots, changed = locked_roots(tmp_path)
    try:
        if os.geteuid() != 0:
            report = compare_locked_trees(roots)
        else:
            setpriv = shutil.which("setpriv")
            if setpriv is None:
                pytest.skip("running as root and no setpriv to drop the capabilities that ignore permission bits")
            code = ("import sys; from support.filetrees import compare_locked_trees; "
                    "print(repr(compare_locked_trees(sys.argv[1:])))")
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, BENCH_DIR]))
            done = subprocess.run([setpriv, "--bounding-set=-dac_override,-dac_read_search", sys.executable,
                                   "-c", code, *roots], capture_output=True, text=True, env=env)
            if done.returncode != 0 and "setpriv" in done.stderr:
                pytest.skip("setpriv cannot drop capabilities here: " + done.stderr.strip())
            assert done.returncode == 0, done.stderr
            report = eval(done.stdout)  # a repr of plain tuples
    finally:
        unlock(changed)
    mismatches = [entry[4] for entry in report if not entry[2]]
    assert not mismatches, mismatches
    kinds = {(entry[0], entry[3]) for entry in report}
    assert ("_path_file_dict", "PermissionError") in kinds  # the permission bits were really met
    shut_report = [entry for entry in report if entry[1].endswith("shut")]
    assert [entry[3] for entry in shut_report] == ["ok", "ok"]


# ---- nothing leaks ----------------------------------------------------------------------------------------

@pytest.fixture
def small_tree(tmp_path):
    return build(str(tmp_path / "proj"), {
        "a": "", "b": "", "to_a": Link("a"), "dangling": Link("missing"),
        "sub": {"c": "", "deeper": {"d": ""}, "up": Link("..")},
        "empty": {},
    })


LEAK_CASES = [
    ("list", lambda root: PathBase._path_file_list(root)),
    ("list of a file", lambda root: PathBase._path_file_list(root + "/a")),
    ("list generic", lambda root: PathBase._path_file_list(pathlib.Path(root))),
    ("dict", lambda root: PathBase._path_file_dict(root)),
    ("dict skips", lambda root: PathBase._path_file_dict(root, ["deeper"], "ab")),
    ("dict generic", lambda root: PathBase._path_file_dict(root, [1, "sub"])),
    ("dict fails", lambda root: quietly(PathBase._path_file_dict, root + "/a", except_result=SENTINEL)()),
    ("dict bad skip", lambda root: PathBase._path_file_dict(root, [[1]])),
]


@pytest.mark.parametrize("name, call", LEAK_CASES, ids=[c[0] for c in LEAK_CASES])
def test_no_leaks(small_tree, name, call):
    assert_no_leak(lambda: call(small_tree), calls=500, warmup=100)


GENERIC_LEAK_CASES = LEAK_CASES[:2] + LEAK_CASES[3:5] + LEAK_CASES[6:7]


@pytest.mark.parametrize("name, call", GENERIC_LEAK_CASES, ids=[c[0] for c in GENERIC_LEAK_CASES])
def test_no_leaks_on_the_generic_path(small_tree, name, call):
    with generic_os():
        assert_no_leak(lambda: call(small_tree), calls=300, warmup=50)
