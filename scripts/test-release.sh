#!/usr/bin/env bash
# Builds the release flavour beside the development build and runs the tests
# of its start-up rules (refused settings, the build's network trust).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSKEL_RELEASE_BUILD_DIR:-$here/build-release}"
"$here/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DOSKEL_BUILD_FLAVOUR=release \
    -DOSKEL_BUILD_BENCH=OFF
fi
tests=(tst_build_flavour tst_relay_release_gate tst_oskel_transport)
cmake --build "$build" --target the_oskel oskel-devtool-bin "${tests[@]}"
cd "$build"
ctest --output-on-failure -j"$(nproc)" -R "^($(IFS='|'; echo "${tests[*]}"))\$"
