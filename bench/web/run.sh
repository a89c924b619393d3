#!/usr/bin/env bash
# Time to the first page of the recent list in headless Chromium, for large sites, and to a post
# page with highlighted code on the example site:
#   bench/web/run.sh                      # 100,000 and 1,000,000 posts, 7 runs each
#   POSTS="100000" RUNS=5 bench/web/run.sh
#   POSTS="" bench/web/run.sh             # the post pages only
# For each large site also the first and the last page of the recent list, the archive and the
# largest tag list: time to the items shown and the bytes of the list fetched (a page's byte range
# and the list's offsets file where the server provides them, the streamed list elsewhere), and
# the first page of a search for a common keyword, a rare one and one no post holds (the whole
# walk) through mdindex-serve, each run asking anew, with the
# largest JavaScript heap of the page.
# Each site is generated with make_site (the million-post one takes a few minutes and about
# 5 GB) and indexed with `mdindex update`, then served on the loopback by mdindex-serve when
# built, else by the tests' static server (the output says which). The reference run is the
# example site (its six posts and one with code): the ratio shows what the size of the list costs
# the first page.
set -euo pipefail
cd "$(dirname "$0")/../.."

sizes=${POSTS-100000 1000000}
runs=${RUNS:-7}
build=${BUILD:-build-bench}
sites=${MDINDEX_BENCH_DIR:-/tmp/mdindex-bench}
mkdir -p "$sites"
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
# A post of the example's kind with three labelled code blocks, beside the example's posts.
cat >"$reference/_post/notes/code.md" <<'POST'
# code
> 2024-02-01
> c++ tools

Three blocks, each naming its language.

## Shell

```sh
cmake -S . -B build && cmake --build build -j4
```

## C++

```c++
#include <string>
int main() { std::string s = "x"; return static_cast<int>(s.size()) - 1; }
```

## JavaScript

```js
export const twice = (n) => n * 2;
```
POST
index_site "$reference"
read -r server ref_ms _ < <(node bench/web/first_page.mjs "$reference" "$runs")

# The post pages: the one with code until its code is highlighted, one without until its body is
# shown; highlight.js is to be fetched by the first only, and by no list page.
post_target_ms=300
printf 'post pages of the example site, served by %s, median of %s runs, from navigation start\n' "$server" "$runs"
printf '%-34s %10s %8s %8s %12s  %s\n' page median_ms min_ms max_ms highlight.js "target ${post_target_ms} ms"
for row in "?post=_post/notes/code.md|.post-body code.hljs|yes" "?post=_post/notes/writing.md|.post-body p|no" \
    "./|main .post-item|no"; do
  IFS='|' read -r address selector expected <<<"$row"
  read -r _ median min max fetched < <(node bench/web/page_time.mjs "$reference" "$runs" "$address" "$selector")
  verdict=$(awk -v m="$median" -v t="$post_target_ms" 'BEGIN { print (m <= t) ? "holds" : "MISSED" }')
  [ "$fetched" = "$expected" ] || verdict="$verdict, highlight.js fetched: $fetched, expected $expected"
  printf '%-34s %10s %8s %8s %12s  %s\n' "$address" "$median" "$min" "$max" "$fetched" "$verdict"
done
echo

printf 'served by %s, median of %s runs, time from navigation start to the first items shown\n' "$server" "$runs"
printf '%-10s %10s %10s %8s %8s %6s  %s\n' posts list_MB median_ms min_ms max_ms ratio "target ${target_ms} ms"
ref_posts=$(sed -n 's/^\t<num>\([0-9]*\)<\/num>$/\1/p' "$reference/_post/mdfiles.xml")
printf '%-10s %10s %10s %8s %8s %6s  %s\n' "$ref_posts" "$(megabytes "$reference/_post/mdfiles.xml")" "$ref_ms" - - 1.00 reference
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

list_target_ms=200
list_target_kb=300
for n in $sizes; do
  site=$sites/web-site-$n
  echo
  printf 'any page of a list of %s posts, median of %s runs, from navigation start to the items shown\n' "$n" "$runs"
  printf '%-22s %8s %10s %10s  %s\n' list page median_ms fetched_KB "target ${list_target_ms} ms, ${list_target_kb} KB"
  node bench/web/list_pages.mjs "$site" "$runs" "$reference" | while read -r _ list page median kb; do
    verdict=$(awk -v m="$median" -v k="$kb" -v t="$list_target_ms" -v b="$list_target_kb" \
      'BEGIN { print (m <= t && k <= b) ? "holds" : "MISSED" }')
    [ "$list" = reference ] && verdict="the example site's home page, in the same runs"
    printf '%-22s %8s %10s %10s  %s\n' "$list" "$page" "$median" "$kb" "$verdict"
  done
done

search_target_ms=300
search_heap_mb=50
for n in $sizes; do
  site=$sites/web-site-$n
  echo
  printf 'the first page of a search in %s posts, median of %s runs, from navigation start to the hits shown\n' "$n" "$runs"
  printf '%-16s %10s %8s  %s\n' keyword median_ms heap_MB "target ${search_target_ms} ms, ${search_heap_mb} MB"
  node bench/web/search_page.mjs "$site" "$runs" the quasar zyxwvu | while read -r keyword median heap; do
    verdict=$(awk -v m="$median" -v h="$heap" -v t="$search_target_ms" -v b="$search_heap_mb" \
      'BEGIN { print (m <= t && h <= b) ? "holds" : "MISSED" }')
    printf '%-16s %10s %8s  %s\n' "$keyword" "$median" "$heap" "$verdict"
  done
done
