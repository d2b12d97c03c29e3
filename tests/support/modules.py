"""Where the compiled modules live, for tests that look at the files."""
import glob
import importlib
import os

import tavrin_bases

PACKAGE_DIR = os.path.dirname(tavrin_bases.__file__)

# Every extension module of the package that is built so far, by dotted name.
ALL_MODULES = [
    "tavrin_bases.bases.guardvane",
    "tavrin_bases.bases.castvane",
    "tavrin_bases.bases.filvane",
    "tavrin_bases.bases.chronvane",
    "tavrin_bases.bases.mapvane",
    "tavrin_bases.bases.seqvane",
    "tavrin_bases.bases.keyvane",
    "tavrin_bases.hubvane",
]


def built_modules():
    """The dotted names of ALL_MODULES that have a shared object installed."""
    found = []
    for dotted in ALL_MODULES:
        relative = dotted.split(".", 1)[1].replace(".", os.sep)
        if glob.glob(os.path.join(PACKAGE_DIR, relative + ".*.so")):
            found.append(dotted)
    return found


def shared_object(dotted):
    relative = dotted.split(".", 1)[1].replace(".", os.sep)
    (path,) = glob.glob(os.path.join(PACKAGE_DIR, relative + ".*.so"))
    return path


def load(dotted):
    return importlib.import_module(dotted)
