#!/usr/bin/env bash
# Measures how soon mdindex-serve shows the posts of a site that was never indexed, against one
# `mdindex update` of it:
#   bench/serve/startup.sh                 # 100,000 posts, 5 runs each
#   POSTS=20000 RUNS=3 bench/serve/startup.sh
# Before each run every index file is removed (the lists, the offsets, the site map), so the site
# is as mdindex-new or a copy of posts leaves it. The update is timed on the clock from start to
# exit; the server from its start to the first 200 answer for _post/mdfiles.xml that lists every
# post, which is what the front end's first page reads. The runs alternate, the page cache is
# warm for both, and the medians are compared against the target of 1.2 x one update.
set -euo pipefail
cd "$(dirname "$0")/../.."

posts=${POSTS:-100000}
runs=${RUNS:-5}
build=${BUILD:-build-bench}
site=${SITE:-scratch/bench-site-$posts}

scripts/install-deps.sh curl >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMDINDEX_BENCH=ON -DMDINDEX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(($(nproc) < 8 ? $(nproc) : 8))" --target mdindex mdindex-serve make_site >/dev/null
if [ ! -d "$site/_post" ]; then
    echo "generating $posts posts in $site ..."
    mkdir -p "$(dirname "$site")"
    "$build/bench/make_site" "$site" "$posts"
fi
site=$(cd "$site" && pwd)
mdindex=$(cd "$build" && pwd)/mdindex
serve=$(cd "$build" && pwd)/mdindex-serve

work=$(mktemp -d)
serve_pid=
cleanup() {
    [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

forget_the_index() {
    find "$site/_post" -name '*.xml' -delete
    rm -rf "$site/sitemap.xml" "$site/list-offsets"
}

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

time_update() {
    forget_the_index
    local start
    start=$(now)
    (cd "$site" && "$mdindex" update >/dev/null 2>&1) || true
    seconds_since "$start"
}

# The server on a port of its own; the clock stops at the first complete list.
time_server() {
    forget_the_index
    local start port="" list
    start=$(now)
    "$serve" --root "$site" --port 0 >"$work/serve.out" 2>"$work/serve.err" &
    serve_pid=$!
    while :; do
        port=$(sed -n 's|.*:\([0-9]*\)/$|\1|p' "$work/serve.out")
        if [ -n "$port" ]; then
            list=$(curl -s "http://127.0.0.1:$port/_post/mdfiles.xml" | head -c 200 || true)
            [[ $list == *"<num>$posts</num>"* ]] && break
        fi
        sleep 0.005
    done
    seconds_since "$start"
    kill "$serve_pid"; wait "$serve_pid" 2>/dev/null || true
    serve_pid=
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

updates=() servers=()
for ((r = 0; r < runs; r++)); do
    updates+=("$(time_update)")
    servers+=("$(time_server)")
done
update=$(printf '%s\n' "${updates[@]}" | median)
server=$(printf '%s\n' "${servers[@]}" | median)
echo "site: $posts posts, never indexed before each run; $(nproc) processors; medians of $runs runs"
echo "updates (s): ${updates[*]}"
echo "server starts (s): ${servers[*]}"
printf '%-44s %10s %10s %8s %s\n' measurement mdindex-serve reference ratio target
printf '%-44s %10s %10s %8s %s\n' "never indexed: first complete list, s" "$server" "$update" \
    "$(awk -v a="$server" -v b="$update" 'BEGIN { printf "%.2f", a / b }')" "<= 1.20 x one mdindex update"
