#!/usr/bin/env bash
# The soak: the Release hub at a station's work for MINUTES (default 30) with faults on a
# schedule, then the report table; the exit status is non-zero when a check failed.
# Builds the hub and the driver in build/soak (HUB_SOAK_BUILD_DIR), Release with the test fakes.
# As root, the recording directory is a small tmpfs of its own, for the disk-full fault.
# More arguments go to the driver (--work KINDS, --no-faults, --log-out FILE).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${1:-30}"
shift || true
build="${HUB_SOAK_BUILD_DIR:-$root/build/soak}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUB_SANITIZE=OFF \
  -DHUB_BUILD_TESTS=ON -DHUB_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${HUB_SOAK_JOBS:-4}" --target ternvale-hub soak_driver

args=("$minutes")
segments=""
cleanup() {
  if [[ -n "$segments" ]]; then
    umount "$segments" 2>/dev/null || true
    rmdir "$segments" 2>/dev/null || true
  fi
}
trap cleanup EXIT
if [[ $(id -u) == 0 ]]; then
  segments="$(mktemp -d /tmp/hub-soak-segments.XXXXXX)"
  cap=$((64 << 20))
  if mount -t tmpfs -o size=$cap,mode=0700 hub-soak "$segments"; then
    args+=(--segments "$segments" --segments-cap "$cap")
  else
    echo "soak: no tmpfs for the recording directory; the disk-full fault is skipped"
  fi
fi
"$build/app/soak_driver" "${args[@]}" "$@"
