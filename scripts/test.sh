#!/usr/bin/env bash
# Sets up .venv with Python 3.13, builds and installs the package with its test
# extras, and runs the whole test suite against the installed package.
EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"
"$PY" -m pytest "$@"
