"""Directory trees for the path tests: built from nested dicts or generated
from a seed, and the listings of filvane run three ways over them (the native
walk, the generic path through a wrapped `os`, the pure-Python twin)."""
import contextlib
import os
import random

from baseline.fil import PathBase as Twin
from tavrin_bases.bases import filvane
from tavrin_bases.bases.filvane import PathBase


class Link(str):
    """A symbolic link to this target (relative to the link's directory)."""


FIFO = object()  # a named pipe: neither a file nor a directory


def build(root, entries):
    """Makes `root` with `entries`: a dict that maps names to a str
    (a file with that content), a dict (a directory), a Link or FIFO."""
    os.makedirs(root, exist_ok=True)
    for name, value in entries.items():
        path = os.path.join(root, name)
        if isinstance(value, Link):
            os.symlink(str(value), path)
        elif isinstance(value, dict):
            build(path, value)
        elif value is FIFO:
            os.mkfifo(path)
        else:
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(value)
    return root


NAME_PARTS = ["a", "b", "data", "x y", "é", "中文", "\udcff", "\udcc3\udca9", ".hidden", "z" * 120]


def random_tree(root, seed, locked=False):
    """A tree of 5 to 40 entries chosen by `seed`: files, empty and nested
    directories, links to files, to directories (siblings, ancestors, the
    directory itself), dangling links, link loops, fifos and names that are
    not valid UTF-8.  With `locked`, some directories lose their permission
    bits (mode 0, read-only or search-only): only meaningful for a process
    that permission bits stop.  Returns the directories whose mode changed,
    so that the caller can restore them."""
    rng = random.Random(seed)
    os.makedirs(root)
    dirs, files, changed = [root], [], []
    used = set()

    def fresh_name():
        while True:
            name = rng.choice(NAME_PARTS) + str(rng.randint(0, 99)) * rng.randint(0, 1)
            if os.fsencode(name) not in used:  # "é" and its escaped bytes are one name
                used.add(os.fsencode(name))
                return name

    for _ in range(rng.randint(5, 40)):
        parent = rng.choice(dirs)
        path = os.path.join(parent, fresh_name())
        kind = rng.choices(["file", "dir", "link_file", "link_dir", "dangling", "loop", "fifo"],
                           weights=[30, 20, 8, 12, 5, 3, 2])[0]
        if kind == "file":
            with open(path, "w") as handle:
                handle.write("x")
            files.append(path)
        elif kind == "dir":
            os.mkdir(path)
            dirs.append(path)
        elif kind == "link_file" and files:
            os.symlink(os.path.relpath(rng.choice(files), parent), path)
        elif kind == "link_dir":
            os.symlink(os.path.relpath(rng.choice(dirs), parent), path)
        elif kind == "dangling":
            os.symlink("missing-" + str(rng.randint(0, 9)), path)
        elif kind == "loop":
            twin = path + "-twin"  # "-" never comes out of fresh_name
            os.symlink(os.path.basename(twin), path)
            os.symlink(os.path.basename(path), twin)
        elif kind == "fifo":
            os.mkfifo(path)
    if locked:
        for path in dirs[1:]:
            mode = rng.choice([None, None, 0, 0o400, 0o100])
            if mode is not None:
                os.chmod(path, mode)
                changed.append(path)
    return changed


def unlock(paths):
    for path in paths:
        os.chmod(path, 0o755)


class WrappedOs:
    """Forwards every attribute to the real os module; being another object,
    it sends filvane down its generic path."""

    def __getattr__(self, name):
        return getattr(os, name)


@contextlib.contextmanager
def generic_os():
    saved = filvane.os
    filvane.os = WrappedOs()
    try:
        yield
    finally:
        filvane.os = saved


def unguarded(cls, name):
    """The method's body without the guard, called with cls: errors come out
    as they were raised."""
    inner = cls.__dict__[name].__func__.__wrapped__
    return lambda *args: inner(cls, *args)


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as err:  # compared in full: class, errno, text and file name
        return ("error", type(err), getattr(err, "errno", None), getattr(err, "strerror", None),
                getattr(err, "filename", None), str(err))


def three_ways(name, *args):
    """(native, generic, twin) outcomes of the listing `name` on args."""
    native = outcome(unguarded(PathBase, name), *args)
    with generic_os():
        generic = outcome(unguarded(PathBase, name), *args)
    twin = outcome(unguarded(Twin, name), *args)
    return native, generic, twin


def deep_tree(root, levels=20):
    """Directories nested until their paths pass PATH_MAX (4096 bytes), with
    files of three name lengths at every level, so that some entries near
    the limit can be tested and others cannot.  Built through directory
    descriptors, since the long paths cannot be used."""
    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY)
    try:
        for level in range(levels):
            for length in (1, 60, 200):
                os.close(os.open(f"{level:02d}" + "f" * length, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
            name = f"{level:02d}" + "d" * 220
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)
    return root


def link_chain(base, length=45):
    """base/t0 .. t<length-1>, each holding a file f and a link `next` to the
    following one, and base/root holding a link `start` to t0: walking
    through the links, paths pass the kernel's 40 links per lookup."""
    for i in range(length):
        os.mkdir(os.path.join(base, f"t{i}"))
        with open(os.path.join(base, f"t{i}", "f"), "w"):
            pass
    for i in range(length - 1):
        os.symlink(f"../t{i + 1}", os.path.join(base, f"t{i}", "next"))
    os.mkdir(os.path.join(base, "root"))
    os.symlink("../t0", os.path.join(base, "root", "start"))
    return os.path.join(base, "root")


def compare_locked_trees(roots):
    """For each root: whether the three ways agree on both listings, and
    what the native dict listing gave (for the caller to see that the
    permission errors were really met).  Runs in a process that permission
    bits stop."""
    report = []
    for root in roots:
        for name in ("_path_file_list", "_path_file_dict"):
            native, generic, twin = three_ways(name, root)
            kind = "ok" if native[0] == "ok" else native[1].__name__
            report.append((name, root, native == generic == twin, kind,
                           None if native == generic == twin else repr((native, generic, twin))))
    return report
