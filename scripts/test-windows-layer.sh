#!/usr/bin/env bash
# Cross-compiles the host program's Windows layer with mingw-w64 as a library
# and a test program, and runs the test program under wine. Key storage
# (CNG persisted keys) is compiled but not run: wine does not provide it.
# Usage: scripts/test-windows-layer.sh [OUTPUT_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/build/host/windows}"
cxx="${OSKEL_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
ar="${OSKEL_MINGW_AR:-x86_64-w64-mingw32-ar}"
src="$here/host/windows"
mkdir -p "$out/obj"

launcher=""
command -v ccache >/dev/null 2>&1 && launcher="ccache"
flags=(-std=c++20 -O1 -Wall -Wextra -Werror -municode -DUNICODE -D_UNICODE -I"$here/host" -I"$src")
objects=()
for file in "$src"/*.cpp; do
  name="$(basename "$file" .cpp)"
  [ "$name" = "windows_layer_test" ] && continue
  $launcher "$cxx" "${flags[@]}" -c "$file" -o "$out/obj/$name.o"
  objects+=("$out/obj/$name.o")
done
rm -f "$out/libtheoskel_host_windows.a"
"$ar" rcs "$out/libtheoskel_host_windows.a" "${objects[@]}"
libs=(-lncrypt -lbcrypt -lcrypt32 -ladvapi32 -lgdi32 -luser32 -lshell32 -lole32 -ldwmapi -luuid -lkernel32)
$launcher "$cxx" "${flags[@]}" -c "$src/windows_layer_test.cpp" -o "$out/obj/windows_layer_test.o"
"$cxx" -static -municode -o "$out/windows_layer_test.exe" "$out/obj/windows_layer_test.o" \
  "$out/libtheoskel_host_windows.a" "${libs[@]}"
echo "built $out/windows_layer_test.exe"

wine="${OSKEL_WINE:-}"
if [ -z "$wine" ]; then
  for candidate in /usr/lib/wine/wine64 wine64 wine; do
    if command -v "$candidate" >/dev/null 2>&1; then wine="$candidate"; break; fi
  done
fi
if [ -z "$wine" ]; then
  echo "wine64 is not installed" >&2
  exit 1
fi
prefix="$(mktemp -d)"
server="$(dirname "$(command -v "$wine")")/wineserver"
trap 'WINEPREFIX="$prefix" "$server" -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Windows need a display: a virtual one where xvfb-run is installed. The
# prefix is made on the first start (its own messages go to a log), under
# the same display as the test.
display=()
command -v xvfb-run >/dev/null 2>&1 && display=(xvfb-run -a)
export OSKEL_WINE="$wine" OSKEL_WINE_OUT="$out"
"${display[@]}" sh -c '"$OSKEL_WINE" cmd /c exit >"$OSKEL_WINE_OUT/wineboot.log" 2>&1 || true
"$OSKEL_WINE" "$OSKEL_WINE_OUT/windows_layer_test.exe"'
