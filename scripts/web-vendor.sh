#!/usr/bin/env bash
# Puts markdown-it's distributed browser module into web/assets/vendor/, the only file of the
# front end that is not the project's own. Needs `npm ci` in web/ first; the copy is not committed.
set -euo pipefail
cd "$(dirname "$0")/../web"

source=node_modules/markdown-it/dist/browser/markdown-it.esm.min.mjs
if [ ! -f "$source" ]; then
  echo "web-vendor: $source: missing; run npm ci in web/ first" >&2
  exit 2
fi
mkdir -p assets/vendor
cp "$source" assets/vendor/markdown-it.min.js
echo "web-vendor: assets/vendor/markdown-it.min.js from markdown-it $(node -p "require('./node_modules/markdown-it/package.json').version")"
