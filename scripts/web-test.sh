#!/usr/bin/env bash
# Runs the front end's browser tests: headless Debian Chromium against a temporary site that the
# real `mdindex update` wrote, served by mdindex-serve when it is built, else by a static server.
# Usage: scripts/web-test.sh [BUILD_DIR]   (default build/; mdindex is built there when missing)
# Installs what the tests need when missing: chromium, fonts-noto-cjk, nodejs and npm, the npm
# packages of web/ (npm ci) and the markdown-it copy in web/assets/vendor/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

extra=(chromium fonts-noto-cjk)
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
scripts/install-deps.sh "${extra[@]}"

if [ ! -x "$build/mdindex" ]; then
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target mdindex
fi
# The preview server, once the project has it, is built too, so search and live reload are tested.
if [ ! -x "$build/mdindex-serve" ] && cmake --build "$build" --target help 2>/dev/null | grep 'mdindex-serve$' >/dev/null; then
  cmake --build "$build" -j"$(nproc)" --target mdindex-serve
fi

(cd web && npm ci --no-audit --no-fund --loglevel=error)
scripts/web-vendor.sh

export MDINDEX_BUILD="$build"
cd web
exec node --test tests/*.test.mjs
