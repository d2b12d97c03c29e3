#!/usr/bin/env bash
# The randomized driver over every public callable, for a long run:
#
#     bash fuzz/run_random_driver.sh [examples]     (default 20000)
#
# Builds the checkout into .venv (with the test extras) and runs
# tests/reliability/random_driver.py: hypothesis draws a callable, valid,
# generated or hostile arguments, by position or by keyword, and every call is
# held to its contract.  Prints how many inputs were tried; a violation stops
# the run with hypothesis's smallest example of it.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
dev_install "$ROOT/.venv" test
cd "$ROOT"
"$ROOT/.venv/bin/python" -W ignore::DeprecationWarning tests/reliability/random_driver.py "${1:-20000}"
