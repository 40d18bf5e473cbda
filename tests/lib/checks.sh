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

# Starts the openbox window manager on $DISPLAY, so that size limits, focus and closing work as
# on a desktop. Without its minimizing animation: a window brought back while the animation still
# runs is shown without the focus.
start_window_manager() {
  sed 's|<animateIconify>yes</animateIconify>|<animateIconify>no</animateIconify>|' \
    /etc/xdg/openbox/rc.xml >"$WORK/openbox-rc.xml"
  openbox --config-file "$WORK/openbox-rc.xml" >"$WORK/openbox.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 window_manager_running
}
window_manager_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }

# Starts a session bus of its own, as a desktop session has, and exports its address.
start_session_bus() {
  dbus-daemon --session --fork --nopidfile --print-address=4 --print-pid=5 \
    4>"$WORK/bus.address" 5>"$WORK/bus.pid" || return 1
  PIDS+=($(cat "$WORK/bus.pid"))
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$WORK/bus.address")
}

# check_window_closes WINDOW PID: closing the program's window ends it with status 0.
check_window_closes() {
  wmctrl -i -c "$1"
  wait_for 15 bash -c "! kill -0 $2 2>/dev/null"
  if kill -0 "$2" 2>/dev/null; then
    check "the program ends when its window is closed" false
  else
    wait "$2"
    local status=$?
    check "the program ends with status 0 when its window is closed (got $status)" \
      test "$status" -eq 0
  fi
}
