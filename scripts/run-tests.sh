#!/usr/bin/env bash
# Runs the test levels (all, or the ones named: lint core asan tsan fuzz web e2e desktop
# package) and prints one summary line per level with its wall time. Starts Xvfb when there is
# no display. TARNEL_SKIP_LEVELS names levels to leave out of the full run.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export TARNEL_BUILD_DIR=${TARNEL_BUILD_DIR:-$ROOT/build/default}
LEVELS=("$@")
# A full run has type-checked the interface in its lint level already.
FULL_RUN=$((${#LEVELS[@]} == 0))
if ((FULL_RUN)); then
  for level in lint core asan tsan web e2e desktop package fuzz; do
    [[ " ${TARNEL_SKIP_LEVELS:-} " == *" $level "* ]] || LEVELS+=("$level")
  done
fi

XVFB_PID=""
cleanup() { [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null; }
trap cleanup EXIT

ensure_display() {
  [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1 && return
  for n in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && return; sleep 0.1; done
  done
  echo "could not start Xvfb" >&2
  return 1
}

failed=()
passed=0
run_level() {
  local name=$1
  shift
  local started=$SECONDS
  echo "=== $name ==="
  if "$@"; then
    echo "--- $name: passed ($((SECONDS - started)) s)"
    passed=$((passed + 1))
  else
    echo "--- $name: FAILED ($((SECONDS - started)) s)"
    failed+=("$name")
  fi
}

for level in "${LEVELS[@]}"; do
  case $level in
    lint) run_level lint scripts/lint.sh ;;
    core) run_level core ctest --test-dir "$TARNEL_BUILD_DIR" --output-on-failure -j2 ;;
    asan)
      run_level asan bash -c 'cmake --preset asan >/dev/null && cmake --build --preset asan &&
        ctest --test-dir build/asan --output-on-failure -j2' ;;
    tsan) run_level tsan scripts/tsan-tests.sh ;;
    fuzz) run_level fuzz bench/fuzz.sh "${TARNEL_FUZZ_SECONDS:-10}" ;;
    web)
      # The type check is part of the level (the bridge contract is enforced by the compiler),
      # unless lint ran it in this full run.
      if ((FULL_RUN)); then web_check=true; else web_check='npm run --silent check'; fi
      [[ -f web/package.json ]] &&
        run_level web bash -c "cd web && $web_check && npm test --silent" ;;
    e2e)
      [[ -f tests/e2e/package.json ]] && run_level e2e bash -c 'cd tests/e2e && npm test --silent' ;;
    desktop)
      if [[ -x tests/desktop/run.sh ]]; then
        ensure_display && run_level desktop bash -c \
          'tests/desktop/run.sh && tests/desktop/a11y.sh && tests/desktop/notices.sh'
      fi ;;
    package) run_level package tests/package/run.sh ;;  # with an Xvfb of its own
    *) echo "unknown test level: $level" >&2; failed+=("$level") ;;
  esac
done

echo "levels: $passed passed, ${#failed[@]} failed"
if ((${#failed[@]})); then
  echo "Failed levels: ${failed[*]}"
  exit 1
fi
