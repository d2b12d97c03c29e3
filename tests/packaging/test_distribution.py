"""The installed distribution: what pip and a package index read of it."""
import re
import subprocess
import sys
from importlib import metadata

import pytest

import tavrin_bases

DIST = metadata.distribution("tavrin_bases")


def test_pip_check_finds_every_requirement_installed():
    done = subprocess.run([sys.executable, "-m", "pip", "check", "--disable-pip-version-check"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_version_is_one_plain_string_read_without_package_metadata():
    assert type(tavrin_bases.__version__) is str
    assert re.fullmatch(r"\d+(\.\d+)*((a|b|rc)\d+)?(\.post\d+)?(\.dev\d+)?", tavrin_bases.__version__)
    assert DIST.version == tavrin_bases.__version__
    # Reading it costs no metadata lookup: the command's start-up depends on that.
    done = subprocess.run([sys.executable, "-I", "-c",
                           "import sys, tavrin_bases; tavrin_bases.__version__;"
                           "print(sorted(m for m in sys.modules if m.startswith('importlib.metadata')))"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


@pytest.mark.parametrize("field, expected", [
    ("Name", "tavrin_bases"),
    ("License-Expression", "MIT"),
    ("License-File", "LICENSE"),
])
def test_metadata_field(field, expected):
    assert DIST.metadata[field] == expected


def test_requires_exactly_the_python_it_was_built_for():
    from packaging.specifiers import SpecifierSet  # pytest depends on packaging
    spec = SpecifierSet(DIST.metadata["Requires-Python"])
    assert "3.13.0" in spec and "3.13.9" in spec
    assert "3.12.9" not in spec and "3.14.0" not in spec


@pytest.mark.parametrize("classifier", [
    "Programming Language :: Python :: 3.13",
    "Programming Language :: Python :: 3 :: Only",
    "Programming Language :: C++",
    "Operating System :: POSIX :: Linux",
    "Typing :: Typed",
])
def test_classifier(classifier):
    assert classifier in DIST.metadata.get_all("Classifier")


def test_only_python_313_is_named():
    versions = [c for c in DIST.metadata.get_all("Classifier")
                if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    assert versions == ["Programming Language :: Python :: 3.13"]


def test_the_license_travels_with_the_wheel():
    text = DIST.read_text("licenses/LICENSE")
    assert text is not None and text.startswith("MIT License")
    assert "Copyright (c) 2026 the tavrin_bases authors" in text
