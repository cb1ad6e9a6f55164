#!/usr/bin/env bash
# The end-to-end demo: publish release 2.0 of a demo product on a local server and
# let the updater download, verify, install and relaunch it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

echo "Built. The end-to-end demo (publish a release on a local server, run the updater"
echo "against it in a window, relaunch the updated product) is not wired up yet."
