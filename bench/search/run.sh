#!/usr/bin/env bash
# Times `mdindex search` against GNU grep and ripgrep on one large synthetic site:
#   bench/search/run.sh            # 100,000 posts, 7 runs per keyword
#   POSTS=20000 RUNS=5 bench/search/run.sh
# All read the same tree with a warm cache, one after the other, each run
# timed by wall clock; it prints the medians and their ratios, and checks
# that all found the same posts. mdindex and grep run pinned to one CPU when
# taskset is there (CPU=N picks it): one thread against grep. Then mdindex
# on all the processors it may use runs against ripgrep on all of them
# (`rg -l --no-ignore --hidden -g '*.md'`, LC_ALL=C).
set -euo pipefail
cd "$(dirname "$0")/../.."

posts=${POSTS:-100000}
runs=${RUNS:-7}
build=${BUILD:-build-bench}
site=${SITE:-scratch/bench-site-$posts}

command -v rg >/dev/null || scripts/install-deps.sh ripgrep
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
# The same keywords in ripgrep's syntax; a back-reference needs its PCRE2 engine.
rg_keywords=('quasar' 'the' '^> 2019-0[3-5]' 'co[a-z]*ion' '(ab)\1')
rg_engines=('' '' '' '' '-P')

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

time_mdindex_all() {
    local start end
    start=$(now)
    "$mdindex" search "$1" || true
    end=$(now)
    echo $((end - start))
}

# time_rg KEYWORD [ENGINE-FLAG]
time_rg() {
    local start end
    start=$(now)
    LC_ALL=C rg -l --no-ignore --hidden -g '*.md' ${2:+"$2"} -e "$1" _post >rg.out || true
    end=$(now)
    echo $((end - start))
}

# The hit lists as sets: grep and mdindex may list a folder in different orders.
same_hits() {
    sed -n 's|^\t\t<item>\(.*\)</item>$|\1|p' search.xml |
        sed 's/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&amp;/\&/g' | sort >mdindex.sorted
    sort grep.out >grep.sorted
    sort rg.out >rg.sorted
    cmp -s mdindex.sorted grep.sorted && cmp -s mdindex.sorted rg.sorted
}

printf '%-16s %-18s %7s %9s %9s %6s %9s %9s %6s\n' case keyword hits grep-ms mdx1-ms ratio rg-ms mdxN-ms ratio
worst=0
worst_rg=0
for i in "${!keywords[@]}"; do
    keyword=${keywords[$i]}
    time_grep "$keyword" >/dev/null # warm the cache
    time_rg "${rg_keywords[$i]}" "${rg_engines[$i]}" >/dev/null
    time_mdindex "$keyword" >/dev/null
    if ! same_hits; then
        echo "${labels[$i]}: mdindex, grep and ripgrep found different posts" >&2
        exit 1
    fi
    grep_times=() mdindex_times=() rg_times=() all_times=()
    for ((r = 0; r < runs; r++)); do
        grep_times+=("$(time_grep "$keyword")")
        mdindex_times+=("$(time_mdindex "$keyword")")
        rg_times+=("$(time_rg "${rg_keywords[$i]}" "${rg_engines[$i]}")")
        all_times+=("$(time_mdindex_all "$keyword")")
    done
    g=$(printf '%s\n' "${grep_times[@]}" | median)
    m=$(printf '%s\n' "${mdindex_times[@]}" | median)
    rgm=$(printf '%s\n' "${rg_times[@]}" | median)
    a=$(printf '%s\n' "${all_times[@]}" | median)
    ratio=$(awk -v m="$m" -v g="$g" 'BEGIN { printf "%.2f", m / g }')
    ratio_rg=$(awk -v m="$a" -v g="$rgm" 'BEGIN { printf "%.2f", m / g }')
    ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1000 }'; }
    printf '%-16s %-18s %7s %9s %9s %6s %9s %9s %6s\n' "${labels[$i]}" "$keyword" "$(wc -l <grep.sorted)" \
        "$(ms "$g")" "$(ms "$m")" "$ratio" "$(ms "$rgm")" "$(ms "$a")" "$ratio_rg"
    worst=$(awk -v a="$worst" -v b="$ratio" 'BEGIN { print (b > a) ? b : a }')
    worst_rg=$(awk -v a="$worst_rg" -v b="$ratio_rg" 'BEGIN { print (b > a) ? b : a }')
done
rm -f grep.out grep.sorted rg.out rg.sorted mdindex.sorted
echo "worst ratio on one thread against grep: $worst (goal: at most 1.00)"
echo "worst ratio on all processors against ripgrep: $worst_rg (goal: at most 1.00)"
