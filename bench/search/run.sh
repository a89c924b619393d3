#!/usr/bin/env bash
# Times `mdindex search` against GNU grep on one large synthetic site:
#   bench/search/run.sh            # 100,000 posts, 7 runs per keyword
#   POSTS=20000 RUNS=5 bench/search/run.sh
# Both read the same tree with a warm cache, one after the other, each run
# timed by wall clock; it prints the medians and their ratio mdindex/grep,
# and checks that both found the same posts. Both run pinned to one CPU when
# taskset is there (CPU=N picks it), which keeps the numbers steadier on a
# busy machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

posts=${POSTS:-100000}
runs=${RUNS:-7}
build=${BUILD:-build-bench}
site=${SITE:-scratch/bench-site-$posts}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMDINDEX_BENCH=ON -DMDINDEX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target mdindex make_site >/dev/null
mdindex=$(pwd)/$build/mdindex
if [ ! -d "$site/_post" ]; then
    echo "generating $posts posts in $site ..."
    "$build/bench/make_site" "$site" "$posts"
fi
cd "$site"

pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c "${CPU:-$(($(nproc) - 1))}")
fi

keywords=(
    'quasar'             # a rare literal
    'the'                # a common literal
    '^> 2019-0[3-5]'     # an anchored keyword
    'co[a-z]*ion'        # a bracket and a star
    '\(ab\)\1'           # a back-reference
)
labels=(rare-literal common-literal anchored bracket-star back-reference)

now() { echo "${EPOCHREALTIME/./}"; } # microseconds

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

time_grep() {
    local start end
    start=$(now)
    LC_ALL=C "${pin[@]}" grep -rl --include='*.md' -G -e "$1" _post >grep.out || true
    end=$(now)
    echo $((end - start))
}

time_mdindex() {
    local start end
    start=$(now)
    "${pin[@]}" "$mdindex" search "$1" || true
    end=$(now)
    echo $((end - start))
}

# The hit lists as sets: grep and mdindex may list a folder in different orders.
same_hits() {
    sed -n 's|^\t\t<item>\(.*\)</item>$|\1|p' search.xml |
        sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&amp;/\&/g' | sort >mdindex.sorted
    sort grep.out >grep.sorted
    cmp -s mdindex.sorted grep.sorted
}

printf '%-16s %-18s %7s %10s %10s %7s\n' case keyword hits grep-ms mdindex-ms ratio
worst=0
for i in "${!keywords[@]}"; do
    keyword=${keywords[$i]}
    time_grep "$keyword" >/dev/null # warm the cache
    time_mdindex "$keyword" >/dev/null
    if ! same_hits; then
        echo "${labels[$i]}: mdindex and grep found different posts" >&2
        exit 1
    fi
    grep_times=() mdindex_times=()
    for ((r = 0; r < runs; r++)); do
        grep_times+=("$(time_grep "$keyword")")
        mdindex_times+=("$(time_mdindex "$keyword")")
    done
    g=$(printf '%s\n' "${grep_times[@]}" | median)
    m=$(printf '%s\n' "${mdindex_times[@]}" | median)
    ratio=$(awk -v m="$m" -v g="$g" 'BEGIN { printf "%.2f", m / g }')
    printf '%-16s %-18s %7s %10.1f %10.1f %7s\n' "${labels[$i]}" "$keyword" "$(wc -l <grep.sorted)" \
        "$(awk -v g="$g" 'BEGIN { print g / 1000 }')" "$(awk -v m="$m" 'BEGIN { print m / 1000 }')" "$ratio"
    worst=$(awk -v a="$worst" -v b="$ratio" 'BEGIN { print (b > a) ? b : a }')
done
rm -f grep.out grep.sorted mdindex.sorted
echo "worst ratio: $worst (goal: at most 1.00)"
