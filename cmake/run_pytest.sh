#!/usr/bin/env bash
# One pytest file under Debian's interpreter with a private HOME, removed after.
set -u
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
cd "$(dirname "$1")" || exit 1
/usr/bin/python3 -m pytest -q -rs -p no:cacheprovider "$1"
