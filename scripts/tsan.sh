#!/usr/bin/env bash
# Builds the tests of the threaded areas with ThreadSanitizer (build/tsan) and runs them.
# Arguments are passed on to ctest. A report fails its test (halt_on_error).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${HUB_TSAN_BUILD_DIR:-$root/build/tsan}"
areas=(rt platform ws print scale cloud)

# Tests left out until the race they show is fixed; remove the line with the fix.
skip=(
  # The exception's reference count lives in libstdc++, which is not instrumented.
  'Blocking\.ExceptionsReachTheAwaiterNotThePool$'
)

# A Beast translation unit takes ~1.3 GB under TSan: at most 8 at once.
jobs=$(nproc)
((jobs > 8)) && jobs=8

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHUB_TSAN=ON \
  -DHUB_BUILD_TESTS=ON -DHUB_BUILD_BENCH=OFF >/dev/null
known=$(cd "$build" && ninja -t targets all | sed -n 's/^\([a-z0-9_]*_test\): .*/\1/p')
targets=()
labels=()
for a in "${areas[@]}"; do
  if grep -qx "${a}_test" <<<"$known"; then
    targets+=("${a}_test")
    labels+=("$a")
  fi
done
if ((${#targets[@]} == 0)); then
  echo "tsan: no test executables"
  exit 0
fi
if ! cmake --build "$build" -j"$jobs" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  tail -60 "$build/build.log"
  echo "tsan: build failed (see $build/build.log)"
  exit 1
fi

export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1"
label_re="^($(IFS='|'; echo "${labels[*]}"))\$"
skip_re="$(IFS='|'; echo "${skip[*]}")"
cd "$build"
if ctest -L "$label_re" -E "$skip_re" -j"$jobs" --output-on-failure "$@" >ctest.log 2>&1; then
  echo "tsan (${targets[*]}): $(grep -E '^[0-9]+% tests passed' ctest.log)"
  exit 0
fi
# The reports, then what ctest says about the run.
sed -n '/^WARNING: ThreadSanitizer/,/^SUMMARY: ThreadSanitizer/p' ctest.log | head -400
sed -n '/^[0-9]*% tests passed/,$p' ctest.log
echo "tsan: FAILED (see $build/ctest.log)"
exit 1
