#!/usr/bin/env bash
# Builds Release and packs what `cmake --install` lays out into
# build/ternvale-hub-<version>-linux-x86_64.tar.gz, the bundle the self-update installs:
# ternvale-hub (with the libraries it loads from beside it) and VERSION at the top.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
version=$(sed -n 's/.*kHubVersion = "\(.*\)";/\1/p' "$build/generated/core/base/version.hpp")
staging="$root/build/bundle"
rm -rf "$staging"
cmake --install "$build" --prefix "$staging" --strip >/dev/null
# The installer runs versions/<v>/ternvale-hub and checks VERSION against the release.
mv "$staging"/bin/* "$staging"/
rmdir "$staging/bin"
printf '%s\n' "$version" >"$staging/VERSION"
# The updater takes regular files and directories only.
if odd=$(find "$staging" ! -type f ! -type d) && [[ -n "$odd" ]]; then
  echo "bundle: not a regular file or directory: $odd" >&2
  exit 1
fi
out="$root/build/ternvale-hub-$version-linux-x86_64.tar.gz"
(cd "$staging" && tar --sort=name --owner=0 --group=0 --numeric-owner -cf - -- *) | gzip -n >"$out"
echo "bundle: $out"
echo "version: $version"
