#!/usr/bin/env bash
# Installs everything the agent needs to build, run and be tested on Debian 12.
# Safe to run again: apt-get and npm ci skip what is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential g++ cmake ninja-build pkg-config clang
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libicu-dev libre2-dev uuid-dev libssl-dev libsecret-1-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev
  ffmpeg mediainfo
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  gnome-keyring dbus-daemon dbus-x11 libsecret-tools
  xvfb x11-apps x11-utils libx11-dev libxtst-dev imagemagick xauth
  chromium curl ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The machine's own Node.js is used when it has one (its npm is newer than Debian's).
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f ui/package-lock.json ]; then
  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
    (cd ui && npm ci --no-audit --no-fund)
  fi
fi
