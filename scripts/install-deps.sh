#!/usr/bin/env bash
# Installs what the build, the studio and the tests need; does nothing when
# everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make pkg-config lld
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libqt5charts5-dev qtwebengine5-dev
  libqt5websockets5-dev qttools5-dev qttools5-dev-tools
  pybind11-dev python3-dev python3-pandas python3-numpy python3-matplotlib python3-dateutil
  python3-openpyxl python3-xlsxwriter python3-boto3 python3-sklearn
  python3-scipy python3-dask python3-distributed python3-nbformat python3-pytest python3-cryptography
  clang libfuzzer-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  breeze-icon-theme libzip-dev libzstd-dev libsnappy-dev liblz4-dev libbrotli-dev
  xvfb xauth locales
  python3-sqlalchemy python3-psycopg2 python3-psycopg python3-pymysql python3-sqlparse postgresql mariadb-server
  python3-pymssql python3-oracledb python3-elasticsearch python3-regex
  libreoffice-calc-nogui python3-nbclient python3-ipykernel
  jupyter-notebook
  libsecret-1-dev gnome-keyring dbus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  # The database packages would start system servers: tests start their own.
  # Where the image has no policy-rc.d, one refuses every start for the install.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 0755 "$policy"
    own_policy=1
  fi
  status=0
  $SUDO apt-get update -q && \
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
  [ -z "$own_policy" ] || $SUDO rm -f "$policy"
  [ "$status" -eq 0 ] || exit "$status"
fi

# en_US for the tests' default; de_DE for the comma-decimal number formatting tests.
for loc in en_US de_DE; do
  if ! locale -a 2>/dev/null | grep -qi "^${loc}\.utf-\?8$"; then
    echo "install-deps: generating ${loc}.UTF-8"
    $SUDO sed -i "s/^# *\(${loc}.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    grep -q "^${loc}.UTF-8 UTF-8" /etc/locale.gen || echo "${loc}.UTF-8 UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
  fi
done

# DuckDB (parquet for the core library): the shared library from the Node
# bindings package, the header from the duckdb package, same release.
duck_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/duckdb"
duck_ver="1.4.4"
if [ ! -f "$duck_dir/libduckdb.so" ] || [ ! -f "$duck_dir/duckdb.h" ] || \
   [ "$(cat "$duck_dir/VERSION" 2>/dev/null)" != "$duck_ver" ]; then
  echo "install-deps: fetching DuckDB $duck_ver"
  if ! command -v npm >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm
  fi
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "@duckdb/node-bindings-linux-x64@${duck_ver}-r.4" "duckdb@${duck_ver}" >/dev/null)
  mkdir -p "$tmp/lib" "$tmp/hdr" "$duck_dir"
  tar -xzf "$tmp"/duckdb-node-bindings-linux-x64-*.tgz -C "$tmp/lib" package/libduckdb.so
  tar -xzf "$tmp"/duckdb-"$duck_ver".tgz -C "$tmp/hdr" package/src/duckdb/src/include/duckdb.h
  cp "$tmp/lib/package/libduckdb.so" "$duck_dir/libduckdb.so"
  cp "$tmp/hdr/package/src/duckdb/src/include/duckdb.h" "$duck_dir/duckdb.h"
  echo "$duck_ver" > "$duck_dir/VERSION"
fi

# s3rver: the S3 server that tests and `make sources` run on 127.0.0.1.
s3rver_dir="$(cd "$(dirname "$0")/.." && pwd)/third_party/s3rver"
s3rver_ver="3.7.1"
if [ ! -f "$s3rver_dir/node_modules/s3rver/bin/s3rver.js" ] || \
   [ "$(cat "$s3rver_dir/VERSION" 2>/dev/null)" != "$s3rver_ver" ]; then
  echo "install-deps: fetching s3rver $s3rver_ver"
  if ! command -v npm >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm
  fi
  rm -rf "$s3rver_dir"
  mkdir -p "$s3rver_dir"
  (cd "$s3rver_dir" && npm install --silent --no-audit --no-fund --no-package-lock --prefix . "s3rver@${s3rver_ver}" >/dev/null)
  echo "$s3rver_ver" > "$s3rver_dir/VERSION"
fi
