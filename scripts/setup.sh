#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages and npm.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config clang
  libboost1.81-all-dev libboost-url1.81-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libcli11-dev libspdlog-dev libfmt-dev libzip-dev zlib1g-dev unzip
  libgtest-dev libgmock-dev googletest libbenchmark-dev libsimdjson-dev
  bubblewrap iproute2 util-linux procps tmux hyperfine
  libx11-dev libxext-dev libxtst-dev libxres-dev libxss-dev libxft-dev libxcomposite-dev libturbojpeg0-dev xvfb openbox xdotool x11-utils strace
  libgtk-3-dev imagemagick
  shellcheck dash chromium fonts-noto-cjk
  stunnel4 tinyproxy nftables microsocks sqlite3
  espeak-ng sox
  libatspi2.0-dev at-spi2-core dbus python3-gi gir1.2-gtk-3.0 gir1.2-atspi-2.0
  libsecret-1-dev gnome-keyring libsecret-tools libxml2-dev
  mousepad featherpad gnome-calculator thunar gnome-text-editor firefox-esr qpdfview qterminal galculator
  lintian zenity man-db  # man-db: the product test reads the manual page as `man` shows it
  python3  # scripts/long_functions.py
)
# Node and npm come with the machine on some images (not always from Debian's npm package).
command -v node >/dev/null 2>&1 || APT_PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm peers for the end-to-end tests (real agent CLIs and the ACP SDK).
if [ -f testing/peers/package.json ]; then
  stamp=testing/peers/node_modules/.corvane-stamp
  want=$(sha256sum testing/peers/package.json testing/peers/package-lock.json 2>/dev/null | sha256sum | cut -c1-16)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: installing npm peers"
    (cd testing/peers && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
    echo "$want" > "$stamp"
  fi
fi
# Node-API headers for the desktop bridge module.
if [ -f bridge/package.json ]; then
  stamp=bridge/node_modules/.corvane-stamp
  want=$(sha256sum bridge/package.json bridge/package-lock.json 2>/dev/null | sha256sum | cut -c1-16)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: installing bridge headers"
    (cd bridge && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
    echo "$want" > "$stamp"
  fi
fi
echo "setup: ready"
