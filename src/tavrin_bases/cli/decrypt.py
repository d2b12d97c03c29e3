"""tavrin decrypt: decrypt a Base64 text made by tavrin encrypt."""

from __future__ import annotations

import base64
import binascii
import sys

from ..bases.keyvane import AuthBase
from .common import CliError, cipher_key, text_argument

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse


def run(args: argparse.Namespace) -> None:
    key = cipher_key(args.key)
    text = "".join(text_argument(args.text).split())
    try:
        sealed = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise CliError("the text is not Base64") from None
    try:
        plain = AuthBase.auth_decode(sealed, key)
    except UnicodeDecodeError:
        raise CliError("the decrypted bytes are not UTF-8 text: a wrong key?") from None
    except ValueError as err:
        raise CliError(f"cannot decrypt: a wrong key or a damaged text ({err})") from None
    # Exactly the bytes that were encrypted: no newline is added, so that
    # `printf x | tavrin encrypt | tavrin decrypt` gives back x.
    sys.stdout.flush()
    sys.stdout.buffer.write(plain.encode("utf-8"))
