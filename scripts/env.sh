# Sourced by the other scripts: finds Python 3.13, makes a virtual environment
# and installs the package into it.
#
#   VENV       where the environment lives (default: .venv in the checkout)
#   EXTRAS     optional extras to install, e.g. "test"
#   CMAKE_ARGS extra -C options for the build (the sanitizer build uses them)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${VENV:-$ROOT/.venv}"

is_python313() {
  [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

find_python313() {
  local candidate
  candidate="$(command -v python3.13 2>/dev/null || true)"
  if is_python313 "$candidate"; then echo "$candidate"; return 0; fi
  if command -v pyenv >/dev/null 2>&1; then
    local prefix
    prefix="$(pyenv prefix 3.13 2>/dev/null | head -n 1 || true)"
    if is_python313 "$prefix/bin/python3.13"; then echo "$prefix/bin/python3.13"; return 0; fi
  fi
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    if is_python313 "$candidate"; then echo "$candidate"; return 0; fi
  done
  return 1
}

PYTHON313="$(find_python313)" || {
  echo "error: Python 3.13 was not found (tried python3.13 on PATH, 'pyenv prefix 3.13'" \
       "and ${PYENV_ROOT:-$HOME/.pyenv}/versions/3.13*). Install Python 3.13 and try again." >&2
  exit 1
}

if ! is_python313 "$VENV/bin/python"; then
  echo "==> creating $VENV with $PYTHON313"
  rm -rf "$VENV"
  "$PYTHON313" -m venv "$VENV"
fi
PY="$VENV/bin/python"
"$PY" -m pip install --quiet --disable-pip-version-check "scikit-build-core>=0.10" cmake ninja

spec="$ROOT"
if [ -n "${EXTRAS:-}" ]; then spec="$ROOT[$EXTRAS]"; fi
echo "==> building and installing tavrin_bases into $VENV"
# shellcheck disable=SC2086
"$PY" -m pip install --quiet --disable-pip-version-check --no-build-isolation ${CMAKE_ARGS:-} "$spec"
