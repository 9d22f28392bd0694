#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 60). A crash fails the run and leaves its input in build/fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
bash "$root/scripts/deps.sh"
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DHUB_FUZZ=ON -DHUB_BUILD_TESTS=OFF >/dev/null
targets=$(cd "$build" && ninja -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | sort -u)
if [[ -z "$targets" ]]; then
  echo "fuzz: no targets"
  exit 0
fi
if ! cmake --build "$build" -j"$(nproc)" --target $targets >"$build/build.log" 2>&1; then
  tail -60 "$build/build.log"
  exit 1
fi
mkdir -p "$build/artifacts"
status=0
for t in $targets; do
  name=${t#fuzz_}
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/$name"
  dirs=("$corpus")
  [[ -d "$seeds" ]] && dirs+=("$seeds")
  log="$build/$name.log"
  if "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "${dirs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    echo "fuzz $name: ${runs:-?} runs, ${rate:-?} exec/s, no crash"
  else
    echo "fuzz $name: FAILED (see $log)"
    tail -40 "$log"
    status=1
  fi
done
exit $status
