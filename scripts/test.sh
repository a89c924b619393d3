#!/usr/bin/env bash
# Builds mdindex with its tests and runs the whole suite.
# Usage: scripts/test.sh [--sanitize]   (--sanitize: AddressSanitizer + UBSan build in build-sanitize/)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=build
options=(-DCMAKE_BUILD_TYPE=Release -DMDINDEX_TESTS=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMDINDEX_TESTS=ON -DMDINDEX_SANITIZE=ON)
fi
cmake -S . -B "$build" "${options[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
scripts/web-test.sh "$build"
