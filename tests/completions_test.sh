#!/usr/bin/env bash
# Sources the bash completion files given and checks what each offers for a table of partial
# command lines, the way bash calls a completion function (COMP_WORDS, COMP_CWORD).
# Usage: tests/completions_test.sh MDINDEX_COMPLETION [MDINDEX_SERVE_COMPLETION [MDINDEX_NEW_COMPLETION
#        [MDINDEX_PUBLISH_COMPLETION]]]
set -uo pipefail

failures=0
fail() {
    echo "completions: $1" >&2
    failures=$((failures + 1))
}

# The completion registered for PROGRAM must call FUNCTION.
expect_registered() {
    local program=$1 function=$2 registered
    registered=$(complete -p "$program" 2>/dev/null) || { fail "$program: no completion registered"; return; }
    [[ $registered == *"-F $function $program" ]] || fail "$program: registered as '$registered', not with -F $function"
}

# expect_offers FUNCTION 'WORDS ...' EXPECTED: the last word is the one being completed (an empty
# last word is written as ''); EXPECTED is the offered words joined by one space, in order.
expect_offers() {
    local function=$1 line=$2 expected=$3
    eval "COMP_WORDS=($line)"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function"
    local got="${COMPREPLY[*]}"
    [ "$got" = "$expected" ] || fail "'$line': offered '$got', expected '$expected'"
}

mdindex_completion=${1:?usage: tests/completions_test.sh MDINDEX_COMPLETION [MDINDEX_SERVE_COMPLETION]}
serve_completion=${2:-}
new_completion=${3:-}
publish_completion=${4:-}

# shellcheck source=/dev/null
source "$mdindex_completion"
expect_registered mdindex _mdindex
expect_offers _mdindex "mdindex ''" "update search"
expect_offers _mdindex "mdindex up" "update"
expect_offers _mdindex "mdindex s" "search"
expect_offers _mdindex "mdindex x" ""
expect_offers _mdindex "mdindex search co" ""      # a keyword: nothing to offer
expect_offers _mdindex "mdindex update ''" ""      # update takes no further word

if [ -n "$serve_completion" ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir "$scratch/blog" "$scratch/books"
    touch "$scratch/blank"
    # shellcheck source=/dev/null
    source "$serve_completion"
    expect_registered mdindex-serve _mdindex_serve
    expect_offers _mdindex_serve "mdindex-serve ''" "--root --bind --port --allow-host --no-watch --log --help --version"
    expect_offers _mdindex_serve "mdindex-serve --n" "--no-watch"
    expect_offers _mdindex_serve "mdindex-serve --port 8080 --l" "--log"
    expect_offers _mdindex_serve "mdindex-serve --root $scratch/b" "$scratch/blog $scratch/books"
    expect_offers _mdindex_serve "mdindex-serve --bind ''" "127.0.0.1"
    expect_offers _mdindex_serve "mdindex-serve --port ''" ""
    expect_offers _mdindex_serve "mdindex-serve --version ''" ""
fi

if [ -n "$new_completion" ]; then
    scratch_new=$(mktemp -d)
    mkdir "$scratch_new/blog" "$scratch_new/books"
    touch "$scratch_new/blank"
    # shellcheck source=/dev/null
    source "$new_completion"
    expect_registered mdindex-new _mdindex_new
    expect_offers _mdindex_new "mdindex-new -" "--title --url --lang --help --version"
    expect_offers _mdindex_new "mdindex-new --l" "--lang"
    expect_offers _mdindex_new "mdindex-new $scratch_new/b" "$scratch_new/blog $scratch_new/books"
    expect_offers _mdindex_new "mdindex-new blog --lang ''" "en zh-CN"
    expect_offers _mdindex_new "mdindex-new blog --lang z" "zh-CN"
    expect_offers _mdindex_new "mdindex-new blog --title ''" ""
    rm -rf "$scratch_new"
fi

if [ -n "$publish_completion" ]; then
    scratch_publish=$(mktemp -d)
    mkdir "$scratch_publish/blog" "$scratch_publish/books"
    touch "$scratch_publish/blank"
    # shellcheck source=/dev/null
    source "$publish_completion"
    expect_registered mdindex-publish _mdindex_publish
    expect_offers _mdindex_publish "mdindex-publish ''" "--root --out --no-update --quiet --help --version"
    expect_offers _mdindex_publish "mdindex-publish --no" "--no-update"
    expect_offers _mdindex_publish "mdindex-publish --root $scratch_publish/b" "$scratch_publish/blog $scratch_publish/books"
    expect_offers _mdindex_publish "mdindex-publish --root . --out $scratch_publish/b" "$scratch_publish/blog $scratch_publish/books"
    expect_offers _mdindex_publish "mdindex-publish --help ''" ""
    rm -rf "$scratch_publish"
fi

if [ "$failures" -ne 0 ]; then
    echo "completions: $failures case(s) failed" >&2
    exit 1
fi
echo "completions: all cases passed"
