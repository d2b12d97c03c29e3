"""The YAML and JSON files that get, set and del work on: finding out what a
file is, reading it, and writing an edited document back through replace."""

from __future__ import annotations

import json
import os
import stat

import yaml  # type: ignore[import-untyped, unused-ignore]  # PyYAML ships no annotations

from ..bases.filvane import PathBase
from ..bases.mapvane import DictBase
from . import jsontext
from .common import RAISE, CliError, cause, describe, helper_failure
from .replace import replace_file

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Any

FORMATS = {".json": "json", ".yaml": "yaml", ".yml": "yaml"}
KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISFIFO, "a pipe"),
    (stat.S_ISSOCK, "a socket"),
)


class Document:
    """A file's path as the user gave it, its format, what it holds, and its
    status when it was read (an edit checks that nobody changed it since)."""

    def __init__(self, path: str, kind: str, data: Any, status: os.stat_result) -> None:
        self.path = path
        self.kind = kind
        self.data = data
        self.status = status


def examine(path: str, pipes: bool) -> os.stat_result:
    """The status of the file at path, or an error that says what it is instead.

    A pipe is read only when pipes is true (get reads `<(command)`); an edit
    needs a regular file it can replace.
    """
    try:
        status = os.stat(path)
    except FileNotFoundError:
        if os.path.islink(path):
            raise CliError(f"{path} is a broken link (to {os.readlink(path)})") from None
        raise CliError(f"{path}: no such file") from None
    except OSError as err:
        raise CliError(f"cannot read {path}: {describe(err)}") from None
    if stat.S_ISREG(status.st_mode) or (pipes and stat.S_ISFIFO(status.st_mode)):
        return status
    kind = next((name for test, name in KINDS if test(status.st_mode)), "not a file")
    raise CliError(f"{path} is {kind}, not a regular file")


def file_format(path: str, forced: str | None) -> str:
    if forced is not None:
        return forced
    extension = os.path.splitext(path)[1].lower()
    if extension not in FORMATS:
        raise CliError(f"cannot tell the format of {path}: name it .json, .yaml or .yml, or pass --format")
    return FORMATS[extension]


def load(args: argparse.Namespace, edit: bool = False) -> Document:
    path: str = args.file
    status = examine(path, pipes=not edit)
    kind = file_format(path, args.format)
    regular = stat.S_ISREG(status.st_mode)
    text = read_text(path) if regular or kind == "json" else None
    if kind == "yaml":
        # The file may come from anywhere: only the plain YAML types are built.
        # The helper reads the file itself (a pipe only here, as it can be
        # read once), so that its errors point into the file by name.
        try:
            data = DictBase._dict_read_yaml(path, loader=yaml.SafeLoader, except_result=RAISE)
        except Exception as err:
            if isinstance(cause(err), OSError):
                raise helper_failure(f"cannot read {path}", err) from None
            raise helper_failure(f"cannot read {path} as YAML", err) from None
    else:
        assert text is not None
        try:
            data = json.loads(text)
        except json.JSONDecodeError as err:
            raise CliError(f"{path} is not valid JSON: {err}") from None
    return Document(path, kind, data, status)


def read_text(path: str) -> str:
    """The file's text; both formats are read as UTF-8, and a file that is not
    says so plainly."""
    try:
        raw = PathBase._path_read(path, "rb", except_result=RAISE)
    except Exception as err:
        raise helper_failure(f"cannot read {path}", err) from None
    try:
        return str(raw.decode("utf-8"))
    except UnicodeDecodeError as err:
        raise CliError(f"{path} is not UTF-8 text ({err.reason} at byte {err.start})") from None


def matches(document: Document, path: str) -> list[Any]:
    try:
        return DictBase._dict_find_all(document.data, path, except_result=RAISE)
    except Exception as err:
        raise helper_failure(f"cannot use the JsonPath {path}", err) from None


def save(document: Document, data: Any) -> None:
    """Replaces the document's file with data, in its format."""
    path = document.path
    if document.kind == "yaml":

        def write(fd: int) -> None:
            try:
                DictBase._dict_write_yaml(data, fd, except_result=RAISE)
            except Exception as err:
                if isinstance(cause(err), OSError):
                    raise helper_failure(f"cannot write {path}", err) from None
                raise helper_failure(f"cannot write {path} as YAML", err) from None

    else:
        try:
            text = jsontext.dumps(data) + "\n"
        except jsontext.NotJson as err:
            raise CliError(f"cannot write {path}: {err.number} at {err.location} is not a JSON number") from None
        try:
            content = text.encode("utf-8")
        except UnicodeEncodeError as err:  # a lone surrogate, from a \ud800 escape
            raise CliError(f"cannot write {path}: the new content is not valid UTF-8 ({err.reason})") from None

        def write(fd: int) -> None:
            try:
                PathBase._path_write(fd, content, "wb", except_result=RAISE)
            except Exception as err:
                raise helper_failure(f"cannot write {path}", err) from None

    replace_file(path, document.status, write)
