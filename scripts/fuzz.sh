#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them side by side, at most nproc at once.
#   scripts/fuzz.sh [SECONDS]         each target for SECONDS (default 60)
#   scripts/fuzz.sh --budget SECONDS  all targets within about SECONDS of wall time
# A crash, leak or hang fails the run and leaves its input in build/fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
budget=0
seconds=60
if [[ "${1:-}" == --budget ]]; then
  budget=1
  seconds="${2:-}"
elif (($# > 0)); then
  seconds="$1"
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: scripts/fuzz.sh [SECONDS] | --budget SECONDS" >&2
  exit 2
fi
bash "$root/scripts/deps.sh"
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DHUB_FUZZ=ON -DHUB_BUILD_TESTS=OFF >/dev/null
mapfile -t targets < <(cd "$build" && ninja -t targets all |
  sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | sort -u)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets"
  exit 0
fi
if ! cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/build.log" 2>&1; then
  tail -60 "$build/build.log"
  echo "fuzz: build failed (see $build/build.log)"
  exit 1
fi

n=${#targets[@]}
jobs=$(nproc)
((jobs > n)) && jobs=$n
per=$seconds
if ((budget)); then
  # The targets run in waves of `jobs`; each wave gets its share, but never under 5 s.
  waves=$(((n + jobs - 1) / jobs))
  per=$((seconds / waves))
  ((per < 5)) && per=5
fi
echo "fuzz: $n targets, $jobs at a time, ${per} s each"

mkdir -p "$build/artifacts" "$build/results"
rm -f "$build/results/"*
export root build per
# UBSan findings end the run like ASan's do, so that they count and leave their input.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# clang's sanitizers want llvm-symbolizer by its real path (a symlink is refused).
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [[ -n "$s" && -x "$s" ]]; then
      ASAN_SYMBOLIZER_PATH="$(readlink -f "$s")"
      export ASAN_SYMBOLIZER_PATH
      break
    fi
  done
fi
# shellcheck disable=SC2317  # run by xargs through bash -c
run_target() {
  local t=$1 name=${1#fuzz_}
  local corpus="$build/corpus/$name" seeds="$root/fuzz/seeds/$name" log="$build/$name.log"
  local result="$build/results/$name"
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  # -timeout: an input that takes this long is a hang; `timeout` is the guard if libFuzzer
  # itself never comes back.
  if timeout -k 10 $((per + 120)) "$build/fuzz/$t" -max_total_time="$per" -timeout=30 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${dirs[@]}" \
      >"$log" 2>&1; then
    local runs rate
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    echo "fuzz $name: ${runs:-?} runs, ${rate:-?} exec/s, no crash" >"$result"
  else
    {
      echo "fuzz $name: FAILED (see $log)"
      # The sanitizer's report and where the input went; the last lines if there is none.
      if grep -qE '^==[0-9]+== ?ERROR' "$log"; then
        sed -n -E '/^==[0-9]+== ?ERROR/,/^SUMMARY/p' "$log" | head -60
        grep -E '^(artifact_prefix|Test unit written|Base64)' "$log"
      else
        tail -40 "$log"
      fi
    } >"$result"
    return 1
  fi
}
export -f run_target

status=0
# shellcheck disable=SC2016  # $1 is for the inner bash
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$1"' _ {} || status=1
# One target's lines together, in name order, once all have ended.
for t in "${targets[@]}"; do
  cat "$build/results/${t#fuzz_}" 2>/dev/null || { echo "fuzz ${t#fuzz_}: no result"; status=1; }
done
exit $status
