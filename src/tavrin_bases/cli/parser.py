"""The command line of `tavrin`: its subcommands, their arguments and help."""

from __future__ import annotations

import argparse
import os
import re  # loaded by argparse anyway
import sys

from .. import __version__
from . import PROG
from .common import KEY_VARIABLE

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any, NoReturn

DEFAULT_TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"


class Parser(argparse.ArgumentParser):
    """argparse, with its complaints on one line like every other error, and
    without the imports its help formatter makes on every start."""

    def __init__(self, **kwargs: Any) -> None:
        super().__init__(formatter_class=Formatter, **kwargs)

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: error: {' '.join(message.split())} (see '{self.prog} --help')\n")


class Formatter(argparse.HelpFormatter):
    """argparse's formatter, given the width it would find itself.

    argparse makes a formatter for every argument it adds (to check the
    metavar), and the formatter imports shutil (and with it bz2 and lzma)
    just to ask for the terminal's width: a fifth of the command's start-up.
    The width here is found the way shutil.get_terminal_size finds it.
    """

    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                 width: int | None = None) -> None:
        if width is None:
            width = terminal_columns() - 2  # the margin argparse leaves
        super().__init__(prog, indent_increment, max_help_position, width)


def terminal_columns() -> int:
    """shutil.get_terminal_size().columns: $COLUMNS, else the width of the
    terminal on standard output, else 80."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns  # type: ignore[union-attr]
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


# ---- the command line -------------------------------------------------------------

TREE_TEXT = (
    "Prints the files of DIRECTORY as JSON, in one of two ways that follow different rules. "
    "By default, a mapping from each directory (relative to DIRECTORY's parent, depth first) to "
    "the names of its files: links to directories are followed (unless they lead back to a "
    "directory the walk is in), only regular files and links to them are listed (broken links, "
    "pipes and sockets are not), and a directory that cannot be read anywhere in the tree fails "
    "the whole command. With --files, the flat list of file paths, bottom-up: links to "
    "directories are not followed (nor listed), every entry that is not a directory is listed "
    "(broken links, pipes and sockets too), and directories below DIRECTORY that cannot be read "
    "are left out silently. In both ways, DIRECTORY itself must be readable."
)
EDIT_TEXT = (
    " The file is replaced in one step and never left half-written: the new content goes to a "
    "temporary file in the same directory, which gets the file's owner, group, extended "
    "attributes (its ACL too) and permission bits and is renamed over it. The edit is refused, "
    "and the file left untouched, when it is read-only or you may not write it, when it has "
    "other hard links, when its owner, group or an extended attribute cannot be kept, or when "
    "its directory is not writable. A link is followed and kept. Comments and layout are not "
    "kept; NaN and infinite numbers are refused in JSON files."
)
CIPHER_TEXT = (
    " The cipher is AES in ECB mode with the key's bytes as they are: it hides a text from a "
    "casual reader but does not protect it against analysis."
)


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="General-purpose helpers from the shell: times, JsonPath edits of YAML and "
        "JSON files, directory listings, snowflake identifiers, digests and a cipher.",
        epilog=f"Run '{PROG} COMMAND --help' for the options of a command. Exit status: 0 on "
        "success, 1 when the command fails, 2 for a wrong command line.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)
    for name, module, summary, text, arguments in COMMANDS:
        sub = commands.add_parser(name, help=summary, description=text)
        sub.set_defaults(module=module)  # the module under tavrin_bases.cli that runs it
        arguments(sub)
    return parser


def time_arguments(sub: Parser) -> None:
    sub.add_argument("value", metavar="VALUE", help="a keyword, a date or date-time string, or a number")
    shown = sub.add_mutually_exclusive_group()
    shown.add_argument(
        "--fmt",
        default=DEFAULT_TIME_FORMAT,
        help="strftime format of the output (default: %(default)s)",
    )
    shown.add_argument("--timestamp", action="store_true", help="print seconds since the epoch")
    shown.add_argument("--date", action="store_true", help="print the calendar date (YYYY-MM-DD)")
    sub.add_argument(
        "--tz",
        metavar="ZONE",
        help="show the time in ZONE (UTC, Asia/Shanghai, ...): a keyword, a timestamp or a time "
        "with an offset is converted to ZONE; a date or a time without an offset is taken as wall "
        "time in ZONE",
    )


def document_arguments(sub: Parser) -> None:
    sub.add_argument("file", metavar="FILE", help="a .json, .yaml or .yml file")
    sub.add_argument("path", metavar="PATH", help="a JsonPath expression such as $.a.b[0]")
    sub.add_argument("--format", choices=("json", "yaml"), help="the file's format, whatever its name")


def get_arguments(sub: Parser) -> None:
    document_arguments(sub)
    sub.add_argument("--all", action="store_true", help="print every value PATH selects, one after another")
    sub.add_argument("-r", "--raw", action="store_true", help="print strings without JSON quotes")


def set_arguments(sub: Parser) -> None:
    document_arguments(sub)
    sub.add_argument(
        "value", metavar="VALUE", help="the new value as JSON (1, true, [1, 2], ...); other text is a string"
    )


def del_arguments(sub: Parser) -> None:
    document_arguments(sub)
    sub.add_argument(
        "--index",
        type=non_negative,
        default=0,
        metavar="INDEX",
        help="delete only the INDEX-th match, counted from 1 (default: all)",
    )


def tree_arguments(sub: Parser) -> None:
    sub.add_argument("directory", metavar="DIRECTORY")
    sub.add_argument(
        "--files", action="store_true", help="print the flat list of file paths instead (its own rules: see above)"
    )
    sub.add_argument(
        "--skip-dir",
        action="append",
        default=[],
        metavar="NAME",
        help="leave out directories named NAME (repeatable)",
    )
    sub.add_argument(
        "--skip-file",
        action="append",
        default=[],
        metavar="NAME",
        help="leave out files named NAME (repeatable)",
    )


def id_arguments(sub: Parser) -> None:
    sub.add_argument("-n", type=positive, default=1, dest="count", metavar="COUNT", help="how many (default: 1)")
    sub.add_argument("--machine", type=five_bits, default=0, help="machine number, 0 to 31 (default: 0)")
    sub.add_argument("--datacenter", type=five_bits, default=0, help="datacenter number, 0 to 31 (default: 0)")


def text_arguments(sub: Parser) -> None:
    sub.add_argument("text", nargs="?", metavar="TEXT", help="the text; standard input when absent or '-'")


def cipher_arguments(sub: Parser) -> None:
    text_arguments(sub)
    sub.add_argument(
        "--key",
        help=f"16, 24 or 32 bytes of UTF-8 text; default: the environment variable {KEY_VARIABLE} "
        "(the safer way: a command line is visible to other users)",
    )


# name, module, summary, description, arguments
COMMANDS: tuple[tuple[str, str, str, str, Callable[[Parser], None]], ...] = (
    (
        "time",
        "time",
        "show a time formatted, as a timestamp or as a date",
        "Reads VALUE (now, today, tomorrow, yesterday; a date such as 2025-06-25 or a date-time "
        "such as '2025-06-25 10:30:00+08:00'; or a POSIX timestamp in seconds) and prints it "
        "formatted (--fmt), as a timestamp (--timestamp) or as a date (--date).",
        time_arguments,
    ),
    (
        "get",
        "get",
        "print the value at a JsonPath",
        "Prints the first value PATH selects in FILE, as JSON (NaN and infinite numbers, which "
        "JSON lacks, are refused).",
        get_arguments,
    ),
    (
        "set",
        "set",
        "set the value at a JsonPath, in place",
        "Sets the value at PATH in FILE, creating missing keys on the way." + EDIT_TEXT,
        set_arguments,
    ),
    (
        "del",
        "delete",
        "delete the values at a JsonPath, in place",
        "Deletes what PATH selects in FILE: every match, or the INDEX-th one." + EDIT_TEXT,
        del_arguments,
    ),
    ("tree", "tree", "list a directory tree as JSON", TREE_TEXT, tree_arguments),
    (
        "id",
        "ident",
        "print snowflake identifiers",
        "Prints snowflake identifiers, one a line: the clock in milliseconds, the datacenter and "
        "machine numbers and a sequence number.",
        id_arguments,
    ),
    (
        "digest",
        "digest",
        "print the SHA-512 digest of a text",
        "Prints the SHA-512 digest of the UTF-8 text, in upper-case hexadecimal.",
        text_arguments,
    ),
    (
        "encrypt",
        "encrypt",
        "encrypt a text to Base64",
        "Encrypts TEXT with AES under the key and prints it in Base64." + CIPHER_TEXT,
        cipher_arguments,
    ),
    (
        "decrypt",
        "decrypt",
        "decrypt a Base64 text",
        "Decrypts a Base64 TEXT made by 'tavrin encrypt' and prints exactly the bytes that were "
        "encrypted (no newline is added)." + CIPHER_TEXT,
        cipher_arguments,
    ),
)


def non_negative(text: str) -> int:
    value = int_argument(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected 0 or more, got {text}")
    return value


def positive(text: str) -> int:
    value = int_argument(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a count of at least 1, got {text}")
    return value


def five_bits(text: str) -> int:
    value = int_argument(text)
    if not 0 <= value <= 31:
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 31, got {text}")
    return value


def int_argument(text: str) -> int:
    if not re.fullmatch(r"[+-]?[0-9]+", text):
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}")
    return int(text)
