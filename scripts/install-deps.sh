#!/usr/bin/env bash
# Installs what the build, the studio and the tests need; does nothing when
# everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev libqt5charts5-dev qtwebengine5-dev
  libqt5websockets5-dev qttools5-dev qttools5-dev-tools
  pybind11-dev python3-dev python3-pandas python3-numpy python3-matplotlib python3-dateutil
  python3-openpyxl python3-xlsxwriter python3-boto3 python3-sklearn
  python3-scipy python3-dask python3-distributed python3-nbformat python3-pytest
  clang libfuzzer-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  breeze-icon-theme libzip-dev
  xvfb xauth locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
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
