#!/usr/bin/env bash
# Builds the programs and runs `mdindex update` on a scratch copy of the bundled
# example site, then lists the index files it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target mdindex mdindex-serve mdindex-publish mdindex-new -j"$(nproc)" >/dev/null

site=scratch/example-site
rm -rf "$site"
mkdir -p scratch
cp -a examples/site "$site"
# A completed update exits with status 1.
status=0
(cd "$site" && ../../build/mdindex update) || status=$?
[ "$status" -eq 1 ] || { echo "mdindex update failed with exit status $status" >&2; exit 1; }
echo "index files written in $site:"
(cd "$site" && find . -name '*.xml' ! -name config.xml | sort)
