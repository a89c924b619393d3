#!/usr/bin/env bash
# Puts the front end's two libraries into web/assets/vendor/, the only files of it that are not
# the project's own: markdown-it's browser module, and highlight.js's browser module with its
# common languages (loaded only by pages that show code). Needs `npm ci` in web/ first; the
# copies are not committed.
set -euo pipefail
cd "$(dirname "$0")/../web"

vendor() { # PACKAGE FILE-IN-PACKAGE COPY-NAME
  local source=node_modules/$1/$2
  if [ ! -f "$source" ]; then
    echo "web-vendor: $source: missing; run npm ci in web/ first" >&2
    exit 2
  fi
  cp "$source" "assets/vendor/$3"
  echo "web-vendor: assets/vendor/$3 from $1 $(node -p "require('./node_modules/$1/package.json').version")"
}

mkdir -p assets/vendor
vendor markdown-it dist/browser/markdown-it.esm.min.mjs markdown-it.min.js
vendor @highlightjs/cdn-assets es/highlight.min.js highlight.min.js
