"""tavrin digest: print the SHA-512 digest of a text."""

from __future__ import annotations

from ..bases.keyvane import AuthBase
from .common import emit, text_argument

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse


def run(args: argparse.Namespace) -> None:
    emit(AuthBase.auth_union(text_argument(args.text)))
