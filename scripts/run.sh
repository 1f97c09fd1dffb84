#!/usr/bin/env bash
# Installs what is missing, builds, and starts The Oskel against the local stand-ins.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSKEL_BUILD_DIR:-$here/build}"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
exec "$build/host/the_oskel" "$@"
