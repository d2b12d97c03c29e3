"""tavrin encrypt: encrypt a text to Base64."""

from __future__ import annotations

import base64

from ..bases.keyvane import AuthBase
from .common import cipher_key, emit, text_argument

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse


def run(args: argparse.Namespace) -> None:
    key = cipher_key(args.key)
    emit(base64.b64encode(AuthBase.auth_encode(text_argument(args.text), key)).decode("ascii"))
