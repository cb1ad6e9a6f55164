#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test.
# GUI tests need an X display: an Xvfb is started when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_FUZZERS=ON >/dev/null
cmake --build build -j"$(nproc)"

xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  display=:$(( 90 + RANDOM % 400 ))
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
fi

ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
