#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs every test.
# GUI tests need an X display: an Xvfb is started when there is none.
set -euo pipefail
# The helper tests bless programs from build/: root refuses folders others can write.
umask 022
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

# Formatting: every C++ source as .clang-format lays it out (clang-format -i fixes it).
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
# Layers: no file includes a header of a layer it may not use (the table is in the script).
python3 tools/check-layers.py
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

# ThreadSanitizer: the library tests again, built with -fsanitize=thread into build-tsan
# (no window, no fuzzers). A race report fails the test that made it; tools/tsan.supp
# says which reports are not ours. Left out: the tests that run programs under a lowered
# address-space limit, which the sanitizer's own reservations cannot fit in.
tsan_flags="-fsanitize=thread"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_APP=OFF -DUPDATER_BUILD_FUZZERS=OFF \
  -DCMAKE_C_FLAGS="$tsan_flags" -DCMAKE_CXX_FLAGS="$tsan_flags" >/dev/null
cmake --build build-tsan -j"$(nproc)"
TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" \
  -E '^RootSideTest\.(TheCallersLimitsStayWithTheCaller|OnlyLimitsBelowWhatAnInstallNeedsRefuseAndTheRefusalSaysWhich)$' \
  "$@"

# libFuzzer targets: a separate clang build with sanitizers, then each target runs briefly
# on its seeds (tests/fuzz/corpus/<name>/). A crash or sanitizer report fails the run.
fuzz_flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_APP=OFF \
  -DUPDATER_BUILD_FUZZERS=ON -DCMAKE_C_FLAGS="$fuzz_flags" -DCMAKE_CXX_FLAGS="$fuzz_flags" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzzers
mkdir -p build-fuzz/artifacts
for fuzzer in build-fuzz/fuzz/*; do
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  echo "fuzz: $name for ${FUZZ_SECONDS:-25} s"
  if ! "$fuzzer" -max_total_time="${FUZZ_SECONDS:-25}" -rss_limit_mb=2048 \
       -artifact_prefix="build-fuzz/artifacts/$name-" "$corpus" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1; then
    tail -n 60 "build-fuzz/$name.log"
    rm -rf "$corpus"
    echo "fuzz: $name failed; the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
  grep -h "^Done " "build-fuzz/$name.log" || true
  rm -rf "$corpus"
done
