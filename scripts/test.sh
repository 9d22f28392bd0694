#!/usr/bin/env bash
# Installs dependencies and runs every check CI runs: a Debug build with AddressSanitizer and
# UBSan and all its tests (arguments go to that ctest), the format check, the benchmarks built
# but not run, the fuzz targets within a time budget (HUB_FUZZ_BUDGET seconds, default 120) and
# the ThreadSanitizer run, and a short soak of the Release hub (HUB_SOAK_MINUTES, default 2;
# HUB_SKIP_SOAK=1 leaves it out). Every step runs even when one fails; the exit status is
# non-zero if any did, and ctest's summary line is printed again last.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh" || exit 1
build="${HUB_TEST_BUILD_DIR:-$root/build/test}"
# The trees built below take about 5 GB (build/test 3.6, build/tsan 0.7, build/fuzz 0.3); a full
# disk shows up as odd compiler failures.
echo "== disk: $(df -h --output=avail "$root" | tail -1 | tr -d ' ') free under $root"
# Clones in other directories reuse the cache; debug info may then name the directory that
# filled it.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

failed=()
report=()
step() {  # step NAME COMMAND...
  local name=$1 start=$SECONDS result=ok
  shift
  echo "== $name"
  "$@" || result=FAILED
  [[ $result == ok ]] || failed+=("$name")
  report+=("$(printf '%-12s %5d s  %s' "$name" $((SECONDS - start)) "$result")")
  echo "== $name: $result ($((SECONDS - start)) s)"
}

build_tests() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHUB_SANITIZE=ON \
    -DHUB_BUILD_TESTS=ON -DHUB_BUILD_BENCH=ON || return 1
  # One parallel build of everything, the benchmarks too, going on past errors; then this step
  # checks all but the benchmarks, which have a step of their own: a broken one does not stop
  # the tests.
  cmake --build "$build" -j"$(nproc)" -- -k 0 || true
  local dirs
  dirs=$(cd "$build" && ninja -t targets rule phony | grep -E '^[A-Za-z0-9_.-]+/all$' |
    grep -vx 'bench/all') || return 1
  # shellcheck disable=SC2086
  cmake --build "$build" -j"$(nproc)" --target $dirs
}

# intercept_tls_get_addr=0: the leak checker's record of dynamic TLS blocks goes wrong for the
# libraries the PDF engine loads at run time on this glibc, and its tracer then crashes at exit.
run_ctest() {
  (cd "$build" &&
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    ctest --output-on-failure --no-label-summary -j8 "$@") 2>&1 | tee "$build/ctest.log"
  return "${PIPESTATUS[0]}"
}

rm -f "$build/ctest.log"
step build build_tests
if [[ " ${failed[*]} " != *" build "* ]]; then
  step ctest run_ctest "$@"
fi
step format bash "$root/scripts/format.sh" --check
step bench-build cmake --build "$build" -j"$(nproc)" --target bench/all
if [[ "${HUB_SKIP_FUZZ:-0}" != 1 ]]; then
  step fuzz bash "$root/scripts/fuzz.sh" --budget "${HUB_FUZZ_BUDGET:-120}"
fi
if [[ "${HUB_SKIP_TSAN:-0}" != 1 ]]; then
  step tsan bash "$root/scripts/tsan.sh"
fi
if [[ "${HUB_SKIP_SOAK:-0}" != 1 ]]; then
  step soak env HUB_SOAK_JOBS="$(nproc)" bash "$root/scripts/soak.sh" "${HUB_SOAK_MINUTES:-2}"
fi

echo "== steps"
printf '%s\n' "${report[@]}"
if ((${#failed[@]} > 0)); then
  echo "FAILED: ${failed[*]}"
fi
# ctest's own summary stays the last line, for CI to read.
if [[ -f "$build/ctest.log" ]] && grep -qE '^[0-9]+% tests passed' "$build/ctest.log"; then
  sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$build/ctest.log"
  grep -E '^[0-9]+% tests passed' "$build/ctest.log" | tail -1
else
  echo "0 passed, 1 failed (no tests ran)"
fi
((${#failed[@]} == 0))
