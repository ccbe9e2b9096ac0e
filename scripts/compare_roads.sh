#!/usr/bin/env bash
# Digests of every document over a fixed set of inputs, on every road and with 1, 2, 4 and 8 threads, written
# to OUT (default: stdout); run it with a build of main and with a change and compare the two files:
#   scripts/compare_roads.sh build/dev/bench_roads /tmp/before.tsv
#   scripts/compare_roads.sh build/dev/bench_roads /tmp/after.tsv && diff /tmp/before.tsv /tmp/after.tsv
# BIG_INPUTS (default /tmp/perf2_inputs) holds texts of 1 MiB or more; the parallel road runs on each with
# 1, 2, 4 and 8 threads.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/dev/bench_roads}
OUT=${2:-/dev/stdout}
BIG=${BIG_INPUTS:-/tmp/perf2_inputs}
{
  find samples fuzz/corpus tests/python/fixtures /tmp/measure -type f 2>/dev/null | LC_ALL=C sort | xargs -d '\n' "$BIN" digest
  if [ -d "$BIG" ]; then
    big=$(find "$BIG" -type f | LC_ALL=C sort)
    "$BIN" digest $big
    for t in 1 2 4 8; do "$BIN" digest --threads "$t" $big; done
  fi
} > "$OUT"
