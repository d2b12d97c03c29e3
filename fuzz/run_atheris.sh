#!/usr/bin/env bash
# The randomized driver under atheris (coverage of the Python code the
# helpers call into steers the search):
#
#     bash fuzz/run_atheris.sh [seconds]     (default 300)
#
# Builds the checkout into .venv with the test extras, installs atheris there
# when it is missing, and runs fuzz/atheris_driver.py with the corpus kept in
# build/atheris.  Prints the inputs tried; a violation stops the run with the
# input that shows it.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
dev_install "$ROOT/.venv" test
"$ROOT/.venv/bin/python" -c "import atheris" 2>/dev/null ||
  "$ROOT/.venv/bin/python" -m pip install "${PIP_FLAGS[@]}" atheris
mkdir -p "$ROOT/build/atheris"
cd "$ROOT"
"$ROOT/.venv/bin/python" fuzz/atheris_driver.py -max_total_time="${1:-300}" -max_len=256 -print_final_stats=1 \
  "$ROOT/build/atheris"
