#!/usr/bin/env bash
# Sets up .venv with Python 3.13, builds and installs the package, runs the tour.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dev_install "$ROOT/.venv" ""
cd "$ROOT/examples"
"$ROOT/.venv/bin/python" tour.py
