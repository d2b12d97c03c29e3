"""What every subcommand shares: the error it reports, its output, and the
wording of failures that come from the helpers or from the system.

Nothing here imports more than the interpreter has already loaded at start,
so the cheapest subcommands stay cheap.
"""

from __future__ import annotations

import os
import sys

TYPE_CHECKING = False  # typing itself is not imported at run time: it would slow every start
if TYPE_CHECKING:
    from typing import Final

RAISE: Final = "tavrin_except_result"  # makes a guarded helper raise instead of falling back


class CliError(Exception):
    """A failure worth one line on standard error, already worded for the user."""


def emit(text: str) -> None:
    """Writes text to standard output, always ending in a newline."""
    sys.stdout.write(text if text.endswith("\n") else text + "\n")


def one_line(text: str) -> str:
    return " ".join(text.split())


def describe(err: BaseException) -> str:
    """The error's own text on one line, or its class name when it has none.

    A system error is told in the system's words (its strerror), without the
    errno and the file name: the command names the user's file itself, and
    the error's own file name may be a temporary file or a descriptor.
    """
    if isinstance(err, OSError) and err.strerror:
        return err.strerror
    text = one_line(str(err))
    if isinstance(err, KeyError) or not text:  # a bare key says little on its own
        return f"{type(err).__name__}: {text}" if text else type(err).__name__
    return text


def cause(err: BaseException) -> BaseException:
    """The original error behind one that a guarded helper re-raised: it
    names the real cause, and the helper's fixed expectation in front of it
    would only repeat what the command already says."""
    return err.__context__ if err.__context__ is not None else err


def helper_failure(doing: str, err: BaseException) -> CliError:
    """A helper called with RAISE failed while the command was doing something."""
    return CliError(f"{doing}: {describe(cause(err))}")


def text_argument(text: str | None) -> str:
    """The TEXT argument, or all of standard input when it is absent or '-'."""
    if text is not None and text != "-":
        if not is_utf8(text):  # bytes on the command line that are not UTF-8
            raise CliError("the text is not UTF-8 text")
        return text
    data = sys.stdin.buffer.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise CliError("standard input is not UTF-8 text") from None


def is_utf8(text: str) -> bool:
    """Whether a text from the command line or the environment was valid UTF-8
    (other bytes arrive as lone surrogates)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


KEY_VARIABLE = "TAVRIN_KEY"
AES_KEY_SIZES = (16, 24, 32)


def cipher_key(given: str | None) -> str:
    key = given if given is not None else os.environ.get(KEY_VARIABLE)
    if not key:
        raise CliError(f"no key: pass --key or set {KEY_VARIABLE}")
    if not is_utf8(key):
        raise CliError("the key is not UTF-8 text")
    size = len(key.encode("utf-8"))
    if size not in AES_KEY_SIZES:
        raise CliError(f"the key must be 16, 24 or 32 bytes long in UTF-8, not {size}")
    return key
