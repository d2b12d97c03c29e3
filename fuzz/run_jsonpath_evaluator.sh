#!/usr/bin/env bash
# The JsonPath evaluator held to jsonpath-ng, for a long run:
#
#     bash fuzz/run_jsonpath_evaluator.sh [examples]     (default 5000)
#
# Builds the checkout into .venv (with the test extras and the oldest served
# jsonpath-ng release beside it) and runs the differential tests of
# tests/modules/mapvane/test_mapvane_evaluator.py with that many generated documents
# and paths for each of find, update and delete (and half as many updates
# storing containers under `..`, held to the limits of an update): first
# against the installed release, then against the oldest one in a child
# interpreter.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
dev_install "$ROOT/.venv" test
cd "$ROOT"
export TAVRIN_EVALUATOR_EXAMPLES="${1:-5000}"
"$ROOT/.venv/bin/python" -m pytest -q -p no:cacheprovider tests/modules/mapvane/test_mapvane_evaluator.py -k matches_jsonpath_ng
"$ROOT/.venv/bin/python" -m pytest -q -p no:cacheprovider tests/modules/mapvane/test_mapvane_releases.py
