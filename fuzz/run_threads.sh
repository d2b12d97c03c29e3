#!/usr/bin/env bash
# Threads calling a mix of every helper, for a long run:
#
#     bash fuzz/run_threads.sh [seconds] [threads]     (default 60 s, 8 threads)
#
# Builds the checkout into .venv and runs tests/reliability/stress.py: every
# result is checked against the one worked out on the main thread, and the
# identifiers of id_ must all be distinct and increase within each thread.
# Prints the number of helper calls made.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
dev_install "$ROOT/.venv" test
cd "$ROOT"
"$ROOT/.venv/bin/python" -W ignore::DeprecationWarning tests/reliability/stress.py "${1:-60}" "${2:-8}"
