#!/usr/bin/env bash
# Search on a static host, from the static search index, against a full scan:
#   bench/search-static/run.sh                 # 100,000 posts, median of 5 runs
#   POSTS=1000000 RUNS=3 FULL_SCAN=0 bench/search-static/run.sh   # without the full scan
# The site comes from make_site and `mdindex update`, then mdindex-publish writes OUT with the
# static search index; the index alone is timed against the update (processor time, user +
# system) with tests/search_index_writer, the code publish runs, and again from the posts read
# into memory first (bench/index_from_memory): the index's own processing, what building it would
# cost were it handed the bytes the update reads. OUT is served by a plain static server on the
# loopback;
# headless Chromium opens each search address in a fresh context (the front end's own files
# cached, nothing else): nginx when it is installed, else the tests' static server (node, one
# thread, a few milliseconds a request). Also: the index's size against the posts', and what a
# publish after a one-post change rewrites.
set -euo pipefail
cd "$(dirname "$0")/../.."

posts=${POSTS:-100000}
runs=${RUNS:-5}
build=${BUILD:-build-bench}
sites=${MDINDEX_BENCH_DIR:-/tmp/mdindex-bench}
site=$sites/search-static-$posts

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMDINDEX_BENCH=ON -DMDINDEX_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target mdindex mdindex-publish make_site search_index_writer index_from_memory >/dev/null
[ -d web/node_modules/playwright-core ] || (cd web && npm ci --no-audit --no-fund --loglevel=error)
scripts/web-vendor.sh >/dev/null
export MDINDEX_BUILD=$build
mdindex=$(pwd)/$build/mdindex
writer=$(pwd)/$build/tests/search_index_writer
from_memory=$(pwd)/$build/bench/index_from_memory

cpu() { tail -n 1 "$1" | awk '{ printf "%.2f", $1 + $2 }'; }

if [ ! -d "$site/_post" ]; then
  echo "generating $posts posts in $site ..." >&2
  "$build/bench/make_site" "$site" "$posts" >/dev/null
fi
times=$(mktemp)
trap 'rm -f "$times"' EXIT
(cd "$site" && /usr/bin/time -f '%U %S' -o "$times" "$mdindex" update >/dev/null 2>&1) || true
update_cpu=$(cpu "$times")
rm -rf "$site/_search"
(cd "$site" && /usr/bin/time -f '%U %S' -o "$times" "$writer" >/dev/null)
index_cpu=$(cpu "$times")
# The same index from the posts in memory: the same pieces, or the figure is not the same work's.
rm -rf "$site/_search.memory"
memory_cpu=$(cd "$site" && "$from_memory" _search.memory | sed -n 's/^index from the posts in memory: .* total \([0-9.]*\) s$/\1/p')
diff -r "$site/_search" "$site/_search.memory" >/dev/null || { echo "index_from_memory wrote another index" >&2; exit 1; }
rm -rf "$site/_search.memory"
post_bytes=$(find "$site/_post" -name '*.md' -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
index_bytes=$(du -sb "$site/_search" | cut -f1)

out=$site-out
MDINDEX_WEB_DIR=$(pwd)/web PATH="$(pwd)/$build:$PATH" "$build/mdindex-publish" --root "$site" --out "$out" --no-update --quiet

printf 'posts %s: posts %.1f MB, index %.1f MB (%.2fx the posts; target <= 0.5x)\n' "$posts" \
  "$(awk -v b="$post_bytes" 'BEGIN { print b / 1e6 }')" "$(awk -v b="$index_bytes" 'BEGIN { print b / 1e6 }')" \
  "$(awk -v i="$index_bytes" -v p="$post_bytes" 'BEGIN { print i / p }')"
printf 'processor time: update %s s, index %s s (%.2fx the update; target <= 1x)\n' "$update_cpu" "$index_cpu" \
  "$(awk -v i="$index_cpu" -v u="$update_cpu" 'BEGIN { print (u > 0) ? i / u : 0 }')"
printf 'processor time: index from the posts in memory %s s (%.2fx the update): the reads shared, the rest as it is\n' \
  "$memory_cpu" "$(awk -v i="$memory_cpu" -v u="$update_cpu" 'BEGIN { print (u > 0) ? i / u : 0 }')"

# One post changed: what the next index run writes.
changed=$(find "$site/_post" -name '*.md' -type f | sed -n 5000p)
cp "$changed" "$times.post"
printf '\nA line added by the benchmark.\n' >>"$changed"
written=$(cd "$site" && "$writer" | sed -n 's/.*written_bytes \([0-9]*\).*/\1/p')
printf 'one post changed: %s bytes rewritten, %.3f%% of the index (target <= 2%%)\n' "$written" \
  "$(awk -v w="$written" -v i="$index_bytes" 'BEGIN { print 100 * w / i }')"
cp "$times.post" "$changed" && rm -f "$times.post"
(cd "$site" && "$writer" >/dev/null)

server="the tests' static server"
if command -v nginx >/dev/null; then
  conf=$(mktemp -d)
  port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
  cat >"$conf/nginx.conf" <<CONF
worker_processes 4;
pid $conf/nginx.pid;
error_log $conf/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  types { text/html html; text/javascript js mjs; text/css css; application/xml xml; application/json json; text/markdown md; image/svg+xml svg; text/plain txt; }
  default_type application/octet-stream;
  client_body_temp_path $conf/body; proxy_temp_path $conf/proxy; fastcgi_temp_path $conf/fastcgi;
  uwsgi_temp_path $conf/uwsgi; scgi_temp_path $conf/scgi;
  server {
    listen 127.0.0.1:$port;
    root $out;
  }
}
CONF
  nginx -c "$conf/nginx.conf" -p "$conf"
  trap 'kill "$(cat "$conf/nginx.pid")"; rm -rf "$conf" "$times"' EXIT
  export BENCH_URL=http://127.0.0.1:$port/
  server=nginx
fi

printf '\nserved by %s; median of %s runs, ms from navigation start to the first page of hits shown\n' "$server" "$runs"
printf '%-34s %9s %7s %7s %9s %5s  %s\n' search median_ms min_ms max_ms KB_fetched hits target
node bench/search-static/measure.mjs "$out" "$runs" \
  '?do=search&q=quasar' '?do=search&q=function' '?do=search&re=configuration' '?do=search&re=%5B0-9%5D%5C%7B4%5C%7D-' |
while read -r address median min max kb hits rest; do
  case "$address" in
  *q=quasar) target='300 ms, 1 MB' ;;
  *q=function) target='300 ms' ;;
  *re=configuration) target='500 ms' ;;
  full-scan) printf '%-34s %9s %7s %7s %9s %5s  %s\n' 'full scan (every post fetched)' "$median" - - "$min" "$max" 'reference'; continue ;;
  *) target='1000 ms' ;;
  esac
  printf '%-34s %9s %7s %7s %9s %5s  %s\n' "$address" "$median" "$min" "$max" "$kb" "$hits" "$target"
done
