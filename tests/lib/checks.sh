# Shared by the shell test levels: a scratch folder and background processes that end with the
# script, TAP-style checks counted in $failures, polling, and a private Xvfb.
# Sourced, not run: the caller sets `set -uo pipefail` and its own paths.

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
check() {  # check "description" command...
  local what=$1
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failures=$((failures + 1)); fi
}
# wait_for SECONDS command...: retries the command every 0.2 s.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# Starts an Xvfb on a display number it picks itself and exports DISPLAY for it.
start_xvfb() {
  exec 3>"$WORK/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
  PIDS+=($!)
  exec 3>&-
  wait_for 10 test -s "$WORK/display" || return 1
  export DISPLAY=":$(head -n1 "$WORK/display")"
}
