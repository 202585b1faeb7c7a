#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Safe to run again: when everything is there already it changes nothing and
# does not touch the network. Runs as root (CI) or through sudo.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev libasio-dev libcurl4-openssl-dev
  nlohmann-json3-dev libsodium-dev libbrotli-dev brotli libspdlog-dev libfmt-dev zlib1g-dev libicu-dev
  # web process sandbox
  bubblewrap
  # unit tests, update signatures
  googletest libgtest-dev libgmock-dev minisign
  # the unit suite's check that it reaches nothing but loopback
  strace
  # the real window under a virtual display
  xvfb xauth xdotool x11-utils wmctrl imagemagick openbox fonts-dejavu-core
  # page tests in a real browser engine
  chromium
  # end-to-end tests: private network namespace, test CA, loopback servers
  iproute2 util-linux openssl ca-certificates python3 procps
  # the desktop entry: its check, the install's database refresh, gio open
  desktop-file-utils libglib2.0-bin
)
# Node.js and npm may come from elsewhere (a newer Node.js carries its own
# npm, which Debian's npm package would conflict with).
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all packages present"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
