#!/usr/bin/env bash
# The suite (a short part of it by default) under valgrind's memcheck:
#
#     bash fuzz/valgrind.sh [pytest arguments]
#
# Builds the package with debug information into .venv-valgrind, switches the
# interpreter's allocator to malloc so memcheck sees every block, and runs
# pytest under valgrind with the interpreter's own noise suppressed
# (valgrind-python.supp).  Prints valgrind's error summary and the errors
# whose stack passes through the library's modules; fails when there is one.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
VENV="$ROOT/.venv-valgrind"
LOG="$ROOT/build/valgrind.log"
if ! command -v valgrind >/dev/null 2>&1; then
  echo "==> installing valgrind (Debian package)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq valgrind >/dev/null
fi
dev_install "$VENV" test -C cmake.build-type=RelWithDebInfo -C "build-dir=build/valgrind-{wheel_tag}"
mkdir -p "$ROOT/build"
cd "$ROOT"
if [ "$#" -eq 0 ]; then
  # a short run: the file-keeping tests, the guard's tests, the deletion
  # marks, and the hostile matrix over the conversions, the sequences, the
  # parser, the ciphers and the listings
  set -- tests/reliability/test_files_kept.py tests/modules/test_guardvane.py \
    tests/reliability/test_marks_kept_out.py tests/reliability/test_matrix.py \
    -k "not facade and (CommonBase or ListBase or _parse_time_str or auth_ or _path_file or files_kept or guardvane or marks or catalogue)"
fi
status=0
PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=99 --num-callers=40 \
  --suppressions="$ROOT/fuzz/valgrind-python.supp" --log-file="$LOG" \
  "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@" || status=$?
grep "ERROR SUMMARY" "$LOG" | tail -n 1
# every error record of ours: a stack frame in one of the library's shared objects
ours="$("$PYTHON313" - "$LOG" <<'PY'
import re, sys
text = open(sys.argv[1], errors="replace").read()
records = re.split(r"\n==\d+== \n", text)
mine = [r for r in records if re.search(r"(Invalid|uninitialised|Conditional|Mismatched|free)", r)
        and re.search(r"(guardvane|castvane|filvane|chronvane|mapvane|seqvane|keyvane|hubvane|tavrin::)", r)]
print(len(mine))
for r in mine[:5]:
    print(r)
PY
)"
echo "errors in the library's code: $ours"
[ "$(echo "$ours" | head -n 1)" = "0" ] || exit 1
exit "$status"
