"""The `tavrin` command: the helpers of tavrin_bases from a shell.

This package reads the command line (parser.py) and keeps each subcommand in
a module of its own, which imports what that subcommand needs and is
imported only when the subcommand runs: `tavrin time` never loads PyYAML,
the JsonPath parser or the cipher, and `tavrin --version` not even argparse.

The subcommands call the helpers with except_result="tavrin_except_result",
so a failure arrives as an error that carries its cause.  Every failure is
printed as one line, "tavrin: error: ...", with exit status 1 (2 for a wrong
command line); no traceback reaches the terminal.
"""

import os
import sys

from .. import __version__

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

PROG = "tavrin"


def main(argv: "Sequence[str] | None" = None) -> int:
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments == ["--version"]:
        # What argparse prints for --version, without importing it (nor
        # anything else): the command's start-up is then the interpreter's
        # and little more.
        return version()
    from .common import CliError, describe
    from .parser import build_parser

    args = build_parser().parse_args(arguments)
    try:
        # File names that are not valid text come out as the bytes they were.
        sys.stdout.reconfigure(errors="surrogateescape")  # type: ignore[union-attr]
    except (AttributeError, ValueError):
        pass
    try:
        command = __import__(f"{__name__}.{args.module}", fromlist=["run"])
        command.run(args)
        sys.stdout.flush()
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        return reader_gone()
    except CliError as err:
        sys.stderr.write(f"{PROG}: error: {err}\n")
        return 1
    except Exception as err:  # every failure ends in one line, never a traceback
        text = describe(err)
        if isinstance(err, OSError) and err.filename is not None:
            text = f"{err.filename}: {text}"  # a system error no subcommand put into words
        sys.stderr.write(f"{PROG}: error: {text}\n")
        return 1
    return 0


def version() -> int:
    try:
        sys.stdout.write(f"{PROG} {__version__}\n")
        sys.stdout.flush()
    except BrokenPipeError:
        reader_gone()
    return 0  # argparse's --version exits with 0 whatever became of its output


def reader_gone() -> int:
    """The reader went away (| head): say nothing, and keep the interpreter
    from complaining when it flushes standard output at exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    return 1
