"""tavrin id: print snowflake identifiers."""

from __future__ import annotations

from ..bases.keyvane import AuthBase
from .common import emit

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse


def run(args: argparse.Namespace) -> None:
    AuthBase.id_config(args.machine, args.datacenter)
    emit("\n".join(str(AuthBase.id_()) for _ in range(args.count)))
