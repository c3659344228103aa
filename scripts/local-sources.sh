#!/usr/bin/env bash
# Local peers for tests and for trying the studio: an S3 server (s3rver),
# PostgreSQL and MariaDB, each on a free port of 127.0.0.1.
#
#   local-sources.sh start --dir DIR   start what is not running (data kept across restarts)
#   local-sources.sh stop  --dir DIR   end each server by its recorded pid
#   local-sources.sh env   --dir DIR   KEY=value lines: addresses, ports, the state file
#
# DIR/sources.json (0600) records ports, pids, folders and the random
# passwords. Run as root, every server runs as `nobody` (initdb and mariadbd
# refuse root) with its data in a nobody-owned temporary folder named in
# sources.json, made afresh when it is gone.
set -euo pipefail

PY=/usr/bin/python3
repo="$(cd "$(dirname "$0")/.." && pwd)"
S3RVER_JS="${HALVORA_S3RVER_JS:-$repo/third_party/s3rver/node_modules/s3rver/bin/s3rver.js}"
STOP_WAIT_SEC=10
START_WAIT_SEC=60

die() { echo "local-sources: $*" >&2; exit 1; }

cmd="${1:-}"
[ $# -gt 0 ] && shift
dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="${2:-}"; shift 2 ;;
    --dir=*) dir="${1#--dir=}"; shift ;;
    *) die "unknown argument '$1'" ;;
  esac
done
case "$cmd" in start|stop|env) ;; *) die "usage: local-sources.sh start|stop|env --dir DIR" ;; esac
[ -n "$dir" ] || die "no --dir given"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
state="$dir/sources.json"
logs="$dir/logs"

# ---- the state file --------------------------------------------------------

# jget KEY.PATH: a value of sources.json, empty when absent.
jget() {
  "$PY" - "$state" "$1" <<'PY'
import json, sys
try:
    v = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    v = {}
for k in sys.argv[2].split("."):
    v = v.get(k) if isinstance(v, dict) else None
print("" if v is None else v)
PY
}

# jset KEY.PATH VALUE [int]: writes sources.json atomically, mode 0600.
jset() {
  "$PY" - "$state" "$1" "$2" "${3:-}" <<'PY'
import json, os, sys, tempfile
path, key, value, kind = sys.argv[1:5]
try:
    d = json.load(open(path))
except (OSError, ValueError):
    d = {}
cur = d
parts = key.split(".")
for k in parts[:-1]:
    cur = cur.setdefault(k, {})
if value == "" and kind == "int":
    cur[parts[-1]] = None
else:
    cur[parts[-1]] = int(value) if kind == "int" else value
fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".sources.")
with os.fdopen(fd, "w") as f:
    json.dump(d, f, indent=2)
os.chmod(tmp, 0o600)
os.replace(tmp, path)
PY
}

random_password() { "$PY" -c 'import secrets; print(secrets.token_urlsafe(18))'; }

port_free() {
  "$PY" - "$1" <<'PY'
import socket, sys
s = socket.socket()
# As the servers bind: a port whose last connections linger in TIME_WAIT is free.
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
PY
}

free_port() {
  "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# True when PID is alive and runs the program whose command line holds WHAT,
# so that a recycled pid is never taken for one of ours.
pid_is() {
  local pid="$1" what="$2"
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$what"
}

# ---- running as the servers' user ------------------------------------------

as_server=()
if [ "$(id -u)" -eq 0 ]; then
  as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  own() { chown -R nobody:nogroup "$@"; }
else
  own() { :; }
fi

data_root() {
  local root
  root="$(jget data_root)"
  if [ -n "$root" ] && [ -d "$root" ]; then
    echo "$root"
    return
  fi
  if [ "$(id -u)" -eq 0 ]; then
    # nobody cannot enter a 0700 home: the data lives in a folder of its own.
    root="$(mktemp -d "${TMPDIR:-/tmp}/halvora-sources.XXXXXX")"
    chmod 0700 "$root"
    own "$root"
  else
    root="$dir/data"
    mkdir -p "$root"
    chmod 0700 "$root"
  fi
  jset data_root "$root"
  echo "$root"
}

# Waits until CHECK succeeds or PID ends; false when it ended or took too long.
wait_ready() {
  local pid="$1"; shift
  local i
  for ((i = 0; i < START_WAIT_SEC * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# pick_port NAME TRY: the recorded port while it is free, else a new one.
pick_port() {
  local rec
  rec="$(jget "$1.port")"
  if [ "$2" -eq 1 ] && [ -n "$rec" ] && port_free "$rec"; then echo "$rec"; else free_port; fi
}

# ---- s3rver ------------------------------------------------------------------

s3_ready() { grep -q "S3rver listening on 127.0.0.1:$1" "$logs/s3rver.log"; }

start_s3() {
  local root="$1" try port pid js="$S3RVER_JS"
  if pid_is "$(jget s3.pid)" "$root/s3"; then return 0; fi
  [ -f "$js" ] || die "s3rver is not installed ($js): run scripts/install-deps.sh"
  if ! "${as_server[@]}" test -r "$js"; then
    # The checkout is not readable by the servers' user: a copy beside the data.
    mkdir -p "$root/s3rver"
    cp -r "$(dirname "$(dirname "$(dirname "$(dirname "$js")")")")/." "$root/s3rver/"
    own "$root/s3rver"
    js="$root/s3rver/node_modules/s3rver/bin/s3rver.js"
  fi
  mkdir -p "$root/s3"
  own "$root/s3"
  for try in 1 2 3 4 5; do
    port="$(pick_port s3 "$try")"
    : >"$logs/s3rver.log"
    # Without the legacy provider truncated listings fail on this Node.
    setsid "${as_server[@]}" node --openssl-legacy-provider "$js" -d "$root/s3" -a 127.0.0.1 -p "$port" \
      </dev/null >>"$logs/s3rver.log" 2>&1 &
    pid=$!
    if wait_ready "$pid" s3_ready "$port"; then
      jset s3.host 127.0.0.1
      jset s3.port "$port" int
      jset s3.pid "$pid" int
      jset s3.data_dir "$root/s3"
      jset s3.endpoint_url "http://127.0.0.1:$port"
      jset s3.access_key_id S3RVER
      jset s3.secret_access_key S3RVER
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  die "s3rver did not start; see $logs/s3rver.log"
}

# ---- PostgreSQL ---------------------------------------------------------------

pg_bin() {
  local d
  d="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
  [ -n "$d" ] && [ -x "$d/initdb" ] || die "PostgreSQL is not installed: run scripts/install-deps.sh"
  echo "$d"
}

start_pg() {
  local root="$1" bin try port pid pw data sock
  if pid_is "$(jget postgresql.pid)" "$root/pg"; then return 0; fi
  bin="$(pg_bin)"
  data="$root/pg"
  sock="$root/pg_socket"
  pw="$(jget postgresql.password)"
  [ -n "$pw" ] || { pw="$(random_password)"; jset postgresql.password "$pw"; }
  local fresh=""
  if [ ! -f "$data/PG_VERSION" ]; then
    rm -rf "$data"
    mkdir -p "$data" "$sock"
    chmod 0700 "$data"
    (umask 077; printf '%s\n' "$pw" >"$root/pg_pw")
    own "$data" "$sock" "$root/pg_pw"
    "${as_server[@]}" "$bin/initdb" -D "$data" -U halvora --auth=scram-sha-256 --pwfile="$root/pg_pw" -E UTF8 \
      --locale=C >"$logs/postgresql-initdb.log" 2>&1 || { rm -f "$root/pg_pw"; die "initdb failed; see $logs/postgresql-initdb.log"; }
    rm -f "$root/pg_pw"
    fresh=1
  fi
  mkdir -p "$sock"
  own "$sock"
  for try in 1 2 3 4 5; do
    port="$(pick_port postgresql "$try")"
    setsid "${as_server[@]}" "$bin/postgres" -D "$data" -c listen_addresses=127.0.0.1 -c port="$port" \
      -c unix_socket_directories="$sock" </dev/null >>"$logs/postgresql.log" 2>&1 &
    pid=$!
    if wait_ready "$pid" "$bin/pg_isready" -q -h 127.0.0.1 -p "$port"; then
      jset postgresql.host 127.0.0.1
      jset postgresql.port "$port" int
      jset postgresql.pid "$pid" int
      jset postgresql.data_dir "$data"
      jset postgresql.socket_dir "$sock"
      jset postgresql.user halvora
      jset postgresql.database halvora
      if [ -n "$fresh" ]; then
        PGPASSWORD="$pw" "$bin/psql" -q -h 127.0.0.1 -p "$port" -U halvora -d postgres \
          -c 'CREATE DATABASE halvora' >>"$logs/postgresql.log" 2>&1 || die "could not create the database halvora"
      fi
      return 0
    fi
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  die "PostgreSQL did not start; see $logs/postgresql.log"
}

# ---- MariaDB ---------------------------------------------------------------------

mariadb_ping() { MYSQL_PWD="$2" mariadb-admin --no-defaults --protocol=tcp -h 127.0.0.1 -P "$1" -u halvora ping; }

start_mariadb() {
  local root="$1" try port pid pw data sock tmp init=""
  if pid_is "$(jget mysql.pid)" "$root/mysql"; then return 0; fi
  command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || die "MariaDB is not installed: run scripts/install-deps.sh"
  local mariadbd
  mariadbd="$(command -v mariadbd || echo /usr/sbin/mariadbd)"
  data="$root/mysql"
  sock="$root/mysql_socket"
  # A private temporary folder: servers sharing /tmp remove each other's
  # temporary tables while they bootstrap.
  tmp="$root/mysql_tmp"
  pw="$(jget mysql.password)"
  [ -n "$pw" ] || { pw="$(random_password)"; jset mysql.password "$pw"; }
  if [ ! -d "$data/mysql" ]; then
    rm -rf "$data"
    mkdir -p "$data" "$sock" "$tmp"
    own "$data" "$sock" "$tmp"
    "${as_server[@]}" mariadb-install-db --no-defaults --datadir="$data" --tmpdir="$tmp" --skip-test-db \
      >"$logs/mariadb-install.log" 2>&1 || die "mariadb-install-db failed; see $logs/mariadb-install.log"
    # The account is made by the first start; the file goes once it is up.
    init="$root/mysql_init.sql"
    (umask 077; cat >"$init" <<SQL
CREATE USER IF NOT EXISTS 'halvora'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS 'halvora'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO 'halvora'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'halvora'@'localhost' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS halvora;
SQL
    )
    own "$init"
  fi
  mkdir -p "$sock" "$tmp"
  own "$sock" "$tmp"
  for try in 1 2 3 4 5; do
    port="$(pick_port mysql "$try")"
    setsid "${as_server[@]}" "$mariadbd" --no-defaults --datadir="$data" --bind-address=127.0.0.1 --port="$port" \
      --tmpdir="$tmp" --socket="$sock/mysqld.sock" --pid-file="$sock/mysqld.pid" --skip-name-resolve \
      ${init:+--init-file="$init"} </dev/null >>"$logs/mariadb.log" 2>&1 &
    pid=$!
    if wait_ready "$pid" mariadb_ping "$port" "$pw"; then
      rm -f "$init"
      jset mysql.host 127.0.0.1
      jset mysql.port "$port" int
      jset mysql.pid "$pid" int
      jset mysql.data_dir "$data"
      jset mysql.socket "$sock/mysqld.sock"
      jset mysql.user halvora
      jset mysql.database halvora
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -f "$init"
  die "MariaDB did not start; see $logs/mariadb.log"
}

# ---- stop --------------------------------------------------------------------------

# stop_one NAME SIGNAL: the pid is ours only while it runs on our data folder.
stop_one() {
  local name="$1" sig="$2" pid i what
  pid="$(jget "$name.pid")"
  what="$(jget "$name.data_dir")"
  [ -n "$what" ] || what="//none//"
  if pid_is "$pid" "$what"; then
    kill "-$sig" "$pid" 2>/dev/null || true
    for ((i = 0; i < STOP_WAIT_SEC * 10; i++)); do
      pid_is "$pid" "$what" || break
      sleep 0.1
    done
    if pid_is "$pid" "$what"; then
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do pid_is "$pid" "$what" || break; sleep 0.1; done
    fi
  fi
  [ -f "$state" ] && jset "$name.pid" "" int
  return 0
}

case "$cmd" in
  start)
    mkdir -p "$logs"
    [ -f "$state" ] || jset created "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    chmod 0600 "$state"
    root="$(data_root)"
    start_s3 "$root"
    start_pg "$root"
    start_mariadb "$root"
    ;;
  stop)
    [ -f "$state" ] || exit 0
    stop_one s3 TERM
    stop_one postgresql INT  # fast shutdown
    stop_one mysql TERM
    ;;
  env)
    [ -f "$state" ] || die "nothing started in $dir"
    for k in s3 postgresql mysql; do
      u="$(echo "$k" | tr a-z A-Z)"
      echo "HALVORA_LOCAL_${u}_HOST=$(jget "$k.host")"
      echo "HALVORA_LOCAL_${u}_PORT=$(jget "$k.port")"
    done
    echo "HALVORA_LOCAL_S3_ENDPOINT_URL=$(jget s3.endpoint_url)"
    echo "HALVORA_LOCAL_S3_ACCESS_KEY_ID=$(jget s3.access_key_id)"
    echo "HALVORA_LOCAL_POSTGRESQL_USER=$(jget postgresql.user)"
    echo "HALVORA_LOCAL_POSTGRESQL_DATABASE=$(jget postgresql.database)"
    echo "HALVORA_LOCAL_MYSQL_USER=$(jget mysql.user)"
    echo "HALVORA_LOCAL_MYSQL_DATABASE=$(jget mysql.database)"
    echo "HALVORA_LOCAL_SOURCES_JSON=$state"
    ;;
esac
