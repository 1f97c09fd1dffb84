#!/usr/bin/env bash
# Configures and builds The Oskel with clang++, ccache and Ninja.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSKEL_BUILD_DIR:-$here/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE="${OSKEL_BUILD_TYPE:-RelWithDebInfo}" \
    -DCMAKE_CXX_COMPILER=clang++
fi
cmake --build "$build" "$@"
