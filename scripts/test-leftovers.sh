#!/usr/bin/env bash
# What a killed test run left running: its local servers and its nodes.
#
#   test-leftovers.sh stop DIR...     stop what the records in each DIR name
#   test-leftovers.sh stop-all ROOT   the same for every folder under ROOT
#
# A test's fixtures write one record per thing they start into the test's
# folder (HALVORA_TEST_PID_DIR) and remove it once they have stopped it. A
# record is KEY=value lines:
#   owner=PID STARTTIME   the test process that wrote it
#   kind=pid              pid=PID match=TEXT: a process whose command line holds TEXT
#   kind=sources          dir=DIR [temporary=1]: the servers of local-sources.sh in DIR
#   kind=home             dir=HOME: the nodes launched under HOME/.halvora/nodes
# A record whose owner still runs is left alone: that run is not over. Every
# process is stopped by its pid, and only while its command line shows it is
# still the one recorded.
set -uo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
STOP_WAIT_TENTHS=100

field() { sed -n "s/^$1=//p" "$2" | head -1; }

# The start time of PID (field 22 of its stat), empty when it is gone.
start_time() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  # the command name may hold spaces: count from the closing parenthesis
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20:-}"
}

owner_alive() {
  local pid="${1%% *}" started="${1#* }"
  [ -n "$pid" ] && [ "$(start_time "$pid")" = "$started" ] && [ -n "$started" ]
}

pid_is() {
  local pid="$1" what="$2"
  [ -n "$pid" ] && [ "$pid" -gt 1 ] 2>/dev/null && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$what"
}

stop_pid() {
  local pid="$1" what="$2" i
  pid_is "$pid" "$what" || return 0
  echo "test-leftovers: stopping $pid ($what)"
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < STOP_WAIT_TENTHS; i++)); do
    pid_is "$pid" "$what" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_nodes() {
  local home="$1" run pid node_dir
  for run in "$home"/.halvora/nodes/*.json; do
    [ -f "$run" ] || continue
    pid="$(/usr/bin/python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1])).get("pid") or 0))' "$run" 2>/dev/null)"
    node_dir="${run%.json}"
    # a node's command line names its folder
    pid_is "$pid" "halvora-node" && stop_pid "$pid" "$node_dir"
  done
}

stop_sources() {
  local dir="$1" temporary="$2" root
  [ -f "$dir/sources.json" ] || return 0
  echo "test-leftovers: stopping the local servers of $dir"
  root="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("data_root") or "")' \
    "$dir/sources.json" 2>/dev/null)"
  bash "$repo/scripts/local-sources.sh" stop --dir "$dir" >/dev/null 2>&1 || true
  [ "$temporary" = 1 ] || return 0
  # only folders of the kinds the fixtures make
  case "$(basename "$root")" in halvora-sources.*) rm -rf -- "$root" ;; esac
  rm -rf -- "$dir"
}

stop_dir() {
  local dir="$1" rec owner
  [ -d "$dir" ] || return 0
  for rec in "$dir"/*.rec; do
    [ -f "$rec" ] || continue
    owner="$(field owner "$rec")"
    if owner_alive "$owner"; then continue; fi
    case "$(field kind "$rec")" in
      pid) stop_pid "$(field pid "$rec")" "$(field match "$rec")" ;;
      sources) stop_sources "$(field dir "$rec")" "$(field temporary "$rec")" ;;
      home) stop_nodes "$(field dir "$rec")" ;;
    esac
    rm -f -- "$rec"
  done
}

cmd="${1:-}"
[ $# -gt 0 ] && shift
case "$cmd" in
  stop)
    for d in "$@"; do stop_dir "$d"; done
    ;;
  stop-all)
    for root in "$@"; do
      [ -d "$root" ] || continue
      for d in "$root"/*/; do stop_dir "${d%/}"; done
    done
    ;;
  *)
    echo "usage: test-leftovers.sh stop DIR... | stop-all ROOT" >&2
    exit 2
    ;;
esac
exit 0
