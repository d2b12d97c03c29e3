"""tavrin set: set the value at a JsonPath in a YAML or JSON file, in place."""

from __future__ import annotations

import copy
import json

from ..bases.mapvane import DictBase
from .common import RAISE, CliError, helper_failure
from .documents import load, matches, save

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse


def run(args: argparse.Namespace) -> None:
    document = load(args, edit=True)
    data = document.data
    if data is None and document.kind == "yaml":
        data = {}  # an empty YAML file holds no document yet
    try:
        value = json.loads(args.value)
    except json.JSONDecodeError:
        value = args.value  # not JSON: the text itself
    before = copy.deepcopy(data)
    try:
        data = DictBase._dict_update(data, args.path, value, except_result=RAISE)
    except Exception as err:
        raise helper_failure(f"cannot set {args.path} in {args.file}", err) from None
    document.data = data
    if data == before and not matches(document, args.path):
        # A path that names no place the value can go (a key of a list, say)
        # changes nothing: say so rather than rewrite the file unchanged.
        raise CliError(f"{args.path} names no place in {args.file} where a value can be set")
    save(document, data)
