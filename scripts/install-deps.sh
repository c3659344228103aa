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
