"""tavrin del: delete what a JsonPath selects in a YAML or JSON file, in place."""

from __future__ import annotations

from ..bases.mapvane import DictBase
from .common import RAISE, CliError, helper_failure
from .documents import load, matches, save

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse


def run(args: argparse.Namespace) -> None:
    document = load(args, edit=True)
    found = matches(document, args.path)
    if not found:
        raise CliError(f"nothing in {args.file} matches {args.path}")
    if args.index > len(found):
        raise CliError(f"{args.path} matches {len(found)} value(s) in {args.file}, not {args.index}")
    try:
        data = DictBase._dict_delete(document.data, args.path, args.index, except_result=RAISE)
    except Exception as err:
        raise helper_failure(f"cannot delete {args.path} in {args.file}", err) from None
    save(document, data)
