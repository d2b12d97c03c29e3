#!/usr/bin/env bash
# Coverage-guided fuzzing of the date matcher:
#
#     bash fuzz/run_date_matcher.sh [seconds]     (default 300)
#
# Builds date_matcher_fuzz.cpp with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (installing clang from Debian's packages when it
# is missing), runs it for the given time from the seeds in
# fuzz/corpus/date_matcher (the corpus it grows is kept in build/fuzz), then
# replays every input of that corpus through a second build and holds the
# answers to Python's `re` (check_with_re.py).  Prints the number of inputs
# tried; a disagreement stops the run with the input that shows it (libFuzzer
# writes it to build/fuzz/crash-*).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_TO_RUN="${1:-300}"
OUT="$ROOT/build/fuzz"
mkdir -p "$OUT/corpus"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "==> installing clang (Debian package)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang >/dev/null
fi

FLAGS=(-std=c++20 -O1 -g -Wall -Wextra -Wno-missing-field-initializers -I"$ROOT/src")
SOURCES=("$ROOT/fuzz/date_matcher_fuzz.cpp" "$ROOT/src/chrono/date_matcher.cpp")
echo "==> building the fuzz target"
clang++ "${FLAGS[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined "${SOURCES[@]}" \
  -o "$OUT/date_matcher_fuzz"
clang++ "${FLAGS[@]}" -fsanitize=address,undefined -fno-sanitize-recover=undefined -DDATE_MATCHER_REPLAY \
  "${SOURCES[@]}" -o "$OUT/date_matcher_replay"

echo "==> fuzzing for ${SECONDS_TO_RUN}s"
cp -n "$ROOT"/fuzz/corpus/date_matcher/* "$OUT/corpus/" 2>/dev/null || true
cd "$OUT"
./date_matcher_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=64 -print_final_stats=1 \
  -dict="$ROOT/fuzz/date_matcher.dict" corpus 2>fuzz.log || {
  tail -n 30 fuzz.log
  echo "the fuzz target stopped: see $OUT/fuzz.log and the crash-* input" >&2
  exit 1
}
grep -E "^stat::(number_of_executed_units|new_units_added)" fuzz.log
echo "inputs tried: $(grep -E '^stat::number_of_executed_units' fuzz.log | awk '{print $2}')"

echo "==> the grown corpus against re"
PYTHON="$(command -v python3)"
"$PYTHON" "$ROOT/fuzz/check_with_re.py" "$OUT/date_matcher_replay" "$OUT/corpus"
