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

# The fake Bluesky service and Ollama server of $BUILD_DIR; sets BLUESKY_PORT and OLLAMA_PORT.
# Started in this shell, not in a command substitution, so that the cleanup knows their pids.
start_fakes() {
  local fake
  for fake in fake_bluesky fake_ollama; do
    "$BUILD_DIR/tests/fakes/$fake" --port 0 >"$WORK/$fake.out" 2>"$WORK/$fake.log" &
    PIDS+=($!)
  done
  BLUESKY_PORT=$(fake_port fake_bluesky)
  OLLAMA_PORT=$(fake_port fake_ollama)
  [[ -n "$BLUESKY_PORT" && -n "$OLLAMA_PORT" ]] && return
  echo "not ok - the fakes did not start (build them first)"
  return 1
}
fake_port() {  # fake_port NAME: prints the port the fake listens on
  wait_for 10 test -s "$WORK/$1.out" && grep -oE '[0-9]+$' "$WORK/$1.out" | head -n1
}
control() {  # control PORT PATH JSON: the fakes' own control requests
  curl -sf -X POST "http://127.0.0.1:$1$2" -d "$3" >/dev/null
}

# The session's keyring: a Secret Service on the session bus, unlocked as at login, its files in
# the scratch folder.
start_keyring() {
  local home=$WORK/keyring-home
  mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
  echo -n "desk-keyring-$RANDOM" | HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/runtime \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$WORK/keyring.log" 2>&1 &
  PIDS+=($!)
  wait_for 10 secret_service_up
}
secret_service_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
