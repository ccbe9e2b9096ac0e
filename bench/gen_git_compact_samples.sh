#!/bin/sh
# Builds a throw-away git repository and writes the echoed output of the commands whose compact form
# bench_vcs_git_compact measures: log (300 commits), log --stat, status with 400 modified files, blame of a
# 200-line file, diff HEAD~40 and a 10,000-commit one-line log (short and full hashes).
#   gen_git_compact_samples.sh OUT_DIR
set -eu
out=$(cd "${1:?usage: gen_git_compact_samples.sh OUT_DIR}" && pwd)
repo=$(mktemp -d)
trap 'rm -rf "$repo"' EXIT
cd "$repo"
git init -q -b main
git config user.name "Jane Doe"
git config user.email jane.doe@example.org
mkdir -p src/core src/net docs
i=0
while [ $i -lt 400 ]; do printf 'int value_%d = %d;\n' $i $i > src/core/unit_$i.c; i=$((i + 1)); done
i=0
while [ $i -lt 200 ]; do echo "line $i of the annotated file" >> src/net/blamed.c; i=$((i + 1)); done
git add -A
GIT_AUTHOR_DATE="2024-01-01T10:00:00+0100" GIT_COMMITTER_DATE="2024-01-01T10:00:00+0100" git commit -qm "Initial import"
authors="Jane_Doe:jane.doe@example.org Ravi_Kumar:ravi@example.org Ana_Lima:ana.lima@example.org"
i=1
while [ $i -lt 300 ]; do
  f=src/core/unit_$((i % 400)).c
  printf 'int extra_%d = %d; /* tuning pass %d */\n' $i $((i * 7)) $i >> $f
  # Every third commit rewrites a hunk of four lines of the annotated file, as edits do.
  if [ $((i % 3)) -eq 0 ]; then
    from=$(( (i * 37) % 196 + 1 ))
    sed -i "${from},$((from + 3))s/^line \([0-9]*\).*/line \1 rewritten in pass $i/" src/net/blamed.c
  fi
  git add -A
  who=$(echo $authors | tr ' ' '\n' | sed -n "$(( (i / 3) % 3 + 1 ))p")
  name=$(echo "${who%%:*}" | tr '_' ' '); mail=${who#*:}
  d=$(printf '2024-%02d-%02dT%02d:%02d:00+0100' $(( (i / 28) % 12 + 1 )) $(( i % 28 + 1 )) $(( i % 24 )) $(( i % 60 )))
  GIT_AUTHOR_NAME="$name" GIT_AUTHOR_EMAIL="$mail" GIT_AUTHOR_DATE="$d" GIT_COMMITTER_DATE="$d" \
    git commit -qm "Tune unit $((i % 400)) for pass $i" -m "The value grows by $((i * 7)) so the scheduler spreads the load."
  i=$((i + 1))
done
echo_run() { printf 'git %s\n' "$*"; git "$@"; }
echo_run log > "$out/git_log_300.txt"
echo_run log --stat -n 100 > "$out/git_log_stat.txt"
echo_run blame src/net/blamed.c > "$out/git_blame_200.txt"
echo_run diff HEAD~40 > "$out/git_diff_head40.txt"
i=0
while [ $i -lt 400 ]; do echo "/* local edit */" >> src/core/unit_$i.c; i=$((i + 1)); done
echo_run status > "$out/git_status_400.txt"
# A long one-line log: commit objects written straight from the plumbing, without checkouts.
tree=$(git write-tree)
parent=$(git rev-parse HEAD)
i=0
while [ $i -lt 10000 ]; do
  parent=$(echo "bulk $i" | GIT_AUTHOR_DATE="2024-06-01T10:00:00+0100" GIT_COMMITTER_DATE="2024-06-01T10:00:00+0100" git commit-tree "$tree" -p "$parent")
  i=$((i + 1))
done
git update-ref refs/heads/bulk "$parent"
echo_run log --oneline bulk > "$out/git_log_oneline_10k.txt"
echo_run log --pretty=oneline bulk > "$out/git_log_full_hash_10k.txt"
