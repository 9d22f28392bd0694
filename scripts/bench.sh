#!/usr/bin/env bash
# Builds Release with the benchmarks and runs every program under bench/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_BUILD_TESTS=OFF -DHUB_BUILD_BENCH=ON
cmake --build "$build" -j"$(nproc)"
shopt -s nullglob
for b in "$build"/bench/bench_*; do
  [[ -x "$b" ]] && "$b" "$@"
done
