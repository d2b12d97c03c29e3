# Sourced by the other scripts: finds Python 3.13 and makes virtual environments.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PIP_FLAGS=(--quiet --disable-pip-version-check)

is_python313() {
  [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

# python3.13 on PATH, else pyenv's 3.13 install, else a clear error.
find_python313() {
  local candidate prefix
  candidate="$(command -v python3.13 2>/dev/null || true)"
  if is_python313 "$candidate"; then echo "$candidate"; return 0; fi
  if command -v pyenv >/dev/null 2>&1; then
    prefix="$(pyenv prefix 3.13 2>/dev/null | head -n 1 || true)"
    if is_python313 "$prefix/bin/python3.13"; then echo "$prefix/bin/python3.13"; return 0; fi
  fi
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13; do
    if is_python313 "$candidate"; then echo "$candidate"; return 0; fi
  done
  echo "error: Python 3.13 was not found (tried python3.13 on PATH, 'pyenv prefix 3.13'" \
       "and ${PYENV_ROOT:-$HOME/.pyenv}/versions/3.13*). Install Python 3.13 and try again." >&2
  return 1
}

PYTHON313="$(find_python313)"

# make_venv DIR [fresh]: a Python 3.13 environment at DIR (recreated if "fresh").
make_venv() {
  local dir="$1" fresh="${2:-}"
  if [ -n "$fresh" ] || ! is_python313 "$dir/bin/python"; then
    echo "==> creating $dir with $PYTHON313"
    rm -rf "$dir"
    "$PYTHON313" -m venv "$dir"
  fi
}

# The oldest jsonpath-ng release the JsonPath evaluator serves, installed into
# a folder of its own inside the environment DIR (not on its path): the suite
# runs the evaluator's differential test against it in a child interpreter
# (tests/modules/mapvane/test_mapvane_releases.py).  The newest is the installed one.
JSONPATH_NG_OLDEST=1.15.0
install_jsonpath_release() {
  local dir="$1"
  "$dir/bin/python" -m pip install "${PIP_FLAGS[@]}" --no-deps --upgrade \
    --target "$dir/jsonpath-ng-$JSONPATH_NG_OLDEST" "jsonpath-ng==$JSONPATH_NG_OLDEST"
}

# dev_install DIR EXTRAS [pip options...]: builds the checkout into DIR.
dev_install() {
  local dir="$1" extras="$2"
  shift 2
  make_venv "$dir"
  "$dir/bin/python" -m pip install "${PIP_FLAGS[@]}" "scikit-build-core>=0.11" cmake ninja
  local spec="$ROOT"
  if [ -n "$extras" ]; then spec="$ROOT[$extras]"; fi
  echo "==> building and installing tavrin_bases into $dir"
  "$dir/bin/python" -m pip install "${PIP_FLAGS[@]}" --no-build-isolation "$@" "$spec"
  install_jsonpath_release "$dir"
}
