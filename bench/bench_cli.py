"""Start-up of the tavrin command: whole processes, the console script next to
this interpreter against the bare interpreter (`python -I -c pass`), both
started afresh each time and timed side by side in one run.

`--version` is the command's own start (its package, nothing of the helpers);
`time now` adds what a subcommand imports: argparse and the time helpers.
"""
import os
import subprocess
import sys

from harness import Case, faster

SCRIPT = os.path.join(os.path.dirname(sys.executable), "tavrin")
BARE = [sys.executable, "-I", "-c", "pass"]


def process(command):
    def run():
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)

    return run


def cases():
    if not os.path.exists(SCRIPT):
        raise SystemExit(f"the console script is not installed next to {sys.executable}")
    return [
        # within 2x of the bare interpreter
        Case("cli", "tavrin --version against python -I -c pass", process([SCRIPT, "--version"]),
             process(BARE), {}, faster(1 / 2), number=20),
        Case("cli", "tavrin time now against python -I -c pass", process([SCRIPT, "time", "now"]),
             process(BARE), {}, faster(1 / 4), number=10),
    ]
