#!/usr/bin/env bash
# Builds mdindex with its tests and runs the whole suite.
# Usage: scripts/test.sh [--sanitize | --tsan]
#   --sanitize: AddressSanitizer + UBSan build in build-sanitize/
#   --tsan:     ThreadSanitizer build in build-tsan/, the update and search tests on several threads,
#               the work pool and the ordering shared out to it
set -euo pipefail
cd "$(dirname "$0")/.."

# node and npm: configuring vendors the front end's libraries (cmake/web-vendor.cmake).
extra=()
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
scripts/install-deps.sh "${extra[@]}"
build=build
options=(-DCMAKE_BUILD_TYPE=Release -DMDINDEX_TESTS=ON)
case "${1:-}" in
--sanitize)
  build=build-sanitize
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMDINDEX_TESTS=ON -DMDINDEX_SANITIZE=ON)
  ;;
--tsan)
  build=build-tsan
  options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMDINDEX_TESTS=ON -DMDINDEX_TSAN=ON)
  ;;
esac
cmake -S . -B "$build" "${options[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ "${1:-}" = "--tsan" ]; then
  # The runs that share work out to threads; a race report fails them (TSan's exit status 66).
  export MDINDEX_THREADS=8 TSAN_OPTIONS="halt_on_error=1 exitcode=66"
  # The tests labelled "threads" in tests/CMakeLists.txt, which says which and why.
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -L threads
  exit 0
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
scripts/web-test.sh "$build"
