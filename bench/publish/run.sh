#!/usr/bin/env bash
# Times mdindex-publish on generated sites, warm cache, every command once per round in turn,
# and prints the medians against the references the publisher is held to:
#  - a first publish (OUT removed before each run) against a no-change `mdindex update` plus
#    `cp -a` of the same site tree into a fresh folder, on all threads;
#  - a publish with nothing changed against a no-change `mdindex update`, in $PAIRS (default 9)
#    alternating pairs once the copies are written back;
#  - the peak memory of a first publish against the update's.
# Usage: bench/publish/run.sh [N ...]      default: 100000 1000000
# Sites are generated once under $MDINDEX_BENCH_DIR (default /tmp/mdindex-bench), as for
# bench/update/run.sh; OUT and the copies go beside them and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
work=${MDINDEX_BENCH_DIR:-/tmp/mdindex-bench}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMDINDEX_BENCH=ON -DMDINDEX_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target mdindex mdindex-publish make_site tree_peak >/dev/null
mdindex=$root/build-bench/mdindex
publish=$root/build-bench/mdindex-publish
make_site=$root/build-bench/bench/make_site
tree_peak=$root/build-bench/bench/tree_peak
export MDINDEX_WEB_DIR=$root/web
mkdir -p "$work"

# Prints "wall_seconds max_rss_kb" for one run of the command, the peak that of the largest
# process of its tree: the publisher's children may end after it, unwaited for.
measure() {
  local log
  log=$(mktemp)
  "$tree_peak" "$log" "$@" >/dev/null 2>&1 || true
  awk 'END { printf "%.3f %d\n", $1, $2 }' "$log"
  rm -f "$log"
}
# Prints the wall seconds of one run of the command, to the millisecond.
wall() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) / 1e9 }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

rows=()
for n in "${sizes[@]}"; do
  site=$work/site-$n
  out=$work/publish-out-$n
  copy=$work/publish-copy-$n
  if [ ! -f "$site/.complete" ]; then
    rm -rf "$site"
    "$make_site" "$site" "$n" 1 >/dev/null
    touch "$site/.complete"
  fi
  (cd "$site" && "$mdindex" update >/dev/null 2>&1 || true) # indexed and warm
  runs=3 pairs=${PAIRS:-9}
  first=() update=() copied=() again=() first_rss=() update_rss=()
  for _ in $(seq "$runs"); do
    rm -rf "$out" "$copy"
    read -r w m < <(measure "$publish" --root "$site" --out "$out" --quiet)
    first+=("$w"); first_rss+=("$m")
    read -r w m < <(cd "$site" && measure "$mdindex" update)
    update+=("$w"); update_rss+=("$m")
    read -r w _ < <(measure cp -a "$site" "$copy")
    copied+=("$w")
  done
  rm -rf "$copy"
  sync
  # The no-change pair alternates, after the copies' writeback, timed to the millisecond:
  # both take about a tenth of a second at 100,000 posts.
  again_update=()
  "$publish" --root "$site" --out "$out" --quiet >/dev/null 2>&1 || true
  for _ in $(seq "$pairs"); do
    again_update+=("$(cd "$site" && wall "$mdindex" update)")
    again+=("$(wall "$publish" --root "$site" --out "$out" --quiet)")
  done
  rm -rf "$out"
  f=$(median "${first[@]}") u=$(median "${update[@]}") c=$(median "${copied[@]}") a=$(median "${again[@]}")
  au=$(median "${again_update[@]}")
  fm=$(median "${first_rss[@]}") um=$(median "${update_rss[@]}")
  rows+=("$(printf '%-9s %8s %8s %8s %8s %7s %8s %7s %8s %8s %7s' "$n" "$f" "$u" "$c" "$(ratio "$f" "$(sum "$u" "$c")")" \
    "$a" "$(ratio "$a" "$au")" "$au" "$(mb "$fm")" "$(mb "$um")" "$(ratio "$fm" "$um")")")
done

echo "wall seconds on $(nproc) threads, medians of 3 rounds (the no-change pair: of $pairs); peak MB of the first publish and of the update"
printf '%-9s %8s %8s %8s %8s %7s %8s %7s %8s %8s %7s\n' N first update cp_a first/ref again again/upd upd_pair MB_pub MB_upd mem
printf '%s\n' "${rows[@]}"
echo "(first/ref: a first publish against update + cp -a, target <= 1.5; again/upd: a publish with"
echo " nothing changed against a no-change update run in turn with it (upd_pair), medians of"
echo " $pairs pairs, target <= 1.2; mem: peak memory against the"
echo " update's, target <= 1.2 at 1,000,000 posts)"
