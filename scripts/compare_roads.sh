#!/usr/bin/env bash
# Digests of every document over a fixed set of inputs, on every road and with 1, 2, 4 and 8 threads, written
# to OUT (default: stdout); run it with a build of main and with a change and compare the two files:
#   scripts/compare_roads.sh build/dev/bench_roads /tmp/before.tsv
#   scripts/compare_roads.sh build/dev/bench_roads /tmp/after.tsv && diff /tmp/before.tsv /tmp/after.tsv
# QL_REAL_OUTPUTS, when set, adds a folder of real outputs to the fixed set. BIG_INPUTS (default
# /tmp/perf2_inputs) holds texts of 1 MiB or more (links followed); the parallel road runs on each with 1, 2,
# 4 and 8 threads. A folder that does not exist is left out.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/dev/bench_roads}
OUT=${2:-/dev/stdout}
BIG=${BIG_INPUTS:-/tmp/perf2_inputs}
{
  dirs=(samples fuzz/corpus tests/python/fixtures)
  [ -n "${QL_REAL_OUTPUTS:-}" ] && [ -d "$QL_REAL_OUTPUTS" ] && dirs+=("$QL_REAL_OUTPUTS")
  find "${dirs[@]}" -type f | LC_ALL=C sort | xargs -d '\n' "$BIN" digest
  if [ -d "$BIG" ]; then
    big=$(find -L "$BIG" -type f | LC_ALL=C sort)
    "$BIN" digest $big
    for t in 1 2 4 8; do "$BIN" digest --threads "$t" $big; done
  fi
} > "$OUT"
