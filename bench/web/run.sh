#!/usr/bin/env bash
# Time to the first page of the recent list in headless Chromium, for large sites:
#   bench/web/run.sh                      # 100,000 and 1,000,000 posts, 7 runs each
#   POSTS="100000" RUNS=5 bench/web/run.sh
# Each site is generated with make_site (the million-post one takes a few minutes and about
# 5 GB) and indexed with `mdindex update`, then served on the loopback by mdindex-serve when
# built, else by the tests' static server (the output says which). The reference run is the
# example site of six posts: the ratio shows what the size of the list costs the first page.
set -euo pipefail
cd "$(dirname "$0")/../.."

sizes=${POSTS:-100000 1000000}
runs=${RUNS:-7}
build=${BUILD:-build-bench}
sites=${MDINDEX_BENCH_DIR:-/tmp/mdindex-bench}
target_ms=500

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMDINDEX_BENCH=ON -DMDINDEX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target mdindex make_site >/dev/null
if cmake --build "$build" --target help | grep 'mdindex-serve$' >/dev/null; then
  cmake --build "$build" -j"$(nproc)" --target mdindex-serve >/dev/null
fi
mdindex=$(pwd)/$build/mdindex
[ -d web/node_modules/playwright-core ] || (cd web && npm ci --no-audit --no-fund --loglevel=error)
scripts/web-vendor.sh >/dev/null
export MDINDEX_BUILD=$build

megabytes() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1e6 }'; }

index_site() { (cd "$1" && "$mdindex" update >/dev/null) || [ $? -eq 1 ]; }

reference=$(mktemp -d)
trap 'rm -rf "$reference"' EXIT
cp -r examples/site/. "$reference"
index_site "$reference"
read -r server ref_ms _ < <(node bench/web/first_page.mjs "$reference" "$runs")

printf 'served by %s, median of %s runs, time from navigation start to the first items shown\n' "$server" "$runs"
printf '%-10s %10s %10s %8s %8s %6s  %s\n' posts list_MB median_ms min_ms max_ms ratio "target ${target_ms} ms"
printf '%-10s %10s %10s %8s %8s %6s  %s\n' 6 "$(megabytes "$reference/_post/mdfiles.xml")" "$ref_ms" - - 1.00 reference
for n in $sizes; do
  site=$sites/web-site-$n
  if [ ! -f "$site/_post/mdfiles.xml" ]; then
    echo "generating $n posts in $site ..." >&2
    [ -d "$site/_post" ] || "$build/bench/make_site" "$site" "$n" >/dev/null
    index_site "$site"
  fi
  read -r _ median min max < <(node bench/web/first_page.mjs "$site" "$runs")
  verdict=$(awk -v m="$median" -v t="$target_ms" 'BEGIN { print (m < t) ? "holds" : "MISSED" }')
  printf '%-10s %10s %10s %8s %8s %6s  %s\n' "$n" "$(megabytes "$site/_post/mdfiles.xml")" "$median" "$min" "$max" \
    "$(awk -v m="$median" -v r="$ref_ms" 'BEGIN { printf "%.2f", m / r }')" "$verdict"
done
