#!/usr/bin/env bash
# The Debian package as a user gets it: made by CPack from the build, its control fields read,
# checked by Debian's lintian (no errors, and none of the warnings it once had), unpacked into
# a scratch root with dpkg -x (nothing is installed on this machine), its desktop
# entry validated and its Exec resolved inside that root, and the installed program started in
# a private Xvfb until its page sends hello (TARNEL_TEST_READY_FILE).
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD_DIR=${TARNEL_BUILD_DIR:-$ROOT/build/default}
source "$ROOT/tests/lib/checks.sh"

if ! (cd "$BUILD_DIR" && cpack -B "$WORK/out") >"$WORK/cpack.log" 2>&1; then
  echo "not ok - cpack failed"
  cat "$WORK/cpack.log"
  exit 1
fi
DEB=$(find "$WORK/out" -maxdepth 1 -name '*.deb' | head -n1)
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt")
field() { dpkg-deb -f "$DEB" "$1"; }
check "cpack made quorvane-tarnel_${VERSION}_$(dpkg --print-architecture).deb" \
  test "$(basename "$DEB")" = "quorvane-tarnel_${VERSION}_$(dpkg --print-architecture).deb"
check "its version is the build's ($(field Version))" test "$(field Version)" = "$VERSION"
check "it names a maintainer with an address ($(field Maintainer))" \
  bash -c "grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>\$' <<<'$(field Maintainer)'"
check "its description calls it a desktop application" \
  bash -c "dpkg-deb -f '$DEB' Description | grep -q 'desktop application'"
# Continuation lines start with one space; a CMake list would put ";" there.
check "its long description reads as text, in lines of at most 80 characters" \
  bash -c "dpkg-deb -f '$DEB' Description | tail -n +2 | awk 'length > 80 || /^ ;|^;/ {bad=1} END {exit bad}'"
lintian --tag-display-limit 0 "$DEB" >"$WORK/lintian.log" 2>&1
check "lintian finds no error" bash -c "! grep -q '^E:' '$WORK/lintian.log'"
for tag in malformed-contact no-changelog no-copyright-file extended-description-line-too-long \
  no-manual-page; do
  check "lintian no longer reports $tag" bash -c "! grep -q ' $tag' '$WORK/lintian.log'"
done
# Computed by dpkg-shlibdeps from what the program links: the web view and the core's libraries.
DEPENDS=$(field Depends)
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libsodium23 libsqlite3-0 libc6; do
  check "it depends on $library" bash -c "tr ',' '\n' <<<'$DEPENDS' | grep -q '^ *$library\\b'"
done
check "every file lies under /usr" bash -c "! dpkg-deb -c '$DEB' | awk '{print \$6}' | grep -v '^\\./usr/' | grep -v '^\\./\$'"

INSTALLED=$WORK/root
dpkg -x "$DEB" "$INSTALLED"
ENTRY=$INSTALLED/usr/share/applications/com.quorvane.tarnel.desktop
check "the desktop entry validates" desktop-file-validate "$ENTRY"
check "its manual page reads" bash -c "man -l '$INSTALLED/usr/share/man/man1/quorvane-tarnel.1.gz' 2>&1 | grep -q 'research and join conversations on Bluesky'"
EXEC=$(sed -n 's/^Exec=//p' "$ENTRY" | cut -d' ' -f1)
PROGRAM=$(PATH=$INSTALLED/usr/bin type -P "$EXEC")
check "its Exec ($EXEC) resolves to the packaged program" \
  test "$PROGRAM" = "$INSTALLED/usr/bin/quorvane-tarnel" -a -x "$PROGRAM"
ICON=$(sed -n 's/^Icon=//p' "$ENTRY")
for size in 32 128 256 512; do
  file=$INSTALLED/usr/share/icons/hicolor/${size}x${size}/apps/$ICON.png
  check "its icon $ICON comes in ${size}x${size}" \
    bash -c "identify -format '%wx%h' '$file' | grep -qx ${size}x${size}"
done
check "the program is stripped" bash -c "! readelf -S '$PROGRAM' | grep -q '\\.debug_info'"
check "every library it needs is found" bash -c "! ldd '$PROGRAM' | grep -q 'not found'"

# --- the installed program starts and its page says hello
if ! start_xvfb; then
  echo "not ok - could not start Xvfb"
  exit 1
fi
HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
EVENTS=$WORK/events
# No session bus: a copy of the program that runs on this machine's own bus would otherwise
# take the start as its own and the packaged one would end at once.
HOME=$HOME_DIR XDG_DATA_HOME=$HOME_DIR/data \
  XDG_CACHE_HOME=$HOME_DIR/cache XDG_CONFIG_HOME=$HOME_DIR/config TARNEL_TEST_READY_FILE=$EVENTS \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" "$PROGRAM" >"$WORK/program.log" 2>&1 &
PIDS+=($!)
check "the installed program's page completed hello" wait_for 60 grep -qs "^hello " "$EVENTS"

if ((failures)); then
  echo "--- lintian"
  cat "$WORK/lintian.log"
  echo "--- cpack"
  cat "$WORK/cpack.log"
  echo "--- program output"
  cat "$WORK/program.log"
  echo "$failures package check(s) failed"
  exit 1
fi
echo "All package checks passed"
