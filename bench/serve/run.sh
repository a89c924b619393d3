#!/usr/bin/env bash
# Measures mdindex-serve against nginx serving the same site root on the loopback:
#   bench/serve/run.sh                     # 100,000 posts, 10 s per measurement
#   POSTS=20000 SECONDS_EACH=5 RUNS=5 bench/serve/run.sh
#   PARTS=search bench/serve/run.sh        # the search latencies alone
# Requests per second for a small and a ~1 MB index file with 64 connections
# (wrk, keep-alive), the same for _post/mdfiles.xml asked for with gzip (nginx
# compresses each answer at level 1, mdindex-serve each version of the file
# once at level 3; the bytes on the wire against the file's size, and the
# first answer's time, when mdindex-serve has no copy yet),
# then search latency (median, 99th percentile) with 1 and 8 clients, the two
# alternated RUNS times and the medians of each taken. nginx runs with the config written below into a temporary folder
# (sendfile, one worker per processor, no access log), so both answer from the
# page cache. The file measurements alternate between the two servers, RUNS
# times each, and the medians are compared, so a busy spell on a shared
# machine does not fall on one server only. Prints a table with the ratios
# and the targets.
set -euo pipefail
cd "$(dirname "$0")/../.."

posts=${POSTS:-100000}
seconds=${SECONDS_EACH:-10}
runs=${RUNS:-3}
build=${BUILD:-build-bench}
site=${SITE:-scratch/bench-site-$posts}
keyword=${KEYWORD:-co[a-z]*ion}

scripts/install-deps.sh wrk nginx-light >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMDINDEX_BENCH=ON -DMDINDEX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(($(nproc) < 8 ? $(nproc) : 8))" --target mdindex mdindex-serve make_site >/dev/null
if [ ! -d "$site/_post" ]; then
    echo "generating $posts posts in $site ..."
    mkdir -p "$(dirname "$site")"
    "$build/bench/make_site" "$site" "$posts"
fi
site=$(cd "$site" && pwd)
(cd "$site" && "$OLDPWD/$build/mdindex" update >/dev/null) || true

# The small file: the class index; the large one: the index file nearest 1 MB.
small=_post/class.xml
large=$(cd "$site" && find _post -name '*.xml' -printf '%s %p\n' |
    awk '{ d = $1 - 1048576; if (d < 0) d = -d; if (best == "" || d < bestd) { best = $2; bestd = d } } END { print best }')

work=$(mktemp -d)
serve_pid= nginx_pid=
cleanup() {
    [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for() { # port
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/$small" && return 0
        sleep 0.1
    done
    echo "serve bench: 127.0.0.1:$1: the server did not answer" >&2
    exit 1
}

nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
user $(id -un) $(id -gn);
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    types { application/xml xml; }
    gzip on;
    gzip_types application/xml;
    gzip_min_length 1024;
    gzip_comp_level 1;
    gzip_vary on;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $site;
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

"$build/mdindex-serve" --root "$site" --port 0 --no-watch >"$work/serve.out" &
serve_pid=$!
for _ in $(seq 100); do grep -q serving "$work/serve.out" && break; sleep 0.1; done
serve_port=$(sed -n 's|.*:\([0-9]*\)/$|\1|p' "$work/serve.out")
wait_for "$nginx_port"
wait_for "$serve_port"

requests_per_second() { # url [wrk options]
    wrk -t4 -c64 -d"${seconds}s" "${@:2}" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

# The server answers a keyword asked again before a post changes from the search it
# already ran, so each request asks another keyword: the bench keyword or an alternative
# that matches nothing, "\|zqTxN" with the wrk thread T and a count N. The hits are the same.
cat >"$work/distinct.lua" <<'LUA'
local threads = 0
function setup(thread)
    threads = threads + 1
    thread:set("id", threads)
end
local n = 0
function request()
    n = n + 1
    return wrk.format(nil, wrk.path .. "%5C%7Czq" .. id .. "x" .. n)
end
LUA

# One wrk run of `clients` searches in a loop; prints "MEDIAN_MS P99_MS NON_2XX".
# wrk --latency prints "50%  12.34ms"; each figure is turned into milliseconds.
search_latency() { # clients url
    wrk -t"$1" -c"$1" -d"${seconds}s" --latency -s "$work/distinct.lua" "$2" |
        awk 'function ms(t,  v, u) { v = t; u = t; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
                                     return v * ((u == "us") ? 0.001 : (u == "s") ? 1000 : 1) }
             $1 == "50%" { median = ms($2) } $1 == "99%" { p99 = ms($2) }
             /Non-2xx/ { bad = $NF } END { printf "%.2f %.2f %d\n", median, p99, bad }'
}

# A search a client gave up on still runs to its end: wait until none is left
# before the next measurement, or they would count against the cap.
wait_for_searches() {
    for i in $(seq 300); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' "$search_url%5C%7Czqwait$i$RANDOM")" = 200 ] && return 0
        sleep 0.2
    done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Prints "MDINDEX_SERVE_MEDIAN NGINX_MEDIAN" for one file, the runs interleaved.
compare_file() { # path [wrk options]
    local serve=() nginx=()
    for ((r = 0; r < runs; r++)); do
        nginx+=("$(requests_per_second "http://127.0.0.1:$nginx_port/$1" "${@:2}")")
        serve+=("$(requests_per_second "http://127.0.0.1:$serve_port/$1" "${@:2}")")
    done
    echo "$(printf '%s\n' "${serve[@]}" | median) $(printf '%s\n' "${nginx[@]}" | median)"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

encoded_keyword=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$keyword")
search_url="http://127.0.0.1:$serve_port/search?q=$encoded_keyword"

small_size=$(stat -c %s "$site/$small")
large_size=$(stat -c %s "$site/$large")
echo "site: $posts posts; small file $small ($small_size bytes), large file $large ($large_size bytes);" \
    "$(nproc) processors; medians of $runs runs of ${seconds} s"

# The bytes a gzip answer puts on the wire, and its time in milliseconds: "BYTES MS".
gzip_answer() { # url
    curl -s -H 'Accept-Encoding: gzip' -o /dev/null -w '%{size_download} %{time_total}\n' "$1" |
        awk '{ printf "%d %.1f\n", $1, $2 * 1000 }'
}

listed=_post/mdfiles.xml
listed_size=$(stat -c %s "$site/$listed")
parts=${PARTS:-files search}
if [[ " $parts " == *" files "* ]]; then
    read -r serve_wire serve_first_ms < <(gzip_answer "http://127.0.0.1:$serve_port/$listed")
    read -r nginx_wire nginx_first_ms < <(gzip_answer "http://127.0.0.1:$nginx_port/$listed")
    read -r serve_gzip nginx_gzip < <(compare_file "$listed" -H 'Accept-Encoding: gzip')
    read -r serve_small nginx_small < <(compare_file "$small")
    read -r serve_large nginx_large < <(compare_file "$large")
fi
# One client and eight alternate, RUNS times each, and the medians are compared,
# so that a busy spell of the machine falls on both alike.
lat_1=() lat_8=()
bad_1=0 bad_8=0
for ((r = 0; r < runs; r++)); do
    wait_for_searches
    read -r m p b < <(search_latency 1 "$search_url")
    lat_1+=("$m $p") bad_1=$((bad_1 + b))
    wait_for_searches
    read -r m p b < <(search_latency 8 "$search_url")
    lat_8+=("$m $p") bad_8=$((bad_8 + b))
done
column_median() { # column, then lines
    local column=$1
    shift
    printf '%s\n' "$@" | awk -v c="$column" '{ print $c }' | median
}
median_1=$(column_median 1 "${lat_1[@]}") p99_1=$(column_median 2 "${lat_1[@]}")
median_8=$(column_median 1 "${lat_8[@]}") p99_8=$(column_median 2 "${lat_8[@]}")
if [ "$bad_1" != 0 ] || [ "$bad_8" != 0 ]; then
    echo "serve bench: $search_url: $bad_1 and $bad_8 searches were not answered 200 (1 and 8 clients)" >&2
fi

printf '%-34s %14s %14s %8s %s\n' measurement mdindex-serve reference ratio target
if [[ " $parts " == *" files "* ]]; then
    printf '%-34s %14s %14s %8s %s\n' "small file, requests/s (64 conn)" "$serve_small" "$nginx_small" \
        "$(ratio "$serve_small" "$nginx_small")" ">= 0.80 x nginx"
    printf '%-34s %14s %14s %8s %s\n' "~1 MB file, requests/s (64 conn)" "$serve_large" "$nginx_large" \
        "$(ratio "$serve_large" "$nginx_large")" ">= 0.80 x nginx"
    printf '%-34s %14s %14s %8s %s\n' "$listed gzip, requests/s" "$serve_gzip" "$nginx_gzip" \
        "$(ratio "$serve_gzip" "$nginx_gzip")" ">= 0.80 x nginx"
    printf '%-34s %14s %14s %8s %s\n' "$listed gzip, wire/file size" "$(ratio "$serve_wire" "$listed_size")" \
        "$(ratio "$nginx_wire" "$listed_size")" "-" "<= 0.25 (file $listed_size bytes)"
    printf '%-34s %14s %14s %8s %s\n' "$listed gzip, first answer ms" "$serve_first_ms" "$nginx_first_ms" \
        "$(ratio "$serve_first_ms" "$nginx_first_ms")" "-"
fi
printf '%-34s %14s %14s %8s %s\n' "search, 1 client, median ms" "$median_1" "-" "-" "-"
printf '%-34s %14s %14s %8s %s\n' "search, 1 client, p99 ms" "$p99_1" "-" "-" "-"
printf '%-34s %14s %14s %8s %s\n' "search, 8 clients, median ms" "$median_8" "$median_1" \
    "$(ratio "$median_8" "$median_1")" "-"
printf '%-34s %14s %14s %8s %s\n' "search, 8 clients, p99 ms" "$p99_8" "$median_1" \
    "$(ratio "$p99_8" "$median_1")" "<= 3.00 x 1-client median"
