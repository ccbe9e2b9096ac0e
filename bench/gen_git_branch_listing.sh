#!/bin/sh
# Builds a throw-away repository whose 300 branches are pushed to a local bare remote, keeps two of them
# locally, and writes the echoed `git branch -a` (with "remotes/origin/HEAD -> origin/main") that the
# compact bench's token figures read through the generic fallback:
#   gen_git_branch_listing.sh OUT_DIR
#   bench_vcs_compact 1 dump DIR OUT_DIR/git_branch_a_300.txt && token_figures_vcs_compact.py DIR tokens.py
# The names follow the usual team conventions (kinds, ticket numbers, areas, release lines, bot updates).
set -eu
out=$(cd "${1:?usage: gen_git_branch_listing.sh OUT_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git init -q --bare -b main "$tmp/remote.git"
git init -q -b main "$tmp/work"
cd "$tmp/work"
git config user.name "Jane Doe"
git config user.email jane.doe@example.org
echo hello > README
git add README
git commit -qm "Initial import"
git remote add origin ../remote.git
awk 'BEGIN {
  srand(38)
  split("feature bugfix hotfix release chore dependabot renovate users/alice users/bob experiment", kinds, " ")
  split("parser auth billing search api ui cache storage ci docs metrics scheduler payments onboarding", areas, " ")
  split("add fix refactor remove improve migrate update cleanup", verbs, " ")
  split("lodash axios webpack eslint react-dom typescript jest express", pkgs, " ")
  split("major minor patch", levels, " ")
  split("node python go docker", stacks, " ")
  while (n < 300) {
    k = kinds[int(rand() * 10) + 1]
    if (k == "release") {
      name = sprintf("release/%d.%d.x", int(rand() * 4) + 1, int(rand() * 21))
    } else if (k == "dependabot") {
      name = sprintf("dependabot/npm_and_yarn/%s-%d.%d.%d", pkgs[int(rand() * 8) + 1], int(rand() * 9) + 1,
                     int(rand() * 31), int(rand() * 10))
    } else if (k == "renovate") {
      name = sprintf("renovate/%s-%s-deps", levels[int(rand() * 3) + 1], stacks[int(rand() * 4) + 1])
    } else {
      ticket = rand() < 0.5 ? sprintf("PROJ-%d-", int(rand() * 9900) + 100) : ""
      name = sprintf("%s/%s%s-%s-%s", k, ticket, verbs[int(rand() * 8) + 1], areas[int(rand() * 14) + 1],
                     areas[int(rand() * 14) + 1])
    }
    if (!(name in seen)) { seen[name] = 1; n++; print name }
  }
}' > "$tmp/names"
xargs -n 1 git branch < "$tmp/names"
git push -q origin --all 2>/dev/null
git remote set-head origin main
head -n 298 "$tmp/names" | xargs git branch -q -D
git checkout -q -b feature/parser-rework
{ echo "git branch -a"; git branch -a; } > "$out/git_branch_a_300.txt"
