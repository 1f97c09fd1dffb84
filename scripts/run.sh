#!/usr/bin/env bash
# Installs what is missing, builds, installs the program's desktop entry and
# icon for this user, and starts The Oskel against the local stand-ins.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSKEL_BUILD_DIR:-$here/build}"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"

# Copies $1 to $2 unless $2 already holds the same bytes.
install_if_changed() {
  if ! cmp -s "$1" "$2"; then
    install -m 0644 "$1" "$2.tmp"
    mv -f "$2.tmp" "$2"
    return 0
  fi
  return 1
}

# The desktop entry "the_oskel.desktop": launchers, the taskbar and the
# unread badge find the program through it. Installing it again changes
# nothing unless the program moved or the entry changed.
install_desktop_entry() {
  local data="${XDG_DATA_HOME:-$HOME/.local/share}"
  local applications="$data/applications"
  local icons="$data/icons/hicolor/scalable/apps"
  mkdir -p "$applications" "$icons"
  # Exec: the program's path quoted as the desktop entry format wants it.
  local program="$build/host/the_oskel"
  local quoted
  quoted="$(printf '%s' "$program" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g')"
  local entry line
  entry="$(mktemp)"
  while IFS= read -r line; do
    if [ "$line" = "Exec=@EXEC@" ]; then
      printf 'Exec="%s"\n' "$quoted"
    else
      printf '%s\n' "$line"
    fi
  done < "$here/host/linux/resources/the_oskel.desktop.in" > "$entry"
  local changed=0
  install_if_changed "$here/host/linux/resources/the_oskel.svg" "$icons/the_oskel.svg" && changed=1
  install_if_changed "$entry" "$applications/the_oskel.desktop" && changed=1
  rm -f "$entry"
  if [ "$changed" = 1 ] && command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$applications" || true
  fi
}

install_desktop_entry
exec "$build/host/the_oskel" "$@"
