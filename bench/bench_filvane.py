"""The directory listings against their pure-Python twins and a bare os.walk
loop, on a generated tree of about 20,000 files."""
import atexit
import os
import shutil
import tempfile

from baseline.fil import PathBase as Twin
from harness import NOT_SLOWER, Case, faster
from tavrin_bases.bases.filvane import PathBase

TOP_DIRS = 20
SUB_DIRS = 20
FILES_PER_LEAF = 50
FILES_PER_INNER = 10


def build_tree():
    """root/dNN/sNN/file_NNN.txt: 20 x 20 leaves of 50 files, plus 10 files in
    the root and in every inner directory (20,210 files, 421 directories)."""
    root = os.path.join(tempfile.mkdtemp(prefix="filvane-bench-"), "tree")
    os.mkdir(root)
    atexit.register(shutil.rmtree, os.path.dirname(root), True)

    def touch(folder, count):
        for k in range(count):
            with open(os.path.join(folder, f"file_{k:03d}.txt"), "w") as handle:
                handle.write("x")

    touch(root, FILES_PER_INNER)
    for i in range(TOP_DIRS):
        top = os.path.join(root, f"d{i:02d}")
        os.mkdir(top)
        touch(top, FILES_PER_INNER)
        for j in range(SUB_DIRS):
            leaf = os.path.join(top, f"s{j:02d}")
            os.mkdir(leaf)
            touch(leaf, FILES_PER_LEAF)
    return root


def bare_walk(root):
    for _root, _dirs, _files in os.walk(root, topdown=False):
        pass


def cases():
    root = build_tree()
    env = {"ours": PathBase, "twin": Twin, "root": root, "bare_walk": bare_walk}
    return [
        Case("filvane", "_path_file_dict(tree of 20k files)", "ours._path_file_dict(root)",
             "twin._path_file_dict(root)", env, faster(3.0)),
        Case("filvane", "_path_file_list(tree of 20k files)", "ours._path_file_list(root)",
             "twin._path_file_list(root)", env, faster(2.0)),
        Case("filvane", "_path_file_list vs a bare os.walk loop", "ours._path_file_list(root)",
             "bare_walk(root)", env, NOT_SLOWER),
    ]
