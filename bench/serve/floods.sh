#!/usr/bin/env bash
# A normal GET's latency on the loopback while the server holds a flood of each kind:
#   bench/serve/floods.sh                  # 2,000 idle connections, 300 half-sent heads, 256 event streams
#   BUILD=build GETS=500 bench/serve/floods.sh
# Each flood is opened, then GETS fresh connections each ask for config.xml in turn; the median
# and the 99th percentile are printed beside those of the same GETs without a flood (the
# reference row), with their ratio. The target is a p99 of at most 100 ms under every flood.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD:-build}
gets=${GETS:-200}
site=$(mktemp -d)
trap 'kill "$server" 2>/dev/null; rm -rf "$site"' EXIT
mkdir -p "$site/_post"
echo '<config><url>http://x/</url></config>' >"$site/config.xml"
ulimit -n 8192
"$build/mdindex-serve" --root "$site" --port 0 --no-watch >"$site/out" 2>"$site/err" &
server=$!
for _ in $(seq 50); do grep -q serving "$site/out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/.*:\([0-9]*\)\/$/\1/p' "$site/out")

python3 - "$port" "$gets" <<'PY'
import socket, sys, time
port, gets = int(sys.argv[1]), int(sys.argv[2])

def get():
    start = time.monotonic()
    s = socket.create_connection(('127.0.0.1', port), timeout=5)
    s.sendall(b'GET /config.xml HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')
    data = b''
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return (time.monotonic() - start) * 1000, data.startswith(b'HTTP/1.1 200')

floods = [('none (reference)', 0, b''), ('idle connections', 2000, b''),
          ('half-sent heads', 300, b'GET / HTTP/1.1\r\nHost: 1'),
          ('event streams', 256, b'GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')]
reference = None
print(f"{'flood':18s} {'held':>5s} {'answered':>9s} {'median ms':>10s} {'p99 ms':>8s} {'p99 ratio':>10s}")
for name, count, payload in floods:
    held = []
    for _ in range(count):
        try:
            s = socket.create_connection(('127.0.0.1', port), timeout=5)
            if payload:
                s.sendall(payload)
            held.append(s)
        except OSError:
            pass
    times, answered = [], 0
    for _ in range(gets):
        ms, good = get()
        times.append(ms)
        answered += good
    times.sort()
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    reference = reference or p99
    print(f'{name:18s} {len(held):5d} {answered:5d}/{gets:<3d} {times[len(times) // 2]:10.2f} {p99:8.2f} {p99 / reference:10.2f}')
    for s in held:
        s.close()
    time.sleep(0.5)
PY
