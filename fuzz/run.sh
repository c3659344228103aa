#!/usr/bin/env bash
# run.sh TREE SECONDS TARGET...: builds the fuzz targets with clang in TREE
# (once; later calls only bring it up to date), then runs each target for
# SECONDS, starting from the checked-in seeds. Crashes land in TREE/crashes.
set -eu
src=$(cd "$(dirname "$0")" && pwd)
tree=$1
secs=$2
shift 2
mkdir -p "$tree"
# CTest starts the targets in parallel: one of them builds, the others wait.
(
  flock 9
  if [ ! -f "$tree/build.ninja" ]; then
    cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$tree"
) 9>"$tree/.build.lock"
for t in "$@"; do
  corpus="$tree/corpus/$t"
  mkdir -p "$corpus" "$tree/crashes"
  # Files of several row groups need more room than expressions.
  max_len=4096
  [ "$t" = parquet ] || [ "$t" = pages ] && max_len=16384
  echo "fuzz_$t: ${secs}s"
  "$tree/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=$max_len \
    -print_final_stats=1 -artifact_prefix="$tree/crashes/$t-" "$corpus" "$src/seeds/$t"
done
