#!/usr/bin/env bash
# The window's accessibility tree as a screen reader reads it: the program in a private Xvfb
# with a session bus of its own (so the AT-SPI bus can start: CI has none), then
# a11y_tree.py reads the page's heading and a button's name over AT-SPI, opens Settings by the
# link's accessible action and reads the name of its icon-only help button.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD_DIR=${TARNEL_BUILD_DIR:-$ROOT/build/default}
PROGRAM=$BUILD_DIR/src/desktop/quorvane-tarnel
TITLE="Quorvane Tarnel"
# Debian's Python, which has the GObject bindings (a python3 earlier on PATH may not).
PYTHON=/usr/bin/python3

if [[ ! -x "$PROGRAM" ]]; then
  echo "not ok - no desktop program at $PROGRAM (build it first)"
  exit 1
fi
source "$ROOT/tests/lib/checks.sh"

if ! start_xvfb; then
  echo "not ok - could not start Xvfb"
  exit 1
fi
start_session_bus || exit 1

HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
# The display number is written before the server may take connections.
wait_for 10 xdpyinfo >/dev/null 2>&1
# The accessibility bus and its registry run before the program starts, so that the program
# finds them and registers its window at once, instead of racing their start by activation.
"$PYTHON" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi; Atspi.get_desktop(0).get_child_count()' \
  >/dev/null 2>&1
wait_for 10 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
  >/dev/null 2>&1
HOME=$HOME_DIR XDG_DATA_HOME=$HOME_DIR/data XDG_CACHE_HOME=$HOME_DIR/cache \
  XDG_CONFIG_HOME=$HOME_DIR/config XDG_RUNTIME_DIR=$WORK "$PROGRAM" >"$WORK/program.log" 2>&1 &
PIDS+=($!)

timeout 90 "$PYTHON" tests/desktop/a11y_tree.py "$TITLE" 60 >"$WORK/tree.out" 2>"$WORK/tree.log"
check "the accessibility bus shows the window \"$TITLE\"" grep -qx "frame $TITLE" "$WORK/tree.out"
check "with the page's heading" grep -qx "heading Search & Discover" "$WORK/tree.out"
check "and a button by its name" grep -qx "push button Paste Text" "$WORK/tree.out"
check "its link's action opens Settings, whose icon-only button is named" \
  grep -qx "icon button Help" "$WORK/tree.out"

if ((failures)); then
  echo "--- tree reader"
  cat "$WORK/tree.out" "$WORK/tree.log"
  echo "--- program output"
  cat "$WORK/program.log"
  echo "$failures accessibility tree check(s) failed"
  exit 1
fi
echo "All accessibility tree checks passed"
