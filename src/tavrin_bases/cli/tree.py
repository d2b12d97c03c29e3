"""tavrin tree: list a directory tree as JSON, in either of the helpers' two ways."""

from __future__ import annotations

import os
import stat

from ..bases.filvane import PathBase
from . import jsontext
from .common import RAISE, CliError, cause, describe, emit, helper_failure

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse


def run(args: argparse.Namespace) -> None:
    root: str = args.directory
    if args.files and (args.skip_dir or args.skip_file):
        raise CliError("--skip-dir and --skip-file apply to the tree, not to --files")
    check_root(root)
    listing: list[str] | dict[str, list[str]]
    if args.files:
        # The flat list skips directories it cannot read; the root itself was
        # read above, so an empty list means an empty tree.
        listing = PathBase._path_file_list(root, except_result=RAISE)
    else:
        try:
            listing = PathBase._path_file_dict(root, args.skip_dir, args.skip_file, except_result=RAISE)
        except Exception as err:
            original = cause(err)
            if isinstance(original, OSError) and isinstance(original.filename, str):
                place = below(root, original.filename)
                raise CliError(f"cannot read the directory {place}: {describe(original)}") from None
            raise helper_failure(f"cannot list {root}", err) from None
    emit(jsontext.dumps(listing))


def check_root(root: str) -> None:
    """The root must be a directory the caller can read."""
    try:
        status = os.stat(root)
    except FileNotFoundError:
        raise CliError(f"{root}: no such directory") from None
    except OSError as err:
        raise CliError(f"cannot read the directory {root}: {describe(err)}") from None
    if not stat.S_ISDIR(status.st_mode):
        raise CliError(f"{root}: not a directory")
    try:
        with os.scandir(root):
            pass
    except OSError as err:
        raise CliError(f"cannot read the directory {root}: {describe(err)}") from None


def below(root: str, path: str) -> str:
    """A path the helper made absolute, written from root as the user gave it."""
    start = os.path.abspath(root)
    if path == start:
        return root
    if path.startswith(start.rstrip(os.sep) + os.sep):
        return os.path.join(root, path[len(start.rstrip(os.sep)) + 1:])
    return path

