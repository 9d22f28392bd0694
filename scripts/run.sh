#!/usr/bin/env bash
# Installs dependencies, builds Release and starts the hub (arguments are passed on).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)"
hub="$build/app/ternvale-hub"
if [[ ! -x "$hub" ]]; then
  echo "run: the hub executable is not built yet; the core library is built in $build" >&2
  exit 0
fi
exec "$hub" "$@"
