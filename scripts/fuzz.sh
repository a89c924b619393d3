#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UBSan) in build-fuzz/ and runs each
# for a bounded time on a copy of its seed corpus, all targets at once.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
# A crash, a sanitizer report or a broken property fails the run; the input that caused it is
# saved in build-fuzz/artifacts/ (copy it to fuzz/regressions/<target>/ to keep it as a test).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET]" >&2
  exit 2
fi

# libclang-rt-dev: the libFuzzer and sanitizer run-times, which ship apart from clang.
scripts/install-deps.sh clang libclang-rt-dev

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMDINDEX_FUZZ=ON -DMDINDEX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

artifacts=$build/artifacts
# Only this run's failures are listed at the end.
rm -rf "$artifacts"
mkdir -p "$artifacts" "$build/logs"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

names=()
pids=()
for source in fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  if [ ! -d "fuzz/corpus/$name" ]; then
    echo "fuzz: $name has no seed corpus in fuzz/corpus/$name/" >&2
    exit 2
  fi
  # The fuzzer adds what it finds to the first corpus folder: a scratch copy, not the checked-in seeds.
  work=$build/corpus/$name
  rm -rf "$work"
  mkdir -p "$work"
  cp -a "fuzz/corpus/$name/." "$work/"
  corpora=("$work")
  [ -d "fuzz/regressions/$name" ] && corpora+=("fuzz/regressions/$name")

  echo "fuzz: running $name for ${seconds}s (log: $build/logs/$name.log)"
  "$build/fuzz/$name" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -artifact_prefix="$artifacts/$name-" -print_final_stats=1 "${corpora[@]}" \
    >"$build/logs/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  log=$build/logs/$name.log
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $name passed (${runs:-?} inputs run)"
  else
    failed=1
    echo "fuzz: $name FAILED; from $log:" >&2
    grep -m1 -A4 -E 'property failed|runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)' "$log" >&2 || true
    echo "..." >&2
    tail -n 12 "$log" >&2
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz: failing inputs are in $artifacts/:" >&2
  ls -l "$artifacts" >&2
  exit 1
fi
