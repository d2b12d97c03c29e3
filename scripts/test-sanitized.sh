#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# .venv-asan and runs the whole suite under it.  The interpreter itself is not
# instrumented, so the sanitizer runtime (and libstdc++ with it) is preloaded,
# Python's allocator is switched to malloc so ASan sees every block, and leak
# detection is left to the suite's own leak checks.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
VENV="$ROOT/.venv-asan"
dev_install "$VENV" test -C cmake.define.TAVRIN_SANITIZE=ON -C cmake.build-type=Debug \
  -C "build-dir=build/asan-{wheel_tag}"
cd "$ROOT"
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TAVRIN_SANITIZED=1
"$VENV/bin/python" -m pytest "$@"
