#!/usr/bin/env bash
# with_keyring.sh [--no-login-keyring] TEST [ARGS…]: runs TEST inside a
# session bus of its own (dbus-run-session) with a gnome-keyring-daemon
# whose login keyring is unlocked, or, with --no-login-keyring, a daemon
# that has none; the daemon is stopped by its pid, its home removed.
set -euo pipefail
if [ -z "${HALVORA_IN_BUS:-}" ]; then
  HALVORA_IN_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
mode=unlocked
if [ "${1:-}" = "--no-login-keyring" ]; then mode=none; shift; fi

home=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -m 0700 "$home/run"
# The daemon's keyrings and sockets stay in its own home.
if [ "$mode" = unlocked ]; then
  printf 'halvora-tests' | HOME="$home" XDG_RUNTIME_DIR="$home/run" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/daemon.log" 2>&1 &
else
  HOME="$home" XDG_RUNTIME_DIR="$home/run" \
    gnome-keyring-daemon --foreground --components=secrets >"$home/daemon.log" 2>&1 </dev/null &
fi
pid=$!
owned=""
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    owned=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$owned" ]; then
  echo "with_keyring: gnome-keyring-daemon did not start" >&2
  cat "$home/daemon.log" >&2
  exit 1
fi
HALVORA_TEST_KEYRING="$mode" "$@"
