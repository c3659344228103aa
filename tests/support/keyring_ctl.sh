#!/usr/bin/env bash
# keyring_ctl.sh start|stop|restart|lock: the gnome-keyring-daemon of a
# with_keyring.sh run, in its home (HALVORA_TEST_KEYRING_HOME) and mode
# (HALVORA_TEST_KEYRING: "unlocked" opens the login keyring, "none" has
# none). Its pid is kept in the home's daemon.pid, by which it is stopped.
set -euo pipefail
home="${HALVORA_TEST_KEYRING_HOME:?no keyring home}"
mode="${HALVORA_TEST_KEYRING:-unlocked}"

owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}

start() {
  # The daemon's keyrings and sockets stay in its own home.
  if [ "$mode" = unlocked ]; then
    printf 'halvora-tests' | HOME="$home" XDG_RUNTIME_DIR="$home/run" \
      gnome-keyring-daemon --foreground --unlock --components=secrets >>"$home/daemon.log" 2>&1 &
  else
    HOME="$home" XDG_RUNTIME_DIR="$home/run" \
      gnome-keyring-daemon --foreground --components=secrets >>"$home/daemon.log" 2>&1 </dev/null &
  fi
  local pid=$!
  echo "$pid" >"$home/daemon.pid"
  for _ in $(seq 100); do
    owned && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "keyring_ctl: gnome-keyring-daemon did not start" >&2
  cat "$home/daemon.log" >&2
  return 1
}

stop() {
  local pid
  pid="$(cat "$home/daemon.pid" 2>/dev/null || true)"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    if ! owned && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  rm -f "$home/daemon.pid"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  lock)
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null ;;
  *) echo "usage: keyring_ctl.sh start|stop|restart|lock" >&2; exit 2 ;;
esac
