#!/usr/bin/env bash
# Times `mdindex update` against the floor programs on generated sites, warm cache, every
# command once per round in turn, and prints the medians, one row per size in two tables:
#  - processor time on one thread (MDINDEX_THREADS=1) against update_floor (walk, stat, read
#    three lines per post, single-threaded), with the ratio and the growth, and peak memory;
#  - wall time on 1, 2, 4 and all threads against update_floor's wall time, with
#    parallel_floor (the floor's work with the folders shared out to the threads) on all threads
#    and on two as the limits, and the processor time on all threads against the floor's.
# Usage: bench/update/run.sh [N ...]      default: 1000 10000 100000 1000000
# Sites are generated once under $MDINDEX_BENCH_DIR (default /tmp/mdindex-bench).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000 1000000)
work=${MDINDEX_BENCH_DIR:-/tmp/mdindex-bench}
[ -x /usr/bin/time ] || scripts/install-deps.sh time

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMDINDEX_BENCH=ON -DMDINDEX_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target mdindex make_site update_floor parallel_floor >/dev/null
mdindex=$root/build-bench/mdindex
floor=$root/build-bench/bench/update_floor
parallel_floor=$root/build-bench/bench/parallel_floor
make_site=$root/build-bench/bench/make_site
all=$(nproc)
mkdir -p "$work"

# Prints "cpu_seconds wall_seconds max_rss_kb" for one run of the command.
measure() {
  local log
  log=$(mktemp)
  /usr/bin/time -f '%U %S %e %M' -o "$log" "$@" >/dev/null 2>&1 || true
  # The last line: time puts "Command exited with non-zero status 1" first.
  awk 'END { printf "%.3f %.3f %d\n", $1 + $2, $3, $4 }' "$log"
  rm -f "$log"
}

# Median of the given numbers.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# The commands compared, by name; each round runs every one once, in turn,
# so a slower spell of the shared machine weighs on all of them alike.
names=(one two four every floor pfloor pfloor2)
# shellcheck disable=SC2034 # each is read by its name in measure_rounds
{
  command_one=(env MDINDEX_THREADS=1 "$mdindex" update)
  command_two=(env MDINDEX_THREADS=2 "$mdindex" update)
  command_four=(env MDINDEX_THREADS=4 "$mdindex" update)
  command_every=(env MDINDEX_THREADS="$all" "$mdindex" update)
  command_floor=("$floor" _post)
  command_pfloor=("$parallel_floor" _post "$all")
  command_pfloor2=("$parallel_floor" _post 2)
}

# measure_rounds RUNS: sets NAME_cpu, NAME_wall, NAME_mb to the medians for every name.
measure_rounds() {
  local runs=$1 name c w m
  declare -A cpu wall rss
  for _ in $(seq "$runs"); do
    for name in "${names[@]}"; do
      local -n command="command_$name"
      read -r c w m < <(cd "$site" && measure "${command[@]}")
      unset -n command
      cpu[$name]+=" $c"; wall[$name]+=" $w"; rss[$name]+=" $m"
    done
  done
  for name in "${names[@]}"; do
    # shellcheck disable=SC2086 # the lists split into their numbers
    printf -v "${name}_cpu" '%s' "$(median ${cpu[$name]})"
    # shellcheck disable=SC2086
    printf -v "${name}_wall" '%s' "$(median ${wall[$name]})"
    # shellcheck disable=SC2086
    printf -v "${name}_mb" '%.1f' "$(awk -v k="$(median ${rss[$name]})" 'BEGIN { print k / 1024 }')"
  done
}

rows_cpu=()
rows_wall=()
previous=""
for n in "${sizes[@]}"; do
  site=$work/site-$n
  if [ ! -f "$site/.complete" ]; then
    rm -rf "$site"
    "$make_site" "$site" "$n" 1 >/dev/null
    touch "$site/.complete"
  fi
  runs=5
  [ "$n" -lt 1000000 ] || runs=3
  (cd "$site" && "$mdindex" update >/dev/null 2>&1 || true; "$floor" _post >/dev/null) # warm the cache
  measure_rounds "$runs"
  growth="-"
  [ -z "$previous" ] || growth=$(ratio "$one_cpu" "$previous")
  previous=$one_cpu
  rows_cpu+=("$(printf '%-9s %9s %9s %7s %7s %9s %9s' "$n" "$one_cpu" "$floor_cpu" \
    "$(ratio "$one_cpu" "$floor_cpu")" "$growth" "$one_mb" "$every_mb")")
  rows_wall+=("$(printf '%-9s %7s %7s %7s %7s %7s %7s %7s %8s %8s %8s %8s %8s' "$n" "$one_wall" "$two_wall" \
    "$four_wall" "$every_wall" "$floor_wall" "$pfloor_wall" "$pfloor2_wall" "$(ratio "$every_wall" "$floor_wall")" \
    "$(ratio "$two_wall" "$floor_wall")" "$(ratio "$pfloor_wall" "$floor_wall")" \
    "$(ratio "$pfloor2_wall" "$floor_wall")" "$(ratio "$every_cpu" "$floor_cpu")")")
done

echo "processor time on one thread (MDINDEX_THREADS=1) against update_floor; peak MB on one and on $all threads"
printf '%-9s %9s %9s %7s %7s %9s %9s\n' N cpu_1 floor_cpu ratio growth MB_1 "MB_$all"
printf '%s\n' "${rows_cpu[@]}"
echo
echo "wall seconds on 1, 2, 4 and $all threads against update_floor (single-threaded) and parallel_floor ($all and 2 threads)"
printf '%-9s %7s %7s %7s %7s %7s %7s %7s %8s %8s %8s %8s %8s\n' N wall_1 wall_2 wall_4 "wall_$all" floor pfloor pfloor2 \
  "$all/floor" 2/floor pf/floor pf2/floor cpu_ratio
printf '%s\n' "${rows_wall[@]}"
echo "(cpu_ratio: processor time on $all threads against update_floor's; targets: $all/floor <= 0.3,"
echo " 2/floor <= 0.7, cpu_ratio <= 2.0, one-thread ratio <= 1.5, peak memory at 1,000,000 <= 800 MB)"
