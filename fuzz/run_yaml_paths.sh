#!/usr/bin/env bash
# The YAML files' two paths held to each other, for a long run:
#
#     bash fuzz/run_yaml_paths.sh [examples]     (default 20000 per test)
#
# Builds the checkout into .venv (with the test extras) and runs the generated
# tests of tests/modules/mapvane/test_mapvane_yaml_libyaml.py with that many examples
# each: texts read and data written through libyaml and through the pure
# classes must give the same values, errors and bytes.  A difference stops the
# run with hypothesis's smallest example of it.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
dev_install "$ROOT/.venv" test
cd "$ROOT"
TAVRIN_YAML_EXAMPLES="${1:-20000}" "$ROOT/.venv/bin/python" -m pytest -q -p no:cacheprovider \
  tests/modules/mapvane/test_mapvane_yaml_libyaml.py -k generated
