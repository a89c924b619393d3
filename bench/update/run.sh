#!/usr/bin/env bash
# Times `mdindex update` against the floor program (walk, stat, read three
# lines per post) on generated sites, warm cache, and prints one row per size.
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
cmake --build build-bench -j"$(nproc)" --target mdindex make_site update_floor >/dev/null
mdindex=$root/build-bench/mdindex
floor=$root/build-bench/bench/update_floor
make_site=$root/build-bench/bench/make_site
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

printf '%-9s %10s %10s %10s %10s %10s %10s %8s %8s\n' N update_cpu update_wall update_MB \
  floor_cpu floor_wall floor_MB ratio growth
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
  (cd "$site" && "$mdindex" update >/dev/null || true; "$floor" _post >/dev/null) # warm the cache
  u_cpu=(); u_wall=(); u_rss=(); f_cpu=(); f_wall=(); f_rss=()
  for _ in $(seq "$runs"); do
    read -r c w m < <(cd "$site" && measure "$mdindex" update)
    u_cpu+=("$c"); u_wall+=("$w"); u_rss+=("$m")
    read -r c w m < <(cd "$site" && measure "$floor" _post)
    f_cpu+=("$c"); f_wall+=("$w"); f_rss+=("$m")
  done
  uc=$(median "${u_cpu[@]}"); uw=$(median "${u_wall[@]}"); um=$(median "${u_rss[@]}")
  fc=$(median "${f_cpu[@]}"); fw=$(median "${f_wall[@]}"); fm=$(median "${f_rss[@]}")
  ratio=$(awk -v u="$uc" -v f="$fc" 'BEGIN { printf "%.2f", (f > 0 ? u / f : 0) }')
  growth="-"
  [ -z "$previous" ] || growth=$(awk -v u="$uc" -v p="$previous" 'BEGIN { printf "%.1f", (p > 0 ? u / p : 0) }')
  printf '%-9s %10s %10s %10.1f %10s %10s %10.1f %8s %8s\n' "$n" "$uc" "$uw" \
    "$(awk -v k="$um" 'BEGIN { print k / 1024 }')" "$fc" "$fw" "$(awk -v k="$fm" 'BEGIN { print k / 1024 }')" \
    "$ratio" "$growth"
  previous=$uc
done
