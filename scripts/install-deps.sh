#!/usr/bin/env bash
# Installs what building and testing need and is missing: Debian packages, then the locked npm
# packages. Safe to run again; does nothing when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libsqlite3-dev nlohmann-json3-dev libasio-dev libbrotli-dev libgumbo-dev libcpp-httplib-dev
  libicu-dev libidn2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
  xvfb xauth xdotool x11-utils imagemagick chromium brotli fonts-dejavu-core fonts-liberation fonts-noto-color-emoji
  python3 python3-nacl locales dbus
  libsecret-1-dev gnome-keyring libsecret-tools
  at-spi2-core gir1.2-atspi-2.0 python3-gi
  librsvg2-bin icoutils openbox wmctrl desktop-file-utils sqlite3 curl xclip
  dpkg-dev lintian man-db clang libclang-rt-14-dev
)

missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
# node and npm may come from outside Debian; only install them when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs || "$package" == npm ]] || filtered+=("$package")
  done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

for folder in web tests/e2e; do
  [[ -f "$folder/package.json" ]] || continue
  stamp="$folder/node_modules/.installed-lock"
  if [[ ! -f "$stamp" || "$folder/package-lock.json" -nt "$stamp" ]]; then
    (cd "$folder" && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
done
