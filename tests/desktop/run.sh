#!/usr/bin/env bash
# The desktop program in a real X session: a private Xvfb with the openbox window manager (so
# size limits and closing work as on a desktop), a throw-away home folder, and the program's
# test hook TARNEL_TEST_READY_FILE, which it appends "paint" and "hello" lines to (and which
# makes it print the page's console messages).
# Checks the window (title, size, minimum size, focus, icon), that the page runs and completes
# hello, saves a screenshot to tests/artifacts/, that the header stays at the top while a long
# view scrolls under the mouse wheel, that the Settings view signs in, saves the settings and
# switches the theme (against the fake Bluesky service and Ollama server), that a second start
# (on the session bus, or without one) brings the running window forward and opens no second
# one, that a web process that dies is replaced by a fresh page, and that closing the window
# ends the program with status 0. Also: without a
# display the program fails with status 101, and cmake --install puts the program, its desktop
# entry and its icons in place.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD_DIR=${TARNEL_BUILD_DIR:-$ROOT/build/default}
PROGRAM=$BUILD_DIR/src/desktop/quorvane-tarnel
ARTIFACTS=$ROOT/tests/artifacts
TITLE="Quorvane Tarnel"

if [[ ! -x "$PROGRAM" ]]; then
  echo "not ok - no desktop program at $PROGRAM (build it first)"
  exit 1
fi
mkdir -p "$ARTIFACTS"
source "$ROOT/tests/lib/checks.sh"

start_display() {
  start_xvfb && start_window_manager || return 1
  # The program is unique on the session bus; it keeps its session key in the session's keyring
  # (checked at the end).
  start_session_bus || return 1
  start_keyring
}

# --- without a display the web view cannot start
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK" XDG_RUNTIME_DIR="$WORK" "$PROGRAM" \
  >"$WORK/no-display.out" 2>&1
status=$?
check "without a display the program exits with status 101 (got $status)" test "$status" -eq 101
check "and says that running the application failed" \
  grep -q "Running the application failed: " "$WORK/no-display.out"

# --- installing puts the program, its menu entry and its icons where a desktop finds them
PREFIX=$WORK/prefix
cmake --install "$BUILD_DIR" --prefix "$PREFIX" >"$WORK/install.log" 2>&1
check "cmake --install puts the program in bin" test -x "$PREFIX/bin/quorvane-tarnel"
ENTRY=$PREFIX/share/applications/com.quorvane.tarnel.desktop
check "and a valid desktop entry" desktop-file-validate "$ENTRY"
check "named \"$TITLE\", starting the program, with the application's icon" bash -c "
  grep -qx 'Name=$TITLE' '$ENTRY' && grep -qx 'Exec=quorvane-tarnel' '$ENTRY' &&
  grep -qx 'Icon=com.quorvane.tarnel' '$ENTRY'"
for size in 32 128 256 512; do
  icon=$PREFIX/share/icons/hicolor/${size}x${size}/apps/com.quorvane.tarnel.png
  check "and the ${size}px icon" bash -c "identify -format '%wx%h' '$icon' | grep -qx ${size}x${size}"
done

# --- the window
if ! start_display; then
  echo "not ok - could not start Xvfb and openbox"
  cat "$WORK"/*.log
  exit 1
fi
HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
EVENTS=$WORK/events
# Runs beside the page (sharing its document, not its code). The first plain wheel turn makes
# the view long; every scroll then reports where the header is.
PROBE=$WORK/probe.js
cat "$ROOT/tests/desktop/probe_helpers.js" - >"$PROBE" <<'EOF_PROBE'
(() => {
  const lengthen = (event) => {
    if (event.ctrlKey || document.querySelector('[data-long-view]')) return;
    const long = document.createElement('div');
    long.dataset.longView = '';
    long.style.height = '4000px';
    document.querySelector('main').append(long);
    post('lengthened');
  };
  addEventListener('wheel', lengthen, { capture: true, passive: true });
  addEventListener('scroll', () => requestAnimationFrame(() => {
    const header = document.querySelector('header').getBoundingClientRect();
    post(`scrolled ${Math.round(scrollY)} header-top ${Math.round(header.top)}`);
  }), { passive: true });
  // F9 walks through the Settings view: sign in, save the settings, switch to the dark theme.
  // The test types each field's text on the real keyboard when asked ("type <field>"); each
  // step reports when the page shows its result.
  const typed = async (selector, name, text) => {
    const input = document.querySelector(selector);
    input.focus();
    post(`type ${name}`);
    await settle(`typing into ${name}`, () => input.value === text);
  };
  const walkSettings = async () => {
    byText('header nav a', 'Settings').click();
    await settle('Settings view', () => document.querySelector('#ollama-host'));
    await typed('input[autocomplete="username"]', 'handle', 'alice.test');
    await typed('input[type="password"]', 'password', '@PASSWORD@');
    byText('main button', 'Login').click();
    await settle('sign-in', () => shows('Logged in as @alice.test'));
    post('signed-in');
    await typed('#ollama-host', 'host', '127.0.0.1');
    await typed('#ollama-port', 'port', '@OLLAMA_PORT@');
    await typed('#brand-voice', 'voice', 'Typed in the desktop window');
    byText('main button', 'Save Settings').click();
    await settle('connection', () => shows('Ollama Connected'));
    post('saved');
    document.querySelector('button[aria-label="Switch to dark theme"]').click();
    await settle('dark theme', () => document.documentElement.classList.contains('dark'));
    post('dark');
  };
  // F10 walks the search road: pick the model, paste a context, search, see every post rated,
  // draft a reply and copy it.
  const walkSearch = async () => {
    const model = document.querySelector('#selected-model');
    await settle('model list', () => [...model.options].some((option) => option.value === 'llama3'));
    model.value = 'llama3';
    model.dispatchEvent(new Event('change', { bubbles: true }));
    byText('header nav a', 'Search').click();
    await settle('Search view', () => document.querySelector('#search-keywords'));
    byText('main button', 'Paste Text').click();
    await settle('context field', () => document.querySelector('textarea[aria-label="Context"]'));
    await typed('textarea[aria-label="Context"]', 'context', 'Sunspots seen from the desktop');
    await typed('#search-keywords', 'keywords', 'sunspots');
    byText('main button', 'Search & Score').click();
    const cards = () => [...document.querySelectorAll('article.post-card')];
    await settle('rated posts', () =>
      cards().length === 3 && cards().every((card) => card.innerText.includes('77% Relevant')) &&
      !document.querySelector('[data-testid="progress-panel"]'), 30000);
    post('searched');
    byText('article.post-card button', 'Generate Reply').click();
    const draft = () => document.querySelector('article.post-card textarea');
    await settle('reply draft', () => draft() && draft().value === 'Hello from the desktop');
    // The clipboard takes text only from a real press: the test clicks the button itself.
    const copy = byText('article.post-card button', 'Copy');
    copy.scrollIntoView({ block: 'center' });
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const box = copy.getBoundingClientRect();
    post(`copy-at ${Math.round(box.x + box.width / 2)} ${Math.round(box.y + box.height / 2)}`);
  };
  // F11 shows where the results' "Export CSV" button is: the test presses it for real.
  const findExport = async () => {
    const button = document.querySelector('[data-export="results"] button');
    await settle('export button', () => !button.disabled);
    button.scrollIntoView({ block: 'center' });
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const box = button.getBoundingClientRect();
    post(`export-at ${Math.round(box.x + box.width / 2)} ${Math.round(box.y + box.height / 2)}`);
  };
  addEventListener('keydown', (event) => {
    if (event.key === 'F9') walkSettings().catch((error) => post(`settings-failed ${error.message}`));
    if (event.key === 'F10') walkSearch().catch((error) => post(`search-failed ${error.message}`));
    if (event.key === 'F11') findExport().catch((error) => post(`export-failed ${error.message}`));
  });
})();
EOF_PROBE
# The fake Bluesky service and Ollama server the settings walk talks to.
start_fakes || exit 1
APP_PASSWORD=desk-app-pw-$RANDOM$RANDOM
control "$BLUESKY_PORT" /__account "{\"handle\":\"alice.test\",\"did\":\"did:plc:desk\",\"password\":\"$APP_PASSWORD\"}"
for i in 1 2 3; do
  control "$BLUESKY_PORT" /__profile "{\"did\":\"did:plc:sun$i\",\"handle\":\"sun$i.test\",\"displayName\":\"Sun $i\",\"followersCount\":$i}"
  control "$BLUESKY_PORT" /__post "{\"uri\":\"at://did:plc:sun$i/app.bsky.feed.post/p$i\",\"cid\":\"c$i\",
    \"author\":{\"did\":\"did:plc:sun$i\",\"handle\":\"sun$i.test\",\"displayName\":\"Sun $i\"},
    \"record\":{\"text\":\"Sunspots over the harbour, photo $i\",\"createdAt\":\"2026-12-15T08:00:00.000Z\"},
    \"indexedAt\":\"2026-12-15T08:00:00.000Z\",\"likeCount\":$i,\"repostCount\":0,\"replyCount\":0}"
done
control "$OLLAMA_PORT" /__models '["llama3"]'
control "$OLLAMA_PORT" /__script '[{"match":"Rate this post'"'"'s relevance","text":"77","repeat":true},
  {"match":"personality/voice","text":"\"Hello from the desktop\"","repeat":true}]'
sed -i -e "s/@PASSWORD@/$APP_PASSWORD/" -e "s/@OLLAMA_PORT@/$OLLAMA_PORT/" "$PROBE"
HOME=$HOME_DIR XDG_DATA_HOME=$HOME_DIR/data XDG_CACHE_HOME=$HOME_DIR/cache \
  XDG_CONFIG_HOME=$HOME_DIR/config TARNEL_TEST_READY_FILE=$EVENTS TARNEL_TEST_PROBE_SCRIPT=$PROBE \
  TARNEL_TEST_BLUESKY_URL=http://127.0.0.1:$BLUESKY_PORT \
  TARNEL_TEST_OLLAMA_URL=http://127.0.0.1:$OLLAMA_PORT "$PROGRAM" >"$WORK/program.log" 2>&1 &
PROGRAM_PID=$!
PIDS+=("$PROGRAM_PID")

find_window() { xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | head -n1; }
window_shown() { [[ -n "$(find_window)" ]]; }
wait_for 30 window_shown
WINDOW=$(find_window)
if [[ -z "$WINDOW" ]]; then
  echo "not ok - no visible window titled \"$TITLE\" within 30 s"
  cat "$WORK/program.log"
  exit 1
fi
size_of() { xwininfo -id "$WINDOW" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
check "the window is titled \"$TITLE\"" test "$(xdotool getwindowname "$WINDOW")" = "$TITLE"
check "its inner size is 1400x900 (got $(size_of))" test "$(size_of)" = 1400x900
check "it is focused" test "$(xdotool getactivewindow 2>/dev/null)" = "$WINDOW"
check "it asks the window manager for a minimum size of 800x600" \
  bash -c "xprop -id $WINDOW WM_NORMAL_HINTS | grep -q 'minimum size: 800 by 600'"
check "it carries a 32x32 icon" bash -c "xprop -id $WINDOW _NET_WM_ICON | grep -q 'Icon (32 x 32)'"

xdotool windowsize "$WINDOW" 400 300
sleep 1
check "it cannot be made smaller than 800x600 (asked for 400x300, got $(size_of))" \
  test "$(size_of)" = 800x600
xdotool windowsize "$WINDOW" 1800 1000
sleep 1
check "it can be made larger (asked for 1800x1000, got $(size_of))" test "$(size_of)" = 1800x1000
xdotool windowsize "$WINDOW" 1400 900
sleep 1

# --- the page
check "the page's module ran and completed hello" wait_for 30 grep -q "^hello " "$EVENTS"
wait_for 15 grep -q "^paint " "$EVENTS"
sleep 1  # let the first frame after hello settle before the picture
SCREENSHOT=$ARTIFACTS/desktop-window.png
import -window root "$SCREENSHOT"
echo "# screenshot: $SCREENSHOT"
colours=$(import -window "$WINDOW" png:- | convert png:- -format %k info:)
check "the window shows a rendered page ($colours colours)" test "${colours:-0}" -gt 16

# Zoom keys and Ctrl+wheel leave the page as it is (a blinking caret may change a few pixels;
# zooming changes tens of thousands).
xdotool windowactivate --sync "$WINDOW" mousemove --window "$WINDOW" 700 600
sleep 0.3
import -window "$WINDOW" "$WORK/before-zoom.png"
xdotool key ctrl+plus ctrl+equal ctrl+KP_Add ctrl+minus ctrl+minus ctrl+KP_Subtract ctrl+0
xdotool key ctrl+plus keydown ctrl click 4 click 4 click 5 keyup ctrl
sleep 0.7
# A long view may scroll under the wheel; back to the top before the picture.
xdotool click 4 click 4
sleep 0.3
import -window "$WINDOW" "$WORK/after-zoom.png"
# The scroll bar at the right edge may show after the wheel: it is left out.
for shot in before after; do
  convert "$WORK/$shot-zoom.png" -crop 1380x900+0+0 +repage "$WORK/$shot-zoom.png"
done
changed=$(compare -metric AE -fuzz 10% "$WORK/before-zoom.png" "$WORK/after-zoom.png" null: 2>&1)
check "zoom keys and Ctrl+wheel do not zoom ($changed pixels changed)" test "${changed%.*}" -lt 500
check "the web view keeps its data in the data folder" \
  test -d "$HOME_DIR/data/com.quorvane.tarnel/webview"

# --- the header stays at the top while a long view scrolls
scrolled_far() { grep -qE '^scrolled ([5-9][0-9]{2}|[0-9]{4,}) ' "$EVENTS"; }
xdotool mousemove --window "$WINDOW" 700 600 click --repeat 10 --delay 50 5
check "the mouse wheel scrolls a long view" wait_for 10 scrolled_far
last_scroll=$(grep '^scrolled ' "$EVENTS" | tail -n1)
check "and the header stays at the top (${last_scroll% *})" \
  bash -c "[[ '$last_scroll' =~ ^scrolled\ [0-9]+\ header-top\ 0\  ]]"

# --- the Settings view: sign in, save the settings, switch to the dark theme (F9 starts the walk)
PREFS=$HOME_DIR/data/com.quorvane.tarnel/preferences.sqlite3
stored_settings() { sqlite3 "$PREFS" "SELECT value FROM preferences WHERE key LIKE '%user_settings'" 2>/dev/null; }
saved() {
  stored_settings | grep -q '"brandVoice":"Typed in the desktop window"' &&
    stored_settings | grep -q '"ollamaHost":"127.0.0.1"'
}
# type_into FIELD TEXT: once the walk asks for it, types the text on the keyboard.
type_into() {
  wait_for 20 grep -q "^type $1 " "$EVENTS" || return 1
  # To the focused window through XTEST: the web view ignores events sent to a window directly.
  xdotool key ctrl+a && xdotool type --delay 15 "$2"
}
xdotool windowactivate --sync "$WINDOW" key F9
type_into handle alice.test && type_into password "$APP_PASSWORD"
check "signing in shows the account" wait_for 30 grep -q "^signed-in " "$EVENTS"
check "the fake service got the handle and the app password as typed" bash -c "
  curl -sf http://127.0.0.1:$BLUESKY_PORT/__requests | grep -q 'identifier.*alice.test.*$APP_PASSWORD'"
type_into host 127.0.0.1 && type_into port "$OLLAMA_PORT" && type_into voice "Typed in the desktop window"
check "saving connects to the server at the typed address" wait_for 30 grep -q "^saved " "$EVENTS"
check "and stores the address and the brand voice" wait_for 15 saved
check "switching the theme turns the page dark" wait_for 15 grep -q "^dark " "$EVENTS"
sleep 0.5
import -window "$WINDOW" "$ARTIFACTS/desktop-settings-dark.png"
# The page body is slate-950 (#020617) in the dark theme.
corner=$(convert "$ARTIFACTS/desktop-settings-dark.png" -crop 1x1+5+300 -format '%[hex:p{0,0}]' info:)
check "and the window shows it (pixel $corner)" test "${corner:0:6}" = 020617
check "the settings walk reported no failure" bash -c "! grep -q '^settings-failed' '$EVENTS'"
check "the app password reached no log" bash -c "! grep -q '$APP_PASSWORD' '$WORK/program.log'"

# --- the search road (F10 starts it): a context pasted, every post rated, a reply copied
DATABASE=$HOME_DIR/data/com.quorvane.tarnel/quorvane-tarnel.sqlite3
xdotool windowactivate --sync "$WINDOW" key F10
type_into context "Sunspots seen from the desktop" && type_into keywords sunspots
check "a search shows every post rated" wait_for 40 grep -q "^searched " "$EVENTS"
check "and files the run in the history" bash -c \
  "sqlite3 '$DATABASE' 'SELECT record FROM history' | grep -q '\"totalPosts\":3'"
check "and tracks the three authors" test "$(sqlite3 "$DATABASE" 'SELECT count(*) FROM people')" = 3
check "a reply is drafted" wait_for 20 grep -q "^copy-at " "$EVENTS"
read -r _ COPY_X COPY_Y _ < <(grep "^copy-at " "$EVENTS" | tail -n1)
xdotool mousemove --window "$WINDOW" "$COPY_X" "$COPY_Y" click 1
check "to the system clipboard (got '$(xclip -o -selection clipboard 2>/dev/null)')" \
  wait_for 10 bash -c "xclip -o -selection clipboard 2>/dev/null | grep -qx 'Hello from the desktop'"
check "the search walk reported no failure" bash -c "! grep -q '^search-failed' '$EVENTS'"

# --- exporting the results: the native save dialog, the file where the user typed it
EXPORTED=$WORK/exports/sun-results.csv
mkdir -p "$WORK/exports"
xdotool windowactivate --sync "$WINDOW" key F11
wait_for 20 grep -q "^export-at " "$EVENTS"
read -r _ EXPORT_X EXPORT_Y _ < <(grep "^export-at " "$EVENTS" | tail -n1)
xdotool mousemove --window "$WINDOW" "$EXPORT_X" "$EXPORT_Y" click 1
save_dialog() { xdotool search --onlyvisible --name '^Save Export$' 2>/dev/null | head -n1; }
dialog_shown() { [[ -n "$(save_dialog)" ]]; }
check "\"Export CSV\" opens the save dialog" wait_for 20 dialog_shown
xdotool windowactivate --sync "$(save_dialog)" 2>/dev/null
sleep 0.5
# The name field holds the page's file name: copied out, then replaced by the typed path.
xdotool key ctrl+a ctrl+c && sleep 0.3
suggested() { xclip -o -selection clipboard 2>/dev/null; }
check "suggesting the page's file name (got '$(suggested)')" \
  bash -c "xclip -o -selection clipboard | grep -qE '^tarnel-results-sunspots-[0-9]{8}T[0-9]{6}Z\.csv$'"
xdotool key ctrl+a && xdotool type --delay 15 "$EXPORTED" && xdotool key Return
check "the export is written where it was typed" wait_for 20 grep -q "^download-finished file://$EXPORTED " "$EVENTS"
check "as UTF-8 CSV with the header and a row per rated post" bash -c "
  head -c 3 '$EXPORTED' | od -An -tx1 | grep -q 'ef bb bf' &&
  head -n1 '$EXPORTED' | grep -q 'uri,url,authorDid,authorHandle' &&
  test \$(grep -c ',77,false' '$EXPORTED') = 3"
# Cancelling the dialog cancels the download: nothing is written anywhere.
xdotool windowactivate --sync "$WINDOW" mousemove --window "$WINDOW" "$EXPORT_X" "$EXPORT_Y" click 1
wait_for 20 dialog_shown && xdotool windowactivate --sync "$(save_dialog)" 2>/dev/null
sleep 0.5
xdotool key Escape
check "cancelling the save dialog ends that download unwritten" \
  wait_for 20 grep -q "^download-finished - " "$EVENTS"
check "and writes no other file" bash -c "
  test \$(find '$HOME_DIR' '$WORK/exports' -name 'tarnel-results-*' | wc -l) = 0 &&
  test \$(ls '$WORK/exports' | wc -l) = 1"

# --- a second start brings the running window to the front instead of opening another core
start_again() {  # start_again LOG [VAR=value...]: the program once more, on the same data folder
  local log=$1
  shift
  env HOME=$HOME_DIR XDG_DATA_HOME=$HOME_DIR/data XDG_CACHE_HOME=$HOME_DIR/cache \
    XDG_CONFIG_HOME=$HOME_DIR/config "$@" timeout 20 "$PROGRAM" >"$log" 2>&1
}
window_count() { xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | wc -l; }
window_active() { test "$(xdotool getactivewindow 2>/dev/null)" = "$WINDOW"; }
xdotool windowminimize --sync "$WINDOW"
start_again "$WORK/second.log"
status=$?
check "a second start ends with status 0 (got $status)" test "$status" -eq 0
check "and says the program is already running" grep -q "already running" "$WORK/second.log"
check "the running window came to the front" wait_for 10 window_active
check "and it is still the only window ($(window_count))" test "$(window_count)" -eq 1
# Without a session bus the lock in the data folder keeps a second core off the same files.
start_again "$WORK/third.log" DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus"
status=$?
check "without a session bus a second start ends with status 0 too (got $status)" \
  test "$status" -eq 0
check "and names the data folder in use" \
  grep -q "already running with this data folder" "$WORK/third.log"
check "still one window ($(window_count))" test "$(window_count)" -eq 1

# --- a web process that dies after the start is replaced: the page starts afresh
started_again() { (($(grep -c "^hello " "$EVENTS") >= 2)); }
WEB_PROCESS=$(pgrep -P "$PROGRAM_PID" -x WebKitWebProces)
kill -KILL $WEB_PROCESS
check "after its web process died the page started afresh and completed hello again" \
  wait_for 30 started_again
check "and the host said so" grep -q "Web view process ended: " "$WORK/program.log"

# --- closing the window ends the program
check_window_closes "$WINDOW" "$PROGRAM_PID"
check "the page logged no error (program output below when it did)" \
  bash -c "! grep -E '^CONSOLE [A-Z]+ ERROR' '$WORK/program.log'"
# The host's own failure lines, and GLib's criticals and warnings.
check "the host reported no other failure (program output below when it did)" \
  bash -c "! grep -E 'Failed to (deliver|serve|load the window icon)|CRITICAL|-WARNING' '$WORK/program.log'"

# --- the session key in the system keyring --------------------------------------------------
# The walk above signed in with this session's keyring running: the key lies there, the session
# opens again in a window of another size, and the device key alone does not open it. Without a
# bus the program falls back to the device key; a session it seals so moves to the keyring at the
# next start with one.
KEYRING_PROBE=$WORK/keyring-probe.js
cat "$ROOT/tests/desktop/probe_helpers.js" - >"$KEYRING_PROBE" <<'EOF_KEYRING_PROBE'
(() => {
  // The values the page sends in hello, read as it reads them (the core's field order).
  post('fingerprint ' + JSON.stringify({
    ua: navigator.userAgent, lang: navigator.language, screenW: innerWidth, screenH: innerHeight,
    colorDepth: screen.colorDepth, pixelDepth: screen.pixelDepth,
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    hardwareConcurrency: navigator.hardwareConcurrency || 0,
  }));
  const settings = async () => {
    byText('header nav a', 'Settings').click();
    await settle('session key line', () => document.querySelector('[data-testid="session-key"]'));
  };
  // F8: the account section as it stands; F7: sign in.
  const report = async () => {
    await settings();
    const line = document.querySelector('[data-testid="session-key"]').textContent.trim();
    post(`account ${shows('Logged in as @alice.test') ? 'signed-in' : 'signed-out'} ${line}`);
  };
  const signIn = async () => {
    await settings();
    fill('input[autocomplete="username"]', 'alice.test');
    fill('input[type="password"]', '@PASSWORD@');
    await settle('enabled Login', () => !byText('main button', 'Login').disabled);
    byText('main button', 'Login').click();
    await settle('sign-in', () => shows('Logged in as @alice.test'));
    post('keyring-signed-in');
  };
  addEventListener('keydown', (event) => {
    if (event.key === 'F8') report().catch((error) => post(`account-failed ${error.message}`));
    if (event.key === 'F7') signIn().catch((error) => post(`account-failed ${error.message}`));
  });
})();
EOF_KEYRING_PROBE
sed -i "s/@PASSWORD@/$APP_PASSWORD/" "$KEYRING_PROBE"
# keyring_start NAME [env options...]: the program in a 1100x700 window, until its start-up ends.
keyring_start() {
  KEYRING_RUN=$1
  shift
  env "$@" HOME=$HOME_DIR XDG_DATA_HOME=$HOME_DIR/data XDG_CACHE_HOME=$HOME_DIR/cache \
    XDG_CONFIG_HOME=$HOME_DIR/config TARNEL_TEST_READY_FILE=$WORK/$KEYRING_RUN.events \
    TARNEL_TEST_PROBE_SCRIPT=$KEYRING_PROBE TARNEL_TEST_WINDOW_SIZE=1100x700 \
    TARNEL_TEST_BLUESKY_URL=http://127.0.0.1:$BLUESKY_PORT "$PROGRAM" >"$WORK/$KEYRING_RUN.log" 2>&1 &
  KEYRING_PID=$!
  PIDS+=("$KEYRING_PID")
  wait_for 30 grep -q "App initialized successfully" "$WORK/$KEYRING_RUN.log" &&
    wait_for 10 window_shown
}
keyring_log() { grep -qF "$1" "$WORK/$KEYRING_RUN.log"; }
# keyring_press KEY EVENT: presses the key in the window and waits for the probe's event.
keyring_press() {
  xdotool windowactivate --sync "$(find_window)" key "$1" 2>/dev/null
  wait_for 30 grep -qE "^($2|account-failed) " "$WORK/$KEYRING_RUN.events"
}
keyring_account() { grep "^account " "$WORK/$KEYRING_RUN.events" | tail -n1 | sed -E 's/^account (.*) [0-9]+$/\1/'; }
keyring_stop() {
  wmctrl -i -c "$(find_window)" 2>/dev/null
  wait_for 15 bash -c "! kill -0 $KEYRING_PID 2>/dev/null"
}
stored_session() {
  sqlite3 "$PREFS" "SELECT value FROM preferences WHERE key LIKE '%bluesky_session'" 2>/dev/null
}
# "opens" or "shut": the stored session under the key derived from this run's window values.
device_key_opens() {
  grep "^fingerprint " "$WORK/$KEYRING_RUN.events" | head -n1 |
    sed -E 's/^fingerprint (.*) [0-9]+$/\1/' >"$WORK/fingerprint.json"
  stored_session >"$WORK/stored-session"
  /usr/bin/python3 - "$WORK/fingerprint.json" "$WORK/stored-session" <<'EOF_ORACLE'
import base64, hashlib, sys
import nacl.exceptions, nacl.secret
fingerprint = open(sys.argv[1], 'rb').read().rstrip(b'\n')
stored = open(sys.argv[2]).read().strip()
sealed = base64.b64decode(stored.removeprefix('keyring:'))
key = hashlib.pbkdf2_hmac('sha256', fingerprint, b'QuorvaneTarnelSalt', 100000, 32)
try:
    nacl.secret.SecretBox(key).decrypt(sealed[24:], sealed[:24])
    print('opens')
except nacl.exceptions.CryptoError:
    print('shut')
EOF_ORACLE
}
ITEM=$(secret-tool search --all purpose session-key 2>&1)
check "signing in put the session key in the keyring, under the program's schema and label" \
  bash -c "grep -qx 'label = Quorvane Tarnel: Bluesky session key' <<<'$ITEM' &&
    grep -qx 'schema = com.quorvane.tarnel.SessionKey' <<<'$ITEM'"
sealed_under_keyring() { [[ "$(stored_session)" == keyring:* ]]; }
sealed_under_device() { [[ -n "$(stored_session)" && "$(stored_session)" != keyring:* ]]; }
check "and the stored session is sealed under it" sealed_under_keyring

if keyring_start restart; then
  check "a restart in a window of another size ($(size_of)) says the keyring holds the key" \
    keyring_log "Session key: system keyring"
  check "and restores the session" keyring_log "Session restored: alice.test"
  keyring_press F8 account
  check "the account section shows it, and where the key lives ($(keyring_account))" \
    test "$(keyring_account)" = "signed-in Session key: system keyring"
  check "the stored session does not open with the device key alone" \
    test "$(device_key_opens)" = shut
  keyring_stop
else
  check "the program restarts in a window of another size" false
fi

if keyring_start no-bus -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR; then
  check "without a session bus the device key is in use, and the console says so" \
    keyring_log "Session key: derived from this device (no session bus)"
  check "a keyring-sealed session is then no stored session, with a console line" \
    keyring_log "Stored session not restored, sign in again: its key is in the system keyring"
  keyring_press F8 account
  check "the account section shows signed out ($(keyring_account))" \
    test "$(keyring_account)" = "signed-out Session key: derived from this device"
  keyring_press F7 keyring-signed-in
  check "signing in there seals the session under the device key" sealed_under_device
  check "which opens it (the check above is sound)" test "$(device_key_opens)" = opens
  keyring_stop
else
  check "the program starts without a session bus" false
fi

if keyring_start move-over; then
  check "the next start with the keyring moves the session to the keyring's key" \
    keyring_log "Moved the stored session to the system keyring's key"
  check "and restores it" keyring_log "Session restored: alice.test"
  check "it no longer opens with the device key" test "$(device_key_opens)" = shut
  keyring_stop
else
  check "the program starts again with the keyring" false
fi
check "no keyring run failed in its probe" bash -c "! grep -qh '^account-failed' '$WORK'/*.events"
check "no key or token reached a log" bash -c "
  ! grep -qE 'accessJwt|refreshJwt|$APP_PASSWORD' '$WORK'/restart.log '$WORK'/no-bus.log '$WORK'/move-over.log"
# --- end of the session key checks -----------------------------------------------------------

if ((failures)); then
  echo "--- program output"
  cat "$WORK/program.log"
  echo "--- probe events"
  grep -v '^scrolled ' "$EVENTS"
  echo "$failures desktop check(s) failed"
  exit 1
fi
echo "All desktop checks passed"
