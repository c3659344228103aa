#!/usr/bin/env bash
# with_keyring.sh [--no-login-keyring] TEST [ARGS…]: runs TEST inside a
# session bus of its own (dbus-run-session) with a gnome-keyring-daemon
# whose login keyring is unlocked, or, with --no-login-keyring, a daemon
# that has none; the daemon is stopped by its pid, its home removed. TEST
# may restart, stop or lock the daemon with $HALVORA_TEST_KEYRING_CTL.
set -euo pipefail
if [ -z "${HALVORA_IN_BUS:-}" ]; then
  HALVORA_IN_BUS=1 exec dbus-run-session --config-file="$(cd "$(dirname "$0")" && pwd)/session_bus.conf" \
    -- bash "$0" "$@"
fi
mode=unlocked
if [ "${1:-}" = "--no-login-keyring" ]; then mode=none; shift; fi

home=$(mktemp -d)
ctl="$(cd "$(dirname "$0")" && pwd)/keyring_ctl.sh"
export HALVORA_TEST_KEYRING_HOME="$home" HALVORA_TEST_KEYRING="$mode" HALVORA_TEST_KEYRING_CTL="$ctl"
cleanup() {
  bash "$ctl" stop || true
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -m 0700 "$home/run"
bash "$ctl" start
"$@"
