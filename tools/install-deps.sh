#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Quiet and idempotent: does nothing when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libboost-all-dev libpoco-dev libssl-dev libplist-dev libarchive-dev zlib1g-dev
  libgtest-dev
  juce-modules-source libfreetype-dev libx11-dev libxrandr-dev libxinerama-dev
  libxcursor-dev libxext-dev libasound2-dev libgl-dev libcurl4-openssl-dev
  clang libclang-rt-14-dev clang-format
  xvfb x11-apps xdotool imagemagick xdg-utils
  nginx-light openssl ca-certificates curl tinyproxy
  pkexec
  dpkg-dev file
  strace util-linux
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
