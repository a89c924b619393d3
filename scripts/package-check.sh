#!/usr/bin/env bash
# Builds the Debian package in build-package/ with Debian's build flags, checks it with lintian,
# installs it on this machine, runs the INSTALLED programs and pages (the example site against
# examples/expected, the man pages through mandoc and man, the completions), then purges it and
# checks that nothing it installed is left. Needs root (or sudo) for dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."

# file: dpkg-shlibdeps and CPack tell executables apart with it.
# chromium and python3: the published example is opened from a plain static server; node and npm:
# configuring vendors the front end's libraries.
extra=(chromium python3)
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
scripts/install-deps.sh dpkg-dev lintian mandoc man-db file "${extra[@]}"

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

say() { echo "package-check: $*"; }
fail() {
    echo "package-check: $*" >&2
    exit 1
}

# dpkg, waiting a bounded time while another program (apt-get in a parallel job) holds its lock.
run_dpkg() {
    local attempt output
    for attempt in $(seq 1 60); do
        if output=$("${as_root[@]}" dpkg "$@" 2>&1); then
            printf '%s\n' "$output"
            return 0
        fi
        grep -qi 'lock' <<<"$output" || { printf '%s\n' "$output" >&2; return 1; }
        sleep 2
    done
    echo "package-check: dpkg: still locked after $attempt attempts" >&2
    return 1
}

package_installed() {
    dpkg-query -W -f='${db:Status-Abbrev}' mdindex 2>/dev/null | grep -q '^.i'
}

# In a subshell, so the build flags stay out of the rest of the script.
build_package() (
    # What debhelper would pass: the hardening flags (fortify, stack protector, relro, bindnow).
    eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    CXXFLAGS="$CXXFLAGS $CPPFLAGS" \
        cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DMDINDEX_TESTS=OFF \
        -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build build-package -j"$(nproc)" >/dev/null
    rm -f build-package/mdindex_*.deb
    (cd build-package && cpack -G DEB >cpack.log 2>&1) || { cat build-package/cpack.log >&2; exit 1; }
)

# The one .deb that cpack wrote, named mdindex_VERSION_ARCH.deb after its own control fields.
built_package() {
    local debs=(build-package/mdindex_*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "build-package: expected one mdindex_*.deb, found: ${debs[*]}"
    local version arch
    version=$(dpkg-deb -f "${debs[0]}" Version)
    arch=$(dpkg-deb -f "${debs[0]}" Architecture)
    [ "${debs[0]}" = "build-package/mdindex_${version}_${arch}.deb" ] ||
        fail "${debs[0]}: not named after its version $version and architecture $arch"
    printf '%s\n' "${debs[0]}"
}

check_lintian() {
    local deb=$1
    say "lintian $deb"
    # Every tag is shown, info and pedantic ones included; errors fail the check.
    lintian --fail-on error --display-info --pedantic "$deb" 2> >(grep -v 'running with root privileges' >&2)
}

# Sets every post's modification time from the table in examples/expected/README.md, read in UTC.
set_example_times() {
    local site=$1 path time count=0
    while IFS='|' read -r path time; do
        touch -d "$time UTC" "$site/$path"
        count=$((count + 1))
    done < <(sed -n 's/^| `\(_post\/[^`]*\)` | \([0-9: -]*[0-9]\) |$/\1|\2/p' examples/expected/README.md)
    [ "$count" -gt 0 ] || fail "examples/expected/README.md: no modification times found"
}

# Puts the blocks of one main class each (the <class> blocks of class.xml, the main-class <url>
# entries of sitemap.xml) into the order given on standard input, one name a line, keeping every
# other line in place: the main classes come in the order the file system lists _post/.
in_listing_order() {
    local kind=$1 file=$2
    awk -v kind="$kind" -v order="$(cat)" '
        { line[NR] = $0 }
        function add(first, last, name) { begin[++blocks] = first; end[blocks] = last; key[blocks] = name }
        function emit(text) { out = out (emitted++ ? "\n" : "") text }
        END {
            for (i = 1; i <= NR; i++) {
                if (kind == "class" && line[i] == "\t<class>") {
                    for (j = i; j < NR && line[j] != "\t</class>"; j++) {}
                    name = line[i + 1]; sub(/^\t\t<main>/, "", name); sub(/<\/main>$/, "", name)
                    add(i, j, name); i = j
                } else if (kind == "sitemap" && line[i] ~ /^\t\t<loc>.*\?class=_post\/[^\/]*\/mdfiles\.xml<\/loc>$/) {
                    name = line[i]; sub(/.*\?class=_post\//, "", name); sub(/\/mdfiles\.xml<\/loc>$/, "", name)
                    add(i - 1, i + 4, name)
                }
            }
            if (blocks == 0) {
                for (i = 1; i <= NR; i++) emit(line[i])
            } else {
                for (i = 1; i < begin[1]; i++) emit(line[i])
                count = split(order, names, "\n")
                for (n = 1; n <= count; n++)
                    for (b = 1; b <= blocks; b++)
                        if (key[b] == names[n]) for (i = begin[b]; i <= end[b]; i++) emit(line[i])
                for (i = end[blocks] + 1; i <= NR; i++) emit(line[i])
            }
            printf "%s", out
        }' "$file"
}

# The files of the package, as paths below /usr.
package_files() {
    dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | LC_ALL=C sort
}

# `cmake --install` into a scratch prefix puts there the files the package holds, the programs,
# their man pages and completions among them.
check_scratch_install() {
    local deb=$1 prefix=$2/prefix program file
    cmake --install build-package --prefix "$prefix" >/dev/null
    diff <(package_files "$deb") <(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) >&2 ||
        fail "$prefix: cmake --install installs other files than the package holds (above)"
    for program in mdindex mdindex-new $([ -e "$prefix/bin/mdindex-serve" ] && echo mdindex-serve); do
        for file in bin/$program share/man/man1/$program.1.gz share/bash-completion/completions/$program; do
            [ -f "$prefix/$file" ] || fail "$prefix/$file: not installed"
        done
    done
    say "cmake --install --prefix $prefix: the package's $(package_files "$deb" | wc -l) files"
}

xml_files_below() {
    (cd "$1" && find . -name '*.xml' ! -path ./config.xml -type f | sed 's|^\./||' | LC_ALL=C sort)
}

check_installed_update() {
    local scratch=$1 site=$1/site status=0
    cp -a examples/site "$site"
    set_example_times "$site"
    (cd "$site" && TZ=UTC /usr/bin/mdindex update >"$scratch/out" 2>"$scratch/err") || status=$?
    [ "$status" -eq 1 ] || fail "/usr/bin/mdindex update: exit status $status, expected 1; stderr: $(cat "$scratch/err")"
    [ ! -s "$scratch/err" ] || fail "/usr/bin/mdindex update: wrote on standard error: $(cat "$scratch/err")"
    grep -q '^更新完成！耗时: ' "$scratch/out" || fail "/usr/bin/mdindex update: no completion line: $(cat "$scratch/out")"

    diff <(xml_files_below examples/expected) <(xml_files_below "$site") >&2 ||
        fail "$site: the index files written differ from those in examples/expected (above)"
    local listed file expected
    listed=$(find "$site/_post" -mindepth 1 -maxdepth 1 -type d ! -name _tag -printf '%f\n')
    while read -r file; do
        expected=examples/expected/$file
        case $file in
        _post/class.xml) in_listing_order class "$expected" <<<"$listed" >"$scratch/expected" ;;
        sitemap.xml) in_listing_order sitemap "$expected" <<<"$listed" >"$scratch/expected" ;;
        *) cp "$expected" "$scratch/expected" ;;
        esac
        diff -u "$scratch/expected" "$site/$file" >&2 || fail "$site/$file: differs from $expected (above)"
    done < <(xml_files_below examples/expected)
    say "installed mdindex update: $(xml_files_below examples/expected | wc -l) index files as in examples/expected"
}

check_man_pages() {
    local page pages=() text
    mapfile -t pages < <(dpkg -L mdindex | grep '^/usr/share/man/man1/.*\.1\.gz$')
    [ ${#pages[@]} -ge 1 ] || fail "mdindex: the package installs no man page"
    [ "$(man -w mdindex)" = /usr/share/man/man1/mdindex.1.gz ] || fail "man -w mdindex: $(man -w mdindex)"
    for page in "${pages[@]}"; do
        text=$(mandoc -T lint -W warning "$page" 2>&1) || true
        [ -z "$text" ] || fail "$page: mandoc -T lint: $text"
        text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$text" ] || fail "$page: man --warnings: $text"
        gzip -t "$page" || fail "$page: not a valid gzip file"
    done
    say "man pages render without warnings: ${pages[*]}"
}

# The installed mdindex-new makes a site that the installed mdindex indexes without a word.
check_installed_new_site() {
    local scratch site status=0
    scratch=$(mktemp -d)
    site=$scratch/site
    /usr/bin/mdindex-new "$site" --title 'Check & see' >"$scratch/out" 2>&1 ||
        fail "/usr/bin/mdindex-new: $(cat "$scratch/out")"
    (cd "$site" && /usr/bin/mdindex update >/dev/null 2>"$scratch/err") || status=$?
    [ "$status" -eq 1 ] && [ ! -s "$scratch/err" ] ||
        fail "/usr/bin/mdindex update in a new site: status $status, stderr: $(cat "$scratch/err")"
    rm -rf "$scratch"
    say "mdindex-new makes a site that mdindex update indexes without a warning"
}

# The installed mdindex-publish writes the example as a static site with the installed front end;
# a plain file server on loopback serves it and headless Chromium must show a post rendered.
check_installed_publish() {
    local scratch site out port="" pid dom file attempt
    scratch=$(mktemp -d)
    site=$scratch/site
    out=$site/public
    cp -a examples/site "$site"
    (cd "$site" && /usr/bin/mdindex-publish --quiet >"$scratch/out" 2>&1) ||
        fail "/usr/bin/mdindex-publish: $(cat "$scratch/out")"
    [ ! -s "$scratch/out" ] || fail "/usr/bin/mdindex-publish --quiet: printed: $(cat "$scratch/out")"
    for file in index.html feed.xml _headers assets/vendor/markdown-it.min.js assets/vendor/highlight/core.min.js \
        _post/notes/linux/setup.md _post/mdfiles.xml sitemap.xml; do
        [ -f "$out/$file" ] || fail "$out/$file: not published"
    done
    xmllint --noout "$out/feed.xml" || fail "$out/feed.xml: not well-formed"
    python3 -u -m http.server --bind 127.0.0.1 --directory "$out" 0 >"$scratch/http.log" 2>&1 &
    pid=$!
    for attempt in $(seq 1 100); do
        port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$scratch/http.log" | head -n 1)
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { kill "$pid"; fail "python3 -m http.server: no port after $attempt tries"; }
    dom=$(timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir="$scratch/chromium" \
        --virtual-time-budget=10000 --dump-dom "http://127.0.0.1:$port/?post=_post/notes/linux/setup.md" 2>/dev/null) || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$scratch"
    # Rendered by markdown-it from the published copy: the post's first line as a paragraph.
    grep -q '<p>Install the compiler first:</p>' <<<"$dom" ||
        fail "the published example opened in Chromium from a static server shows no rendered post: ${dom:0:2000}"
    say "mdindex-publish: the published example shows a rendered post in Chromium from a plain static server"
}

check_installed_programs() {
    local completions=/usr/share/bash-completion/completions file
    local completion_files=("$completions/mdindex")
    if [ -e /usr/bin/mdindex-serve ]; then
        completion_files+=("$completions/mdindex-serve" "$completions/mdindex-new")
    else
        completion_files+=("" "$completions/mdindex-new")
        /usr/bin/mdindex-serve --version | grep -qF "$(dpkg-query -W -f='${Version}' mdindex)" ||
            fail "/usr/bin/mdindex-serve --version: does not print the package version"
    fi
    completion_files+=("$completions/mdindex-publish")
    tests/completions_test.sh "${completion_files[@]}"
    check_installed_new_site
    check_installed_publish
    if [ -f web/index.html ]; then
        for file in index.html 404.html assets/vendor/markdown-it.min.js assets/vendor/highlight/core.min.js; do
            [ -f "/usr/share/mdindex/web/$file" ] || fail "/usr/share/mdindex/web/$file: not installed"
        done
    fi
}

# After a purge every file of the package is gone, and every folder of it too unless another
# package owns it or it holds files of others.
check_nothing_left() {
    local deb=$1 path
    ! package_installed || fail "mdindex: still installed after purge"
    while read -r path; do
        path=${path#.}
        [ -n "$path" ] && [ "$path" != / ] || continue
        if [ -d "$path" ] && [ ! -L "$path" ]; then
            if [ -z "$(ls -A "$path")" ] && ! dpkg-query -S "$path" >/dev/null 2>&1; then
                fail "$path: empty folder left after purge"
            fi
        elif [ -e "$path" ] || [ -L "$path" ]; then
            fail "$path: left after purge"
        fi
    done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|/$||')
    say "purged: nothing of the package is left"
}

# The front end's library files are not checked in: configuring the package's build vendors them
# (cmake/web-vendor.cmake), and its install stops without them.
build_package
deb=$(built_package)
say "built $deb ($(dpkg-deb -f "$deb" Depends))"
check_lintian "$deb"

if package_installed; then
    fail "mdindex: a package of that name is installed already; remove it first (dpkg --purge mdindex)"
fi
[ ! -e /usr/bin/mdindex ] || fail "/usr/bin/mdindex: exists outside the package; remove it first"

scratch=$(mktemp -d)
cleanup() {
    rm -rf "$scratch"
    if package_installed; then run_dpkg --purge mdindex >/dev/null || true; fi
}
trap cleanup EXIT

check_scratch_install "$deb" "$scratch"
# A minimal image may tell dpkg to leave out man pages and docs; these are what is checked.
run_dpkg --path-include='/usr/share/man/man1/mdindex*' --path-include='/usr/share/doc/mdindex/*' \
    -i "$deb" >/dev/null
say "installed $deb"
check_installed_update "$scratch"
check_man_pages
check_installed_programs

run_dpkg -r mdindex >/dev/null
[ ! -e /usr/bin/mdindex ] || fail "/usr/bin/mdindex: left after dpkg -r"
run_dpkg --purge mdindex >/dev/null
check_nothing_left "$deb"
