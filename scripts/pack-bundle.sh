#!/usr/bin/env bash
# Packs what `cmake --install` lays out from a built tree into
# OUT_DIR/ternvale-hub-<version>-linux-x86_64.tar.gz, the bundle the self-update and
# scripts/install.sh install: ternvale-hub (with the libraries it loads from beside it),
# install.sh and VERSION at the top, the icons under share/.
#   scripts/pack-bundle.sh BUILD_DIR OUT_DIR [--program FILE --version VERSION]
# --program and --version put another build of the program in (the update tests' versions).
set -euo pipefail
usage() { echo "usage: $0 BUILD_DIR OUT_DIR [--program FILE --version VERSION]" >&2; exit 2; }
[[ $# -ge 2 ]] || usage
build="$1"
out_dir="$2"
shift 2
program=""
version=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --program) [[ $# -ge 2 ]] || usage; program="$2"; shift 2 ;;
    --version) [[ $# -ge 2 ]] || usage; version="$2"; shift 2 ;;
    *) usage ;;
  esac
done
if [[ -n "$program" && -z "$version" ]] || [[ -z "$program" && -n "$version" ]]; then
  echo "pack-bundle: --program and --version go together" >&2
  exit 2
fi
if [[ -z "$version" ]]; then
  version=$(sed -n 's/.*kHubVersion = "\(.*\)";/\1/p' "$build/generated/core/base/version.hpp")
fi
if [[ ! "$version" =~ ^[0-9A-Za-z][0-9A-Za-z.+-]*$ ]]; then
  echo "pack-bundle: not a version: '$version'" >&2
  exit 1
fi
mkdir -p "$out_dir"
staging=$(mktemp -d "$out_dir/.bundle-staging.XXXXXX")
trap 'rm -rf "$staging"' EXIT
if [[ -z "$program" ]]; then
  cmake --install "$build" --prefix "$staging" --strip >/dev/null
else
  cmake --install "$build" --prefix "$staging" --strip --component Unspecified >/dev/null
  mkdir -p "$staging/bin"
  strip --strip-debug -o "$staging/bin/ternvale-hub" "$program"
fi
# The installer runs versions/<v>/ternvale-hub and checks VERSION against the release.
mv "$staging"/bin/* "$staging"/
rmdir "$staging/bin"
printf '%s\n' "$version" >"$staging/VERSION"
# The updater takes regular files and directories only.
if odd=$(find "$staging" ! -type f ! -type d) && [[ -n "$odd" ]]; then
  echo "pack-bundle: not a regular file or directory: $odd" >&2
  exit 1
fi
out="$out_dir/ternvale-hub-$version-linux-x86_64.tar.gz"
(cd "$staging" && tar --sort=name --owner=0 --group=0 --numeric-owner -cf - -- *) | gzip -n >"$out.part"
mv -f "$out.part" "$out"
echo "bundle: $out"
echo "version: $version"
