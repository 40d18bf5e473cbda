#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan) and runs each for the
# given number of seconds, starting from its seed corpus in tests/fuzz/corpus/<target>/ (read
# only; what a run adds stays in a scratch folder). Prints runs, speed and coverage per target.
# A crash, hang, leak or sanitizer report fails the run and leaves the input that caused it in
# tests/artifacts/fuzz/.
#   bench/fuzz.sh [SECONDS] [TARGET...]     (default: 60 seconds, every target)
# `make test` runs it for a few seconds per target.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
TIME_EACH=${1:-60}
shift $(($# > 0 ? 1 : 0))

cmake --preset fuzz >/dev/null && cmake --build --preset fuzz || exit 1
BIN=$ROOT/build/fuzz/tests/fuzz
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then
  for program in "$BIN"/*_fuzz; do TARGETS+=("$(basename "$program")"); done
fi

ARTIFACTS=$ROOT/tests/artifacts/fuzz
mkdir -p "$ARTIFACTS"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${TARGETS[@]}"; do
  mkdir -p "$WORK/$target"
  log=$WORK/$target.log
  "$BIN/$target" -max_total_time="$TIME_EACH" -timeout=30 -rss_limit_mb=3072 \
    -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$target-" \
    "$WORK/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  coverage=$(grep -oE '(cov: [0-9]+ )?ft: [0-9]+ corp: [0-9]+' "$log" | tail -n1)
  if ((status == 0)); then
    echo "$target: ${runs:-?} runs in ${TIME_EACH} s (${speed:-?}/s), $coverage, no findings"
  else
    echo "$target: FAILED (status $status) after ${runs:-?} runs; input kept in $ARTIFACTS/"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "Findings in: ${failed[*]}"
  exit 1
fi
