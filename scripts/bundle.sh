#!/usr/bin/env bash
# Builds Release and packs it (scripts/pack-bundle.sh) into
# build/ternvale-hub-<version>-linux-x86_64.tar.gz, the bundle that scripts/install.sh and the
# self-update install: ternvale-hub (with the libraries it loads from beside it), install.sh
# and VERSION at the top, the launcher icons under share/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
exec bash "$root/scripts/pack-bundle.sh" "$build" "$root/build"
