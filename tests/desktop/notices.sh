#!/usr/bin/env bash
# The program's notices reach the desktop's notification server, and clicking one brings the
# window forward with History at the notice's group. In a private Xvfb with openbox and a session
# bus of its own (with a keyring), on which fake_notifications.py plays the notification server
# and records each call. Three runs of the program:
# - a freedesktop.org server (org.freedesktop.Notifications) alone, which GLib must pick by itself
#   on such a plain bus (GNOTIFICATION_BACKEND is left unset); the notices are raised through the
#   test hook's action "test-notice", which hands them to the host as the core does, from a
#   thread other than GTK's, so that their text, replacing and clicks are the test's to choose;
# - the whole road against the fake Bluesky service and Ollama server: sign in, search, watch the
#   search's group every 5 s; a new relevant post's notice opens History;
# - beside it a desktop shell's org.gtk.Notifications, which GLib prefers, as on GNOME.
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD_DIR=${TARNEL_BUILD_DIR:-$ROOT/build/default}
PROGRAM=$BUILD_DIR/src/desktop/quorvane-tarnel
TITLE="Quorvane Tarnel"
APP_ID=com.quorvane.tarnel
# Debian's Python, which has the GObject bindings (a python3 earlier on PATH may not).
PYTHON=/usr/bin/python3

if [[ ! -x "$PROGRAM" ]]; then
  echo "not ok - no desktop program at $PROGRAM (build it first)"
  exit 1
fi
source "$ROOT/tests/lib/checks.sh"

# The keyring keeps the session key of the sign-in below.
if ! start_xvfb || ! start_window_manager || ! start_session_bus || ! start_keyring; then
  echo "not ok - could not start Xvfb, openbox, a session bus and its keyring"
  cat "$WORK"/*.log
  exit 1
fi
RECORD=$WORK/notifications.jsonl
touch "$RECORD"
start_server() {  # start_server NAME [--gtk]
  "$PYTHON" "$ROOT/tests/desktop/fake_notifications.py" "$RECORD" "${@:2}" >"$WORK/$1.out" \
    2>"$WORK/$1.log" &
  PIDS+=($!)
  wait_for 10 grep -q '^ready' "$WORK/$1.out" && return
  echo "not ok - the fake notification server $1 did not start"
  cat "$WORK/$1.log"
  exit 1
}
start_server freedesktop

HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
# Beside the page (sharing its document, not its code): reports each view the page shows, by its
# route; F9 signs in, searches and starts a watch of the search's group, every 5 s (an interval
# never offered, which a test may set: here by giving the choice that option).
PROBE=$WORK/probe.js
cat "$ROOT/tests/desktop/probe_helpers.js" - >"$PROBE" <<'EOF_PROBE'
(() => {
  let shown = null;
  setInterval(() => {
    const link = document.querySelector('header nav a[aria-current="page"]');
    const view = link ? link.getAttribute('href') : '-';
    if (view === shown) return;
    shown = view;
    post(`view ${view}`);
  }, 100);
  const choose = (select, value) => {
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  };
  const startWatch = async () => {
    byText('header nav a', 'Settings').click();
    await settle('Settings view', () => document.querySelector('#ollama-host'));
    fill('input[autocomplete="username"]', 'alice.test');
    fill('input[type="password"]', '@PASSWORD@');
    await settle('enabled Login', () => !byText('main button', 'Login').disabled);
    byText('main button', 'Login').click();
    await settle('sign-in', () => shows('Logged in as @alice.test'));
    fill('#ollama-host', '127.0.0.1');
    fill('#ollama-port', '@OLLAMA_PORT@');
    byText('main button', 'Save Settings').click();
    await settle('connection', () => shows('Ollama Connected'));
    const model = document.querySelector('#selected-model');
    await settle('model list', () => [...model.options].some((option) => option.value === 'llama3'));
    choose(model, 'llama3');
    byText('header nav a', 'Search').click();
    await settle('Search view', () => document.querySelector('#search-keywords'));
    byText('main button', 'Paste Text').click();
    await settle('context field', () => document.querySelector('textarea[aria-label="Context"]'));
    fill('textarea[aria-label="Context"]', 'Sunspots seen from the desktop');
    fill('#search-keywords', 'sunspots');
    // The button says so once the core holds the context.
    await settle('Search & Score', () => byText('main button', 'Search & Score'));
    byText('main button', 'Search & Score').click();
    const cards = () => [...document.querySelectorAll('article.post-card')];
    await settle('rated post', () =>
      cards().length === 1 && cards()[0].innerText.includes('77% Relevant') &&
      !document.querySelector('[data-testid="progress-panel"]'), 30000);
    byText('header nav a', 'History').click();
    await settle('Watch button', () => document.querySelector('[data-watch-toggle]'));
    document.querySelector('[data-watch-toggle]').click();
    await settle('watch', () => document.querySelector('[data-watch="on"]'));
    const every = document.querySelector('[data-watch] select');
    every.append(new Option('5 s', '5'));
    choose(every, '5');
    await settle('short interval', () => shows('Watching every 5 s'));
    byText('header nav a', 'Search').click();  // so that the notice is what opens History
    await settle('Search view', () => document.querySelector('#search-keywords'));
    post('watching');
  };
  addEventListener('keydown', (event) => {
    if (event.key === 'F9') startWatch().catch((error) => post(`watch-failed ${error.message}`));
  });
})();
EOF_PROBE
find_window() { xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | head -n1; }
window_shown() { [[ -n "$(find_window)" ]]; }
# start_program NAME [VAR=value...]: sets EVENTS, LOG, PROGRAM_PID and WINDOW
start_program() {
  EVENTS=$WORK/$1.events
  LOG=$WORK/$1.log
  env -u GNOTIFICATION_BACKEND -u GTK_USE_PORTAL "${@:2}" HOME=$HOME_DIR XDG_DATA_HOME=$HOME_DIR/data \
    XDG_CACHE_HOME=$HOME_DIR/cache XDG_CONFIG_HOME=$HOME_DIR/config TARNEL_TEST_READY_FILE=$EVENTS \
    TARNEL_TEST_PROBE_SCRIPT=$PROBE "$PROGRAM" >"$LOG" 2>&1 &
  PROGRAM_PID=$!
  PIDS+=("$PROGRAM_PID")
  if ! wait_for 30 window_shown || ! wait_for 30 grep -qs "^hello " "$EVENTS" ||
    ! wait_for 10 grep -q "^view " "$EVENTS"; then
    echo "not ok - the program did not show its page within 70 s"
    cat "$LOG"
    exit 1
  fi
  WINDOW=$(find_window)
}
# GLib's criticals and warnings (a notice it could not send among them), and the host's own.
check_clean_log() {
  check "GLib and the host reported no failure (program output below when they did)" \
    bash -c "! grep -E 'CRITICAL|-WARNING|unable to send|No session bus' '$LOG'"
}

# activate [--shell] ACTION [STRING...]: the program's action over the session bus, as another
# program activates it (with --shell as a desktop shell does); its target is the strings, if any.
activate() {
  local method=(org.gtk.Actions Activate)
  [[ $1 == --shell ]] && method=(org.freedesktop.Application ActivateAction) && shift
  "$PYTHON" - "$APP_ID" "${method[@]}" "$@" <<'EOF_ACTIVATE'
import sys
from gi.repository import Gio, GLib
app, interface, method, action, *strings = sys.argv[1:]
if not strings:
    target = []
elif len(strings) == 1:
    target = [GLib.Variant("s", strings[0])]
else:
    target = [GLib.Variant("(" + "s" * len(strings) + ")", tuple(strings))]
Gio.bus_get_sync(Gio.BusType.SESSION).call_sync(
    app, "/" + app.replace(".", "/"), interface, method,
    GLib.Variant("(sava{sv})", (action, target, {})), None, Gio.DBusCallFlags.NONE, -1, None)
EOF_ACTIVATE
}
raise_notice() { activate test-notice "$@"; }  # raise_notice ID TITLE BODY GROUP
calls() { grep -c "\"call\": \"$1\"" "$RECORD"; }  # calls METHOD: how many the server had
notify_count() { calls Notify; }
reached() { (($(calls "$1") >= $2)); }  # reached METHOD COUNT: for wait_for, which repeats it
# call_field METHOD N FIELD[.FIELD...]: a field of the server's Nth call of the method, as JSON.
call_field() {
  "$PYTHON" -c '
import json, sys
calls = [c for c in map(json.loads, open(sys.argv[1])) if c["call"] == sys.argv[2]]
value = calls[int(sys.argv[3]) - 1]
for key in sys.argv[4].split("."):
    value = value.get(key) if isinstance(value, dict) else None
print(json.dumps(value, ensure_ascii=False))' "$RECORD" "$@"
}
notify_field() { call_field Notify "$@"; }  # notify_field N FIELD
json() { "$PYTHON" -c 'import json, sys; print(json.dumps(sys.argv[1], ensure_ascii=False))' "$1"; }
click() {  # click ID ACTION: the user clicks the notification (or one of its buttons)
  dbus-send --session --print-reply --dest=org.freedesktop.Notifications \
    /org/freedesktop/Notifications org.freedesktop.Notifications.Click "uint32:$1" "string:$2" >/dev/null
}
shown_groups() { grep -c "^show-group " "$EVENTS"; }
history_shown() { grep -c "^view /history " "$EVENTS"; }  # how often the page showed History
on_another_view() { ((!$(history_shown))); }
on_history_again() { (($(history_shown) > HISTORY_SHOWN)); }  # than HISTORY_SHOWN times before
window_active() { test "$(xdotool getactivewindow 2>/dev/null)" = "$WINDOW"; }

# --- a notice reaches the server, as the desktop shows it
start_program freedesktop
check "the page starts on another view than History" on_another_view
TITLE_A="3 new relevant posts for 'климат «policy» 気候 🌍'"
BODY_A=$'@sun1.test: Sunspots & <storms> over the harbour\n@sun2.test: «Солнце»'
raise_notice watch-1 "$TITLE_A" "$BODY_A" group-a
check "GLib picks the freedesktop.org notification server on a plain session bus" \
  wait_for 15 reached Notify 1
check "the notice's title is the notification's summary, in any script" \
  test "$(notify_field 1 summary)" = "$(json "$TITLE_A")"
check "and its text the body, unchanged" test "$(notify_field 1 body)" = "$(json "$BODY_A")"
check "it has a default action, which a click invokes ($(notify_field 1 actions))" \
  test "$(notify_field 1 actions)" = '["default", ""]'
check "normal urgency, and the program's desktop entry ($(notify_field 1 hints))" \
  test "$(notify_field 1 hints.urgency) $(notify_field 1 hints.desktop-entry)" = "1 \"$APP_ID\""
OWNER=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetNameOwner "string:$APP_ID" | tr -d ' ')
check "sent by the running copy, which owns $APP_ID on the bus" \
  test "$(notify_field 1 sender)" = "\"$OWNER\""
FIRST=$(notify_field 1 id)

# --- a newer notice of the same group replaces it; another group's is a notification of its own
raise_notice watch-1 "5 new relevant posts for 'climate policy'" "" group-a
raise_notice watch-2 "1 new relevant post for 'sunspots'" "From @sun3.test" group-b
check "two more notices reach the server" wait_for 15 reached Notify 3
check "the group's newer notice replaces its first (replaces id $(notify_field 2 replaces_id))" \
  test "$(notify_field 2 replaces_id)" = "$FIRST"
check "and has no body when the notice has none" test "$(notify_field 2 body)" = '""'
check "another group's notice replaces nothing" test "$(notify_field 3 replaces_id)" = 0
SECOND=$(notify_field 3 id)
check "and is shown beside it (id $SECOND)" test "$SECOND" != "$FIRST"

# --- clicking a notice brings the window forward on its group
xdotool windowminimize --sync "$WINDOW"
HISTORY_SHOWN=0
click "$FIRST" default
check "clicking the first group's notice shows that group" \
  wait_for 10 grep -q "^show-group group-a " "$EVENTS"
check "the window came to the front" wait_for 10 window_active
check "and the page shows History" wait_for 10 on_history_again
xdotool windowminimize --sync "$WINDOW"
click "$SECOND" default
check "clicking the other group's notice shows the other group" \
  wait_for 10 grep -q "^show-group group-b " "$EVENTS"
check "and brings the window forward again" wait_for 10 window_active

# --- another program on the bus activating the action with no group is ignored
activate show-group ""
activate test-notice after-empty "A notice after the empty group" "" group-c
wait_for 15 reached Notify 4
check "a show-group without a group id is ignored ($(shown_groups) groups shown)" \
  test "$(shown_groups)" -eq 2

check_window_closes "$WINDOW" "$PROGRAM_PID"
check_clean_log

# --- the whole road: a watched group's check finds a new relevant post; its notice opens History
start_fakes || exit 1
APP_PASSWORD=notice-app-pw-$RANDOM$RANDOM
control "$BLUESKY_PORT" /__account "{\"handle\":\"alice.test\",\"did\":\"did:plc:desk\",\"password\":\"$APP_PASSWORD\"}"
add_post() {  # add_post N TEXT TIME: the post of sunN.test, found by a search of its words
  control "$BLUESKY_PORT" /__profile "{\"did\":\"did:plc:sun$1\",\"handle\":\"sun$1.test\",\"displayName\":\"Sun $1\"}"
  control "$BLUESKY_PORT" /__post "{\"uri\":\"at://did:plc:sun$1/app.bsky.feed.post/p$1\",\"cid\":\"c$1\",
    \"author\":{\"did\":\"did:plc:sun$1\",\"handle\":\"sun$1.test\",\"displayName\":\"Sun $1\"},
    \"record\":{\"text\":\"$2\",\"createdAt\":\"$3\"},\"indexedAt\":\"$3\",
    \"likeCount\":0,\"repostCount\":0,\"replyCount\":0}"
}
add_post 1 "Sunspots over the harbour" 2026-12-15T08:00:00.000Z
control "$OLLAMA_PORT" /__models '["llama3"]'
control "$OLLAMA_PORT" /__script '[{"match":"Rate this post'"'"'s relevance","text":"77","repeat":true}]'
sed -i -e "s/@PASSWORD@/$APP_PASSWORD/" -e "s/@OLLAMA_PORT@/$OLLAMA_PORT/" "$PROBE"
NOTIFIED=$(notify_count)
start_program watch TARNEL_TEST_BLUESKY_URL=http://127.0.0.1:$BLUESKY_PORT \
  TARNEL_TEST_OLLAMA_URL=http://127.0.0.1:$OLLAMA_PORT
xdotool windowactivate --sync "$WINDOW" key F9
watching() { wait_for 90 grep -qE "^(watching|watch-failed) " "$EVENTS" && grep -q "^watching " "$EVENTS"; }
check "signed in, a search's group is watched every 5 s" watching
NEW_POST="Sunspots storm tonight: bright flares & green skies"
add_post 2 "$NEW_POST" "$(date -u +%Y-%m-%dT%H:%M:%S.000Z)"
check "a check finds the new post relevant, and its notice reaches the server" \
  wait_for 60 reached Notify $((NOTIFIED + 1))
NOTIFIED=$(notify_count)
check "titled with the count and the keywords ($(notify_field $NOTIFIED summary))" \
  test "$(notify_field $NOTIFIED summary)" = "\"1 new relevant post for 'sunspots'\""
check "telling the post ($(notify_field $NOTIFIED body))" \
  test "$(notify_field $NOTIFIED body)" = "$(json "$NEW_POST")"
xdotool windowminimize --sync "$WINDOW"
HISTORY_SHOWN=$(history_shown)
click "$(notify_field $NOTIFIED id)" default
check "clicking it brings the window forward" wait_for 10 window_active
check "with History open" wait_for 10 on_history_again
check "and the watch's own group shown" bash -c "grep '^show-group ' '$EVENTS' | grep -qv '^show-group group-'"
check_window_closes "$WINDOW" "$PROGRAM_PID"
check_clean_log
check "no key or token reached the log" bash -c "! grep -qE 'accessJwt|refreshJwt|$APP_PASSWORD' '$LOG'"

# --- with a desktop shell's notifications on the bus (as on GNOME) GLib hands notices to it,
# and the shell activates the action itself when one is clicked
NOTIFIED=$(notify_count)
start_server gtk --gtk
start_program shell
check "the page starts on another view than History again" on_another_view
raise_notice watch-1 "$TITLE_A" "$BODY_A" group-a
check "with org.gtk.Notifications on the bus GLib hands the notice to the shell" \
  wait_for 15 reached AddNotification 1
check "as the program's, under the notice's id" test \
  "$(call_field AddNotification 1 app_id) $(call_field AddNotification 1 id)" = "\"$APP_ID\" \"watch-1\""
shell_field() { call_field AddNotification 1 "notification.$1"; }
shell_text() { test "$(shell_field title)" = "$(json "$TITLE_A")" -a "$(shell_field body)" = "$(json "$BODY_A")"; }
check "with its title and body" shell_text
check "normal priority, and the group as the click's target ($(call_field AddNotification 1 notification))" \
  test "$(shell_field priority) $(shell_field default-action) $(shell_field default-action-target)" = \
  '"normal" "app.show-group" "group-a"'
check "and nothing to the freedesktop.org server" test "$(notify_count)" -eq "$NOTIFIED"
xdotool windowminimize --sync "$WINDOW"
HISTORY_SHOWN=0
activate --shell show-group group-a
check "the shell's click shows the group" wait_for 10 grep -q "^show-group group-a " "$EVENTS"
check "and brings the window forward" wait_for 10 window_active
check "on History" wait_for 10 on_history_again
check_window_closes "$WINDOW" "$PROGRAM_PID"
check_clean_log

if ((failures)); then
  for run in freedesktop watch shell; do
    echo "--- program output ($run)"
    cat "$WORK/$run.log"
    echo "--- probe events ($run)"
    cat "$WORK/$run.events"
  done
  echo "--- notification server calls"
  cat "$RECORD" "$WORK/freedesktop.log" "$WORK/gtk.log"
  echo "$failures notification check(s) failed"
  exit 1
fi
echo "All notification checks passed"
