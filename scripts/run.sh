#!/usr/bin/env bash
# Installs what is missing, builds, installs the program's desktop entry and
# icon for this user, and starts The Oskel against the local stand-ins.
#
#   scripts/run.sh                 the relay stand-in, then The Oskel with your
#                                  own profile; closing the window stops both
#   scripts/run.sh --second-user   a second user (a profile of its own under
#                                  $XDG_STATE_HOME/the_oskel-stand-ins/user2)
#                                  against the relay of a running scripts/run.sh
#
# The relay stand-in answers at the development relay host on port 443, in a
# network namespace of the run's own (an unprivileged user namespace: no root
# needed), where the host name points at the loopback; its certificate comes
# from a certificate authority made for the run, which only the programs
# started here trust. No traffic leaves that namespace. The relay's state
# (registrations, mailboxes) is kept between runs, so a registered user stays
# registered.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${OSKEL_BUILD_DIR:-$here/build}"

second_user=0
args=()
for arg in "$@"; do
  case "$arg" in
    --second-user) second_user=1 ;;
    *) args+=("$arg") ;;
  esac
done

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

# A compiled-in setting of this build.
config_value() {
  sed -n "s/^#define $1 \"\\(.*\\)\".*/\\1/p" "$build/generated/oskel_config.h"
}

stand_ins="${XDG_STATE_HOME:-$HOME/.local/state}/the_oskel-stand-ins"
session="$stand_ins/session"

# The running relay's process (the namespace's holder) and certificate
# authority, when a scripts/run.sh is running.
running_session() {
  [ -f "$session" ] || return 1
  local pid ca
  pid="$(sed -n 1p "$session")"
  ca="$(sed -n 2p "$session")"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ -f "$ca" ] || return 1
  printf '%s\n%s\n' "$pid" "$ca"
}

# Runs The Oskel inside the relay's namespace, trusting the run's authority.
run_app() {
  local pid="$1" ca="$2"
  shift 2
  nsenter --target "$pid" --user --net --mount --preserve-credentials -- \
    env OSKEL_TEST_CA_FILE="$ca" "$@" "$build/host/the_oskel" ${args[@]+"${args[@]}"}
}

if [ "$second_user" = 1 ]; then
  if ! found="$(running_session)"; then
    echo "No relay stand-in is running: start scripts/run.sh first, then scripts/run.sh --second-user." >&2
    exit 1
  fi
  profile="$stand_ins/user2"
  mkdir -p "$profile/data" "$profile/config" "$profile/cache" "$profile/state"
  chmod 0700 "$profile" "$profile/state"
  run_app "$(sed -n 1p <<<"$found")" "$(sed -n 2p <<<"$found")" \
    XDG_DATA_HOME="$profile/data" XDG_CONFIG_HOME="$profile/config" \
    XDG_CACHE_HOME="$profile/cache" XDG_STATE_HOME="$profile/state"
  exit $?
fi

install_desktop_entry

# A second scripts/run.sh while one runs: The Oskel raises the running window.
if found="$(running_session)"; then
  run_app "$(sed -n 1p <<<"$found")" "$(sed -n 2p <<<"$found")"
  exit $?
fi

if [ "$(config_value OSKEL_BUILD_FLAVOUR)" != "development" ]; then
  echo "scripts/run.sh runs the development flavour; this build is $(config_value OSKEL_BUILD_FLAVOUR)." >&2
  exit 1
fi
relay_host="$(config_value OSKEL_RELAY_HOST)"
web_host="$(config_value OSKEL_WEB_HOST)"

mkdir -p "$stand_ins/relay"
chmod 0700 "$stand_ins"
run="$(mktemp -d)"
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  rm -f "$session"
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The run's certificate authority and the relay's certificate for its host.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$run/ca.key" -out "$run/ca.pem" \
  -days 2 -subj "/CN=Oskel Stand-in CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$run/relay.key" -out "$run/relay.csr" \
  -subj "/CN=$relay_host" 2>/dev/null
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$relay_host" > "$run/ext.cnf"
openssl x509 -req -in "$run/relay.csr" -CA "$run/ca.pem" -CAkey "$run/ca.key" -CAcreateserial -out "$run/relay.pem" \
  -days 2 -extfile "$run/ext.cnf" 2>/dev/null
printf '127.0.0.1 localhost %s %s\n::1 localhost\n' "$relay_host" "$web_host" > "$run/hosts"

# The namespace: loopback up, ports below 1024 open to this user, the hosts
# file in place; then every capability is dropped and the relay runs as you.
inside='ip link set lo up &&
  echo 0 > /proc/sys/net/ipv4/ip_unprivileged_port_start &&
  mount --bind "$0" /etc/hosts &&
  exec setpriv --inh-caps=-all --ambient-caps=-all -- "$@"'
if ! unshare --user --map-current-user --keep-caps --net --mount -- /bin/sh -c 'ip link set lo up' 2>/dev/null; then
  echo "This system does not let you make a network namespace of your own (unprivileged user namespaces are off)," >&2
  echo "so the relay stand-in cannot take $relay_host:443. Turn them on (sysctl kernel.unprivileged_userns_clone=1," >&2
  echo "or the system's equivalent) and try again." >&2
  exit 1
fi
unshare --user --map-current-user --keep-caps --net --mount -- /bin/sh -c "$inside" "$run/hosts" \
  node "$here/stand-ins/relay/oskel-relay.js" --state "$stand_ins/relay" --cert "$run/relay.pem" --key "$run/relay.key" \
  --host "$relay_host" --control-port 0 > "$run/relay.out" 2> "$run/relay.log" &
relay_pid=$!
for _ in $(seq 1 100); do
  grep -q '"ready":true' "$run/relay.out" 2>/dev/null && break
  if ! kill -0 "$relay_pid" 2>/dev/null; then
    echo "The relay stand-in did not start:" >&2
    cat "$run/relay.log" >&2
    exit 1
  fi
  sleep 0.2
done
if ! grep -q '"ready":true' "$run/relay.out"; then
  echo "The relay stand-in did not say it is ready:" >&2
  cat "$run/relay.log" >&2
  exit 1
fi
printf '%s\n%s\n' "$relay_pid" "$run/ca.pem" > "$session"
echo "Relay stand-in ready at https://$relay_host (log: $run/relay.log)." >&2
echo "A second user: scripts/run.sh --second-user" >&2

status=0
run_app "$relay_pid" "$run/ca.pem" || status=$?
exit "$status"
