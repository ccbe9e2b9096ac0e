#!/usr/bin/env bash
# Compresses a fixed set of inputs with two builds of bench_files and compares the documents byte for byte:
# every file whole, its first 1 KiB and 64 KiB, and larger files on the sequential and the parallel road.
#
#   bench/compare_documents.sh OLD_BENCH_FILES NEW_BENCH_FILES [FILE...]
#
# Without files: the samples, the tests (sources and fixtures: secrets of every shape) and the fuzz seed
# corpora of this tree, and QL_REAL_OUTPUTS
# (a folder of real outputs) when set. Then each build restores its own documents (bench_files --restore)
# and the restored texts are compared the same way; an old build without that mode is named and left out
# of that step. Exits non-zero when any document or restored text differs.
set -euo pipefail
old=$1 new=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  mapfile -t files < <(find "$root/samples" "$root/tests" "$root/fuzz/corpus" ${QL_REAL_OUTPUTS:+"$QL_REAL_OUTPUTS"} -type f | sort)
else
  files=("$@")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Runs both builds in one mode, OLD's writing under $work/old and NEW's under $work/new (the folder
# follows the mode, the rest of the arguments after it), and compares the two folders: $2 names what is
# compared, $3 matches the files counted.
run_both() {
  local mode=$1 what=$2 pattern=$3
  shift 3
  "$old" "$mode" "$work/old" "$@" &
  "$new" "$mode" "$work/new" "$@"
  wait
  if diff -rq "$work/old" "$work/new"; then
    echo "$what identical: $(find "$work/new" -name "$pattern" | wc -l) $what${from:-}"
  else
    echo "$what differ" >&2
    exit 1
  fi
}
from=" from ${#files[@]} inputs" run_both --docs documents '*.doc' "${files[@]}"
if ! grep -qaF -- "--restore" "$old"; then
  echo "restored texts not compared: $old has no --restore" >&2
  exit 0
fi
run_both --restore "restored texts" '*.back'
