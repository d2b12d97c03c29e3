"""The `tavrin` command: the helpers of tavrin_bases from a shell.

Every subcommand calls the helpers through TavrinBasesMain with
except_result="tavrin_except_result", so a failure arrives as an error that
carries the helper's own message.  Errors are printed as one line,
"tavrin: error: ...", with exit status 1 (2 for a wrong command line); no
traceback reaches the terminal.

`set` and `del` never leave a file half-written: the new content goes to a
temporary file in the same directory, which is flushed, synced to disk and
given the original's permission bits before it is renamed over the original
in one step.  On any failure the original stays as it was and the temporary
file is removed.
"""

from __future__ import annotations

import argparse
import base64
import binascii
import contextlib
import copy
import json
import os
import re
import stat
import sys
import tempfile
from collections.abc import Callable, Sequence
from datetime import datetime, tzinfo
from typing import Any, Final, NoReturn

import yaml  # type: ignore[import-untyped, unused-ignore]  # PyYAML ships no annotations

from .hubvane import TavrinBasesMain as Main

PROG = "tavrin"
RAISE: Final = "tavrin_except_result"  # makes a guarded helper raise instead of falling back
KEY_VARIABLE = "TAVRIN_KEY"
TIME_KEYWORDS = ("now", "today", "tomorrow", "yesterday")
DEFAULT_TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"
INTEGER = re.compile(r"[+-]?[0-9]+")
DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|[+-]?[0-9]+[eE][+-]?[0-9]+")
FORMATS = {".json": "json", ".yaml": "yaml", ".yml": "yaml"}
AES_KEY_SIZES = (16, 24, 32)


class CliError(Exception):
    """A failure worth one line on standard error."""


class Parser(argparse.ArgumentParser):
    """argparse, with its complaints on one line like every other error."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{PROG}: error: {message} (see '{self.prog} --help')\n")


# ---- output -----------------------------------------------------------------


def emit(text: str) -> None:
    """Writes text to standard output, always ending in a newline."""
    sys.stdout.write(text if text.endswith("\n") else text + "\n")


def as_json(value: Any) -> str:
    # Values read from YAML may be dates and times, which JSON lacks: they are
    # written as their text.
    return json.dumps(value, ensure_ascii=False, indent=2, default=str)


# ---- time -------------------------------------------------------------------


def time_input(text: str) -> str | int | float:
    """A keyword or a date string stays text; a number is a timestamp in seconds."""
    if INTEGER.fullmatch(text):
        return int(text)
    if DECIMAL.fullmatch(text):
        return float(text)
    return text


def resolve_zone(name: str) -> tzinfo:
    zone = Main._time_timezone(name, except_result=RAISE)
    if zone is None:  # pragma: no cover - a name always resolves to a zone or fails
        raise CliError(f"unknown time zone {name!r}")
    return zone


def read_time(text: str, zone: tzinfo | None) -> datetime:
    """The instant the text names; with a zone, shown in that zone.

    A time written with an offset is converted to the zone; a date or a time
    written without one is read as wall time in the zone; a keyword or a
    timestamp is that instant, shown in the zone.
    """
    value = time_input(text)
    if zone is not None and not isinstance(value, str):
        moment = Main._time_datetime(value, zone, except_result=RAISE)
    else:
        moment = Main._time_datetime(value, except_result=RAISE)
    if moment is None:
        raise CliError(f"cannot read {text!r} as a time")
    if zone is None:
        return moment
    if moment.tzinfo is not None:
        return moment.astimezone(zone)
    if value in TIME_KEYWORDS:
        return moment.astimezone(zone)  # local wall time: convert the instant
    placed = Main._time_localize(moment, zone)
    if placed is None:
        raise CliError(f"cannot place {text!r} in the time zone {zone}")
    return placed


def run_time(args: argparse.Namespace) -> None:
    zone = resolve_zone(args.tz) if args.tz is not None else None
    moment = read_time(args.value, zone)
    if args.timestamp:
        seconds = Main._time_timestamp(moment, except_result=RAISE)
        emit(str(int(seconds)) if seconds.is_integer() else repr(seconds))
    elif args.date:
        emit(Main._time_date(moment, except_result=RAISE).isoformat())
    else:
        emit(Main._time_str(moment, args.fmt, except_result=RAISE))


# ---- JsonPath on YAML and JSON files ------------------------------------------


def file_format(args: argparse.Namespace) -> str:
    if args.format is not None:
        return str(args.format)
    extension = os.path.splitext(args.file)[1].lower()
    if extension not in FORMATS:
        raise CliError(
            f"cannot tell the format of {args.file}: name it .json, .yaml or .yml, or pass --format"
        )
    return FORMATS[extension]


def load_document(path: str, kind: str) -> Any:
    if not Main._path_file(path):
        raise CliError(f"{path}: no such file")
    # Both formats are read as UTF-8; a file that is not says so plainly.
    try:
        text = Main._path_read(path, "rb", except_result=RAISE).decode("utf-8")
    except UnicodeDecodeError as err:
        raise CliError(f"{path} is not UTF-8 text ({err.reason} at byte {err.start})") from None
    if kind == "yaml":
        # Files from anywhere: only the plain YAML types are built.
        return Main._dict_read_yaml(path, loader=yaml.SafeLoader, except_result=RAISE)
    try:
        return json.loads(text)
    except json.JSONDecodeError as err:
        raise CliError(f"{path} is not valid JSON: {err}") from None


def matches(document: Any, path: str) -> list[Any]:
    return Main._dict_find_all(document, path, except_result=RAISE)


def replace_file(target: str, write: Callable[[int], None]) -> None:
    """Replaces the file at target with what write puts into a descriptor.

    write gets a descriptor of its own to a fresh temporary file beside the
    target (and closes it).  The temporary file is then synced, given the
    target's permission bits (and owner, where allowed), and renamed over the
    target; the directory is synced so the rename itself survives a crash.
    Until the rename the target is untouched; on failure the temporary file
    is removed.
    """
    target = os.path.realpath(target)  # edit the file a link points to, keep the link
    directory, name = os.path.split(target)
    original = os.stat(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory)
    try:
        try:
            write(os.dup(fd))
            os.fchmod(fd, stat.S_IMODE(original.st_mode))
            if (original.st_uid, original.st_gid) != (os.getuid(), os.getgid()):
                with contextlib.suppress(PermissionError):
                    os.fchown(fd, original.st_uid, original.st_gid)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    directory_fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(directory_fd)
    finally:
        os.close(directory_fd)


def save_document(path: str, kind: str, document: Any) -> None:
    if kind == "yaml":

        def write(fd: int) -> None:
            Main._dict_write_yaml(document, fd, except_result=RAISE)

    else:
        text = json.dumps(document, ensure_ascii=False, indent=2) + "\n"
        try:
            content = text.encode("utf-8")
        except UnicodeEncodeError as err:  # a lone surrogate, from a \ud800 escape
            raise CliError(f"the new content of {path} cannot be written as UTF-8 ({err.reason})") from None

        def write(fd: int) -> None:
            Main._path_write(fd, content, "wb", except_result=RAISE)

    replace_file(path, write)


def run_get(args: argparse.Namespace) -> None:
    found = matches(load_document(args.file, file_format(args)), args.path)
    if not found:
        raise CliError(f"nothing in {args.file} matches {args.path}")
    values = found if args.all else found[:1]
    for value in values:
        emit(value if args.raw and isinstance(value, str) else as_json(value))


def run_set(args: argparse.Namespace) -> None:
    kind = file_format(args)
    document = load_document(args.file, kind)
    if document is None and kind == "yaml":
        document = {}  # an empty YAML file holds no document yet
    try:
        value = json.loads(args.value)
    except json.JSONDecodeError:
        value = args.value
    before = copy.deepcopy(document)
    document = Main._dict_update(document, args.path, value, except_result=RAISE)
    if document == before and not matches(document, args.path):
        # A path that names no place the value can go (a key of a list, say)
        # changes nothing: say so rather than rewrite the file unchanged.
        raise CliError(f"{args.path} names no place in {args.file} where a value can be set")
    save_document(args.file, kind, document)


def run_del(args: argparse.Namespace) -> None:
    kind = file_format(args)
    document = load_document(args.file, kind)
    found = matches(document, args.path)
    if not found:
        raise CliError(f"nothing in {args.file} matches {args.path}")
    if args.index > len(found):
        raise CliError(f"{args.path} matches {len(found)} value(s) in {args.file}, not {args.index}")
    document = Main._dict_delete(document, args.path, args.index, except_result=RAISE)
    save_document(args.file, kind, document)


# ---- directory listings --------------------------------------------------------


def run_tree(args: argparse.Namespace) -> None:
    if not Main._path_dir(args.directory):
        raise CliError(f"{args.directory}: not a directory")
    if args.files:
        if args.skip_dir or args.skip_file:
            raise CliError("--skip-dir and --skip-file apply to the tree, not to --files")
        emit(as_json(Main._path_file_list(args.directory, except_result=RAISE)))
    else:
        listing = Main._path_file_dict(args.directory, args.skip_dir, args.skip_file, except_result=RAISE)
        emit(as_json(listing))


# ---- identifiers -----------------------------------------------------------------


def run_id(args: argparse.Namespace) -> None:
    Main.id_config(args.machine, args.datacenter)
    emit("\n".join(str(Main.id_()) for _ in range(args.count)))


# ---- digests and the cipher --------------------------------------------------------


def text_argument(args: argparse.Namespace) -> str:
    """The TEXT argument, or all of standard input when it is absent or '-'."""
    if args.text is not None and args.text != "-":
        return str(args.text)
    data = sys.stdin.buffer.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise CliError("standard input is not UTF-8 text") from None


def cipher_key(args: argparse.Namespace) -> str:
    key = args.key if args.key is not None else os.environ.get(KEY_VARIABLE)
    if not key:
        raise CliError(f"no key: pass --key or set {KEY_VARIABLE}")
    size = len(key.encode("utf-8"))
    if size not in AES_KEY_SIZES:
        raise CliError(f"the key must be 16, 24 or 32 bytes long in UTF-8, not {size}")
    return str(key)


def run_digest(args: argparse.Namespace) -> None:
    emit(Main.auth_union(text_argument(args)))


def run_encrypt(args: argparse.Namespace) -> None:
    key = cipher_key(args)
    emit(base64.b64encode(Main.auth_encode(text_argument(args), key)).decode("ascii"))


def run_decrypt(args: argparse.Namespace) -> None:
    key = cipher_key(args)
    text = "".join(text_argument(args).split())
    try:
        sealed = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise CliError("the text is not Base64") from None
    try:
        plain = Main.auth_decode(sealed, key)
    except UnicodeDecodeError:
        raise CliError("the decrypted bytes are not UTF-8 text: a wrong key?") from None
    except ValueError as err:
        raise CliError(f"cannot decrypt: a wrong key or a damaged text ({err})") from None
    emit(plain)


# ---- the command line -------------------------------------------------------------


def build_parser() -> Parser:
    parser = Parser(
        prog=PROG,
        description="General-purpose helpers from the shell: times, JsonPath edits of YAML and "
        "JSON files, directory listings, snowflake identifiers, digests and a cipher.",
        epilog=f"Run '{PROG} COMMAND --help' for the options of a command. Exit status: 0 on "
        "success, 1 when the command fails, 2 for a wrong command line.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)

    def command(name: str, run: Callable[[argparse.Namespace], None], summary: str, text: str) -> Parser:
        sub: Parser = commands.add_parser(name, help=summary, description=text)
        sub.set_defaults(run=run)
        return sub

    time = command(
        "time",
        run_time,
        "show a time formatted, as a timestamp or as a date",
        "Reads VALUE (now, today, tomorrow, yesterday; a date such as 2025-06-25 or a date-time "
        "such as '2025-06-25 10:30:00+08:00'; or a POSIX timestamp in seconds) and prints it "
        "formatted (--fmt), as a timestamp (--timestamp) or as a date (--date).",
    )
    time.add_argument("value", metavar="VALUE", help="a keyword, a date or date-time string, or a number")
    shown = time.add_mutually_exclusive_group()
    shown.add_argument(
        "--fmt",
        default=DEFAULT_TIME_FORMAT,
        help="strftime format of the output (default: %(default)s)",
    )
    shown.add_argument("--timestamp", action="store_true", help="print seconds since the epoch")
    shown.add_argument("--date", action="store_true", help="print the calendar date (YYYY-MM-DD)")
    time.add_argument(
        "--tz",
        metavar="ZONE",
        help="show the time in ZONE (UTC, Asia/Shanghai, ...): a keyword, a timestamp or a time "
        "with an offset is converted to ZONE; a date or a time without an offset is taken as wall "
        "time in ZONE",
    )

    def document_command(
        name: str, run: Callable[[argparse.Namespace], None], summary: str, text: str
    ) -> Parser:
        sub = command(name, run, summary, text)
        sub.add_argument("file", metavar="FILE", help="a .json, .yaml or .yml file")
        sub.add_argument("path", metavar="PATH", help="a JsonPath expression such as $.a.b[0]")
        sub.add_argument("--format", choices=("json", "yaml"), help="the file's format, whatever its name")
        return sub

    get = document_command(
        "get",
        run_get,
        "print the value at a JsonPath",
        "Prints the first value PATH selects in FILE, as JSON.",
    )
    get.add_argument("--all", action="store_true", help="print every value PATH selects, one after another")
    get.add_argument("-r", "--raw", action="store_true", help="print strings without JSON quotes")

    edit_note = (
        " The file is rewritten in place, atomically: it is never left half-written. "
        "Comments and layout of the original are not kept."
    )
    set_ = document_command(
        "set",
        run_set,
        "set the value at a JsonPath, in place",
        "Sets the value at PATH in FILE, creating missing keys on the way." + edit_note,
    )
    set_.add_argument(
        "value", metavar="VALUE", help="the new value as JSON (1, true, [1, 2], ...); other text is a string"
    )

    delete = document_command(
        "del",
        run_del,
        "delete the values at a JsonPath, in place",
        "Deletes what PATH selects in FILE: every match, or the INDEX-th one." + edit_note,
    )
    delete.add_argument(
        "--index",
        type=non_negative,
        default=0,
        metavar="INDEX",
        help="delete only the INDEX-th match, counted from 1 (default: all)",
    )

    tree = command(
        "tree",
        run_tree,
        "list a directory tree as JSON",
        "Prints the files of DIRECTORY as JSON: a mapping from each directory (relative to the "
        "root's parent) to the names of its files, or with --files the flat list of file paths.",
    )
    tree.add_argument("directory", metavar="DIRECTORY")
    tree.add_argument("--files", action="store_true", help="print the flat list of file paths instead")
    tree.add_argument(
        "--skip-dir",
        action="append",
        default=[],
        metavar="NAME",
        help="leave out directories named NAME (repeatable)",
    )
    tree.add_argument(
        "--skip-file",
        action="append",
        default=[],
        metavar="NAME",
        help="leave out files named NAME (repeatable)",
    )

    ident = command(
        "id",
        run_id,
        "print snowflake identifiers",
        "Prints snowflake identifiers, one a line: the clock in milliseconds, the datacenter and "
        "machine numbers and a sequence number.",
    )
    ident.add_argument(
        "-n", type=positive, default=1, dest="count", metavar="COUNT", help="how many (default: 1)"
    )
    ident.add_argument("--machine", type=five_bits, default=0, help="machine number, 0 to 31 (default: 0)")
    ident.add_argument(
        "--datacenter", type=five_bits, default=0, help="datacenter number, 0 to 31 (default: 0)"
    )

    text_help = "the text; standard input when absent or '-'"
    digest = command(
        "digest",
        run_digest,
        "print the SHA-512 digest of a text",
        "Prints the SHA-512 digest of the UTF-8 text, in upper-case hexadecimal.",
    )
    digest.add_argument("text", nargs="?", metavar="TEXT", help=text_help)

    key_help = (
        f"16, 24 or 32 bytes of UTF-8 text; default: the environment variable {KEY_VARIABLE} "
        "(the safer way: a command line is visible to other users)"
    )
    cipher_note = (
        " The cipher is AES in ECB mode with the key's bytes as they are: it hides a text from a "
        "casual reader but does not protect it against analysis."
    )
    encrypt = command(
        "encrypt",
        run_encrypt,
        "encrypt a text to Base64",
        "Encrypts TEXT with AES under the key and prints it in Base64." + cipher_note,
    )
    encrypt.add_argument("text", nargs="?", metavar="TEXT", help=text_help)
    encrypt.add_argument("--key", help=key_help)
    decrypt = command(
        "decrypt",
        run_decrypt,
        "decrypt a Base64 text",
        "Decrypts a Base64 TEXT made by 'tavrin encrypt' and prints it." + cipher_note,
    )
    decrypt.add_argument("text", nargs="?", metavar="TEXT", help=text_help)
    decrypt.add_argument("--key", help=key_help)
    return parser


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
    if not INTEGER.fullmatch(text):
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}")
    return int(text)


def package_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tavrin_bases")
    except PackageNotFoundError:  # pragma: no cover - run from a checkout
        return "unknown"


def describe(err: BaseException) -> str:
    """The error's text on one line (parser errors span several)."""
    text = " ".join(str(err).split())
    return text or type(err).__name__


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    with contextlib.suppress(AttributeError, ValueError):
        # File names that are not valid text come out as the bytes they were.
        sys.stdout.reconfigure(errors="surrogateescape")  # type: ignore[union-attr]
    try:
        args.run(args)
        sys.stdout.flush()
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (| head): say nothing, and keep the interpreter
        # from complaining when it flushes standard output at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except Exception as err:  # every failure ends in one line, never a traceback
        sys.stderr.write(f"{PROG}: error: {describe(err)}\n")
        return 1
    return 0
