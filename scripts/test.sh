#!/usr/bin/env bash
# Installs dependencies, builds Debug with AddressSanitizer and UBSan, runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="${HUB_TEST_BUILD_DIR:-$root/build/test}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHUB_SANITIZE=ON -DHUB_BUILD_TESTS=ON
cmake --build "$build" -j"$(nproc)"
# The fuzz targets run briefly first, so that ctest's summary is the last thing printed.
if [[ "${HUB_SKIP_FUZZ:-0}" != 1 ]]; then
  bash "$root/scripts/fuzz.sh" "${HUB_FUZZ_SECONDS:-15}"
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure -j8 "$@"
