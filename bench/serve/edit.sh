#!/usr/bin/env bash
# Measures how long an edit of one post takes to reach the index through mdindex-serve:
#   bench/serve/edit.sh                    # 10,000 posts, 15 edits
#   POSTS=1000000 EDITS=9 bench/serve/edit.sh
#   CPUS=0-1 bench/serve/edit.sh           # the server (and its updates) on two processors
#   SAVE=rename bench/serve/edit.sh        # each edit saved as many editors save: a new file
#                                          # written beside the post, then renamed over it
#   SAVE=new bench/serve/edit.sh           # each edit a new post beside the one picked (a copy
#                                          # under a new name): the site grows by EDITS + 1 posts
# Each edit rewrites one post (a new body line, the header kept) while the server is idle, and
# the time runs from the close of the file to the `update` event on /events (what an open page
# reloads on). The server updates in its own process: the processor time per edit is the server's
# own (utime + stime, and cutime + cstime for any child), less what it takes idle over as long
# (measured before the edits), against a full `mdindex update` of the same site run directly, the
# reference, in the same run. The server's first update reads every post (it keeps the catalogue
# from then on), so one edit before the measured ones warms it up. Prints medians and the ratio
# beside the targets. The server's peak memory after all the edits (VmHWM) is set against the
# full update's (time's %M), the same median of three.
set -euo pipefail
cd "$(dirname "$0")/../.."

posts=${POSTS:-10000}
edits=${EDITS:-15}
build=${BUILD:-build-bench}
site=${SITE:-scratch/bench-site-$posts}
cpus=${CPUS:-}
save=${SAVE:-write}
case "$save" in write|rename|new) ;; *) echo "edit bench: SAVE is write, rename or new" >&2; exit 2 ;; esac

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
(cd "$site" && "$mdindex" update >/dev/null) || true

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# The reference: full updates of the site, processor time of each (user + system) and peak
# memory (KB), medians.
full_runs=$(cd "$site" && for _ in 1 2 3; do
    # mdindex update ends with status 1 after a completed run.
    { /usr/bin/time -f '%U %S %M' "${pin[@]}" "$mdindex" update 2>&1 >/dev/null || true; } | tail -1
done)
full_cpu=$(echo "$full_runs" | awk '{ print $1 + $2 }' | sort -n | sed -n 2p)
full_kb=$(echo "$full_runs" | awk '{ print $3 }' | sort -n | sed -n 2p)

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
"${pin[@]}" "$serve" --root "$site" --port "$port" >/dev/null 2>"$log" &
serve_pid=$!
trap 'kill "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null; rm -f "$log"' EXIT

python3 - "$site" "$port" "$serve_pid" "$edits" "$full_cpu" "$posts" "${cpus:-all}" "$save" "$full_kb" <<'PY'
import os, random, socket, statistics, sys, time

site, port, pid, edits, full_cpu, posts, cpus, save = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]), sys.argv[7], sys.argv[8]
full_kb = int(sys.argv[9])
ticks = os.sysconf('SC_CLK_TCK')

def server_peak_kb():
    for line in open(f'/proc/{pid}/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1])
    sys.exit('edit bench: no VmHWM for the server')

def server_cpu():
    fields = open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()
    return sum(int(f) for f in fields[11:15]) / ticks  # utime, stime, cutime, cstime

for _ in range(100):
    try:
        events = socket.create_connection(('127.0.0.1', port), timeout=30)
        break
    except OSError:
        time.sleep(0.1)
events.sendall(f'GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n'.encode())
seen = b''
while b': connected\n\n' not in seen:
    seen += events.recv(4096)

def wait_for_update():
    global seen
    seen = seen[seen.find(b': connected\n\n') + 13:] if b': connected' in seen else seen
    while b'event: update' not in seen:
        chunk = events.recv(4096)
        if not chunk:
            sys.exit('edit bench: the event stream closed')
        seen += chunk
    seen = seen[seen.find(b'event: update') + 13:]

posts_found = []
for folder, _, names in os.walk(os.path.join(site, '_post')):
    posts_found += [os.path.join(folder, n) for n in names if n.endswith('.md')]
rng = random.Random(28)

def edit(i):
    path = rng.choice(posts_found)
    with open(path, 'rb') as f:
        text = f.read()
    if save == 'new':
        folder = os.path.dirname(path)
        with open(os.path.join(folder, f'new-{time.time_ns()}-{i + 1}.md'), 'wb') as f:
            f.write(text + f'\nedit {i}\n'.encode())
    elif save == 'rename':
        folder, name = os.path.split(path)
        temporary = os.path.join(folder, f'.{name}.swp')
        with open(temporary, 'wb') as f:
            f.write(text + f'\nedit {i}\n'.encode())
        os.rename(temporary, path)
    else:
        with open(path, 'wb') as f:
            f.write(text + f'\nedit {i}\n'.encode())
    start = time.monotonic()
    wait_for_update()
    return time.monotonic() - start

def settle():
    # At a million posts the server's start-up check of the posts against the index (a walk) and
    # the first update take seconds: the measuring starts once no event has come for a while and
    # the server has gone idle, and every event seen so far is dropped.
    global seen
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        events.settimeout(2.0)
        try:
            while events.recv(4096):
                pass
        except socket.timeout:
            pass
        events.settimeout(30)
        seen = b''
        before, clock = server_cpu(), time.monotonic()
        time.sleep(1.0)
        if (server_cpu() - before) / (time.monotonic() - clock) < 0.05:
            return

# The server's start-up check walks the tree for a post newer than the index: an edit during
# it makes the check ask for an update in doubt, which reads every post again, after the one the
# edit asked for. The warm-up waits for the check to end, so that the peak memory is the first
# update's and the edits'.
settle()
edit(-1)  # the warm-up: the first update reads every post
settle()
idle_start, idle_clock = server_cpu(), time.monotonic()
time.sleep(3.0)
idle_per_second = (server_cpu() - idle_start) / (time.monotonic() - idle_clock)
latencies = []
cpu_start, clock_start = server_cpu(), time.monotonic()
for i in range(edits):
    time.sleep(1.0)  # the server is idle again
    latencies.append(edit(i))
time.sleep(0.5)
peak_kb = server_peak_kb()
cpu_per_edit = (server_cpu() - cpu_start - idle_per_second * (time.monotonic() - clock_start)) / edits
latencies.sort()
median = statistics.median(latencies)
print(f'posts {posts}, processors {cpus}, {edits} edits, saved by {save}')
print(f'edit -> update event: median {median * 1000:.0f} ms, fastest {latencies[0] * 1000:.0f} ms, slowest {latencies[-1] * 1000:.0f} ms')
print(f'processor time per one-post edit: {cpu_per_edit:.3f} s (server idle: {idle_per_second * 1000:.1f} ms/s, taken off); full mdindex update (reference): {full_cpu:.3f} s; ratio {cpu_per_edit / full_cpu:.2f}')
print(f'memory: the server\'s peak (VmHWM) after its first update and {edits + 1} edits {peak_kb / 1024:.0f} MB; full mdindex update (reference) {full_kb / 1024:.0f} MB; ratio {peak_kb / full_kb:.2f}')
print('targets (issue 28): event <= 0.05 s at 10,000 posts, <= 0.3 s at 1,000,000 (0.6 s on 2 processors); ratio <= 0.1; memory ratio <= 1.2 at 1,000,000')
PY
