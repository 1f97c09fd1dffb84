#!/usr/bin/env bash
# Installs every Debian and npm dependency of The Oskel. Idempotent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  clang ninja-build cmake ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-svg-dev qt6-image-formats-plugins
  libqt6opengl6-dev qcoro-qt6-dev nlohmann-json3-dev libsodium-dev libssl-dev openssl libsecret-1-dev
  libqrencode-dev libzxing-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  libbenchmark-dev xvfb xauth dbus dbus-x11 gnome-keyring libglib2.0-bin
  qt6-qpa-plugins fonts-dejavu-core fonts-noto-color-emoji unicode-data ca-certificates
  g++-mingw-w64-x86-64-posix wine64
  iproute2 util-linux
  # Voice playback in the tests: a sound server of their own with a null sink,
  # and the encoder that makes their notes.
  pulseaudio gstreamer1.0-tools
)
missing=()
# Node.js may come from elsewhere than Debian; only add Debian's when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Another package manager run may hold the lock for a while: wait for it.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js stand-ins: exact versions from their lock files.
for dir in "$here"/stand-ins/*/; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
