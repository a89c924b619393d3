#!/usr/bin/env bash
# Times `mdindex search` against GNU grep on keywords and lines that make a backtracking matcher
# slow: long base64 and repetitive lines, alternations, nested groups, large counted repeats,
# a back-reference. Each case is one post in a scratch site of its own:
#   bench/search/pathological.sh          # 5 runs per case
#   RUNS=3 bench/search/pathological.sh
# Prints the medians of wall-clock time, their ratio mdindex/grep and mdindex's time per MB of
# text, and checks that both found the same thing (grep -c -G -e KW over the one post).
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=${RUNS:-5}
build=${BUILD:-build-bench}
root=${SITE:-scratch/bench-pathological}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMDINDEX_BENCH=ON -DMDINDEX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target mdindex >/dev/null
mdindex=$(pwd)/$build/mdindex
mkdir -p "$root"
root=$(cd "$root" && pwd)

pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c "${CPU:-$(($(nproc) - 1))}")
fi

# The texts, one line each (a line feed at the end), generated once.
make_text() {
    local name=$1 file=$root/$1.txt
    [ -s "$file" ] && return
    case $name in
    base64-1m) head -c 786432 /dev/urandom | base64 -w0 ;;
    abab-100k) printf 'ab%.0s' $(seq 51200) ;;
    a-1m) head -c 1048576 /dev/zero | tr '\0' a ;;
    words-1m) awk 'BEGIN { srand(7); for (i = 0; i < 150000; i++) printf "%s ", substr("lorem ipsum dolor sit amet consectetur adipiscing elit sed do", int(rand() * 50) + 1, 6) }' ;;
    esac >"$file"
    echo >>"$file"
}

# label|text|keyword
cases=(
    'base64-alternation|base64-1m|\(T\|F\).*urgent'
    'abab-dot-stars|abab-100k|a.*b.*[xy]'
    'a-back-reference|a-1m|\(a\|aa\)*\1c'
    'base64-nested|base64-1m|\(\(\(\(\(\(\(\(a\|b\)*c\)*d\)*e\)*f\)*g\)*h\)*i\)*j\(k\|l\)'
    'base64-count-8000|base64-1m|.\{1,8000\}q'
    'base64-words|base64-1m|alpha\|beta\|gamma\|delta\|epsilon\|zeta\|theta\|kappa\|lambda'
    'base64-classes|base64-1m|[0-9]\{3\}[A-F]\{3\}\|x\+y\+z\|[[:punct:]]'
    'words-word-bound|words-1m|\<consec\> adip'
    'words-counted|words-1m|\(lorem \)\{3\}'
)

now() { echo "${EPOCHREALTIME/./}"; } # microseconds
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

site_for() { # a site root holding just one post, the text
    local site=$root/site-$1
    if [ ! -e "$site/_post/post.md" ]; then
        mkdir -p "$site/_post/_tag"
        printf '<?xml version="1.0" encoding="utf-8"?>\n<config><url>https://bench.example.org/</url></config>\n' >"$site/config.xml"
        ln -f "$root/$2.txt" "$site/_post/post.md" 2>/dev/null || cp "$root/$2.txt" "$site/_post/post.md"
    fi
    echo "$site"
}

time_grep() { # keyword file
    local start end
    start=$(now)
    LC_ALL=C "${pin[@]}" grep -c -G -e "$1" "$2" >"$root/grep.out" || true
    end=$(now)
    echo $((end - start))
}

time_mdindex() { # keyword site
    local start end status=0
    start=$(now)
    (cd "$2" && "${pin[@]}" "$mdindex" search "$1" 2>"$root/mdindex.err") || status=$?
    end=$(now)
    echo $((end - start))
}

printf '%-20s %-6s %6s %10s %12s %7s %10s\n' case hit grep-ms mdindex-ms mdindex-ms/MB ratio note
worst=0
for entry in "${cases[@]}"; do
    IFS='|' read -r label text keyword <<<"$entry"
    make_text "$text"
    file=$root/$text.txt
    site=$(site_for "$label" "$text")
    time_grep "$keyword" "$file" >/dev/null
    time_mdindex "$keyword" "$site" >/dev/null
    grep_hit=$([ "$(cat "$root/grep.out")" -gt 0 ] && echo yes || echo no)
    mdindex_hit=$(grep -q '<num>1</num>' "$site/search.xml" && echo yes || echo no)
    if [ "$grep_hit" != "$mdindex_hit" ]; then
        echo "$label: grep says $grep_hit, mdindex says $mdindex_hit" >&2
        exit 1
    fi
    grep_times=() mdindex_times=()
    for ((r = 0; r < runs; r++)); do
        grep_times+=("$(time_grep "$keyword" "$file")")
        mdindex_times+=("$(time_mdindex "$keyword" "$site")")
    done
    g=$(printf '%s\n' "${grep_times[@]}" | median)
    m=$(printf '%s\n' "${mdindex_times[@]}" | median)
    megabytes=$(awk -v b="$(stat -c %s "$file")" 'BEGIN { print b / 1048576 }')
    ratio=$(awk -v m="$m" -v g="$g" 'BEGIN { printf "%.2f", m / g }')
    note=
    case $keyword in *'\1'*) note=back-ref ;; *) worst=$(awk -v a="$worst" -v b="$ratio" 'BEGIN { print (b > a) ? b : a }') ;; esac
    printf '%-20s %-6s %6.1f %10.1f %12.1f %7s %10s\n' "$label" "$mdindex_hit" "$(awk -v g="$g" 'BEGIN { print g / 1000 }')" \
        "$(awk -v m="$m" 'BEGIN { print m / 1000 }')" "$(awk -v m="$m" -v s="$megabytes" 'BEGIN { print m / 1000 / s }')" "$ratio" "$note"
done
rm -f "$root/grep.out" "$root/mdindex.err"
echo "worst ratio without back-references: $worst (goal: at most 2.00)"
