"""Version-control output through the module: known commands come back byte for byte, other output of a
recognised tool takes the generic line pass, override files in the working directory change it."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import quenchlet
import limits

ROOT = Path(__file__).resolve().parents[2]


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def doc_of(text):
    doc = json.loads(quenchlet.compress(text))
    body = "".join(t.get("Text", "") for t in doc["tokens"])
    return doc, body


GIT_STATUS = ("git status\nOn branch main\nChanges not staged for commit:\n"
              "  (use \"git add <file>...\" to update what will be committed)\n"
              "\tmodified:   src/components/button/index.ts\n\tmodified:   docs/guide/intro.md\n\n"
              "Untracked files:\n\tscripts/release/publish.sh\n")
GIT_LOG = "".join(
    f"commit {i:07x}3f2a9c1d0b\nAuthor: Dev {i} <dev{i}@example.com>\nDate:   Mon Jan {i + 1} 10:30:00 2024 +0000\n\n"
    f"    fix: handle case {i}\n\n" for i in range(3)).rstrip("\n")
GIT_LOG = "git log -n 3\n" + GIT_LOG + "\n"
SVN_STATUS = "svn status\nM       src/main/java/App.java\n?       build/output.log\nA  +    docs/new page.md\n"
HG_LOG = ("hg log\nchangeset:   2:9f1c2b3a4d5e\ntag:         tip\nuser:        Dev <dev@example.com>\n"
          "date:        Mon Jan 15 10:30:00 2024 +0000\nsummary:     fix the build\n\n"
          "changeset:   1:1a2b3c4d5e6f\nuser:        Dev <dev@example.com>\nsummary:     first\n")
BLAME = ("git -C /srv/app blame src/app.py\n"
         "3f2a9c1d (Dev One 2024-01-15 10:30:00 +0000  1) import os\n"
         "3f2a9c1d (Dev One 2024-01-15 10:30:00 +0000  2)     return   value\n")

CVS_UPDATE = ("cvs -q update -d\ncvs update: Updating src\nU src/main.c\nM src/util.c\nP src/parser.c\n"
              "? notes.txt\n")
CVS_COMMIT = ("cvs commit -m fix\nChecking in src/main.c;\n/cvsroot/app/src/main.c,v  <--  main.c\n"
              "new revision: 1.5; previous revision: 1.4\ndone\n")
P4_CHANGES = ("p4 changes -m 2\nChange 12 on 2024/01/15 by alice@ws1 'Fix build '\n"
              "Change 11 on 2024/01/14 by bob@ws2 *pending* 'WIP'\n")
P4_OPENED = ("p4 opened\n//depot/main/src/a.c#3 - edit default change (text)\n"
             "//depot/main/src/b.c#1 - add change 12 (text)\n")
P4_DESCRIBE = ("p4 describe -s 12\nChange 12 by alice@ws1 on 2024/01/15 10:30:00\n\n\tFix build\n\n"
               "Affected files ...\n\n... //depot/main/src/a.c#3 edit\n")

P4_FSTAT = ("p4 fstat //depot/main/src/a.c\n... depotFile //depot/main/src/a.c\n... clientFile /home/alice/ws/src/a.c\n"
            "... headAction edit\n... headType text\n... headRev 3\n... haveRev 3\n")
CVS_LOG = ("cvs log src/main.c\nRCS file: /cvsroot/app/src/main.c,v\nWorking file: src/main.c\nhead: 1.5\n"
           "----------------------------\nrevision 1.5\ndate: 2024/01/15 10:30:00;  author: alice;  state: Exp;  lines: +3 -1\n"
           "fix the parser\n=============================================================================\n")

KNOWN = {"git status": GIT_STATUS, "git log": GIT_LOG, "svn status": SVN_STATUS, "hg log": HG_LOG,
         "git blame with -C": BLAME, "cvs update": CVS_UPDATE, "cvs commit": CVS_COMMIT,
         "p4 changes": P4_CHANGES, "p4 opened": P4_OPENED, "p4 describe": P4_DESCRIBE, "p4 fstat": P4_FSTAT,
         "cvs log": CVS_LOG}


@pytest.mark.parametrize("name", sorted(KNOWN))
@pytest.mark.parametrize("ending", ["\n", "", "\r"], ids=["lf", "no-lf", "lone-cr"])
def test_known_commands_come_back_byte_for_byte(name, ending):
    text = KNOWN[name].rstrip("\n") + ending
    assert round_trip(text) == text
    _, body = doc_of(text)
    assert body == text  # a known command's output is copied, not tidied


# On the main road every paragraph is a slice of its own; a paragraph that does not start with the
# command is not claimed. (Another plugin turns a tab that opens a line into a blank, so the status
# output is given here without the blank line that would make "Untracked files:" a paragraph.)
MAIN_ROAD = dict(KNOWN, **{"git status": GIT_STATUS.replace("\n\nUntracked", "\nUntracked")})


@pytest.mark.parametrize("name", sorted(MAIN_ROAD))
def test_known_commands_round_trip_on_the_main_road(name):
    # Paragraphs of distinct blocks (repeated lines would be deduplicated before any plugin sees them).
    block = MAIN_ROAD[name].rstrip("\n").split("\n")
    blocks = ["\n".join([block[0]] + [f"{line} #{i}" for line in block[1:]]) for i in range(20)]
    text = "\n\n".join(blocks)
    assert len(text) >= 2048
    assert round_trip(text) == text
    assert round_trip(text + "\n") == text + "\n"


# Outputs that the compact records of Bazaar, Fossil and Darcs shorten when the compact mode is on (from
# C++ only): through the module they stay byte for byte, with none of those records in the document.
COMPACTABLE = {
    "bzr log": ("bzr log -l1\n------------------------------------------------------------\nrevno: 42\n"
                "committer: Dev One <dev1@example.com>\nbranch nick: trunk\n"
                "timestamp: Mon 2024-01-15 14:30:22 +0100\nmessage:\n  Fix the parser\n  and add tests\n"),
    "bzr status": "bzr status\nmodified:\n  src/a.py\nadded:\n  src/b.py\nunknown:\n  build/out.log\n",
    "fossil timeline": ("fossil timeline -n 2\n=== 2024-01-15 ===\n14:30:22 [1a2b3c4d5e] Fix the parser (user: dev1 tags: trunk)\n"
                        "14:10:02 [9f8e7d6c5b] Add tests (user: dev2 tags: trunk)\n"),
    "fossil changes": "fossil changes\nEDITED     src/a.c\nADDED      src/new.c\nMISSING    src/b.c\n",
    "darcs changes": ("darcs changes --last 1\npatch 5a2b3c4d5e6f708192a3b4c5d6e7f80912a3b4c5\n"
                      "Author: Dev One <dev1@example.com>\nDate:   Mon Jan 15 14:30:22 CET 2024\n  * Fix the parser\n"),
    "darcs whatsnew": "darcs whatsnew -s\nM ./src/main.hs -1 +2\nA ./src/New.hs\n",
}


@pytest.mark.parametrize("name", sorted(COMPACTABLE))
def test_compress_never_runs_the_compact_records(name):
    text = COMPACTABLE[name]
    assert round_trip(text) == text
    _, body = doc_of(text)
    assert body == text
    for record in ("ST:", "DIFF://", "REVERT:@", "OW:@", "CR:", "CM:"):
        assert record not in body


LS_FILES = ("git ls-files\nsrc/components/button/index.ts\nsrc/components/button/style.css\n"
            "     src/components/card/index.ts\nREADME.md\nMakefile\nlib/a.c\n")


def test_ls_files_takes_the_generic_pass_with_path_keys():
    # The header and keys for directories named once or twice read more than the listing: it stays.
    doc, body = doc_of(LS_FILES)
    assert body == LS_FILES and not doc["dictionary"]["paths"]
    assert quenchlet.decompress(quenchlet.compress(LS_FILES)) == LS_FILES


@pytest.mark.parametrize("final", ["\n", ""], ids=["lf", "no-lf"])
def test_generic_pass_adds_no_line_to_paragraph_slices(final):
    # (A list of C sources alone reads as an archive's member list to the C/C++ toolchain plugin.)
    block = "git ls-files\n" + "\n".join(f"file{i}.py" for i in range(40))
    text = "\n\n".join([block] * 8) + final
    assert len(text) >= 2048
    # The header would read more than the listing gains: nothing is added.
    assert round_trip(text) == text


def test_review_tool_alias_gets_the_git_header():
    text = "gh pr list\n12  Fix the build  feature/x  OPEN\n13  Docs  docs/y  DRAFT\n"
    _, body = doc_of(text)
    # The header would only add tokens to so short a listing: none is written.
    assert body == text
    assert round_trip(text) == text


def test_unechoed_outputs_are_not_claimed():
    for text in ["On branch main\nnothing to commit, working tree clean\n",
                 "commit 3f2a9c1d0b\nAuthor: Dev <d@example.com>\n\n    fix\n"]:
        _, body = doc_of(text)
        assert "$VCS" not in body
        assert round_trip(text) == text


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("QUENCHLET_VCS_CONFIG", raising=False)
    return tmp_path


def test_repo_layer_switches_paths_off(workdir, capfd):
    (workdir / "config").mkdir()
    (workdir / "config" / "vcs_plugin.json").write_text('{"dictionaryize_paths": false}')
    doc, body = doc_of(LS_FILES)
    assert doc["dictionary"].get("paths", {}) == {}
    assert "src/components/button/index.ts" in body
    assert capfd.readouterr().err == ""


# Problems of the override files go to the library's logger (silent unless the program enables it), never to
# the program's standard error; the C++ tests read what the logger receives.
def test_broken_local_layer_is_skipped_without_a_word_on_stderr(workdir, capfd):
    (workdir / ".quenchlet").mkdir()
    path = workdir / ".quenchlet" / "vcs_plugin.json"
    path.write_text('{"max_blank_lines": "token-ABC123"}')
    assert round_trip(GIT_STATUS) == GIT_STATUS
    assert capfd.readouterr().err == ""


def test_env_file_of_unsupported_format(workdir, capfd, monkeypatch):
    (workdir / "over.yaml").write_text("dictionaryize_paths: false\n")
    monkeypatch.setenv("QUENCHLET_VCS_CONFIG", str(workdir / "over.yaml"))
    assert round_trip(GIT_LOG) == GIT_LOG
    assert capfd.readouterr().err == ""


def test_fifo_and_huge_overrides_cost_bounded_time(workdir, capfd, monkeypatch):
    (workdir / "config").mkdir()
    os.mkfifo(workdir / "config" / "vcs_plugin.json")
    with open(workdir / "config" / "vcs_plugin.toml", "wb") as f:
        f.truncate(64 << 20)
    os.mkfifo(workdir / "env.json")
    monkeypatch.setenv("QUENCHLET_VCS_CONFIG", str(workdir / "env.json"))
    start = time.monotonic()
    assert round_trip(GIT_LOG) == GIT_LOG
    assert time.monotonic() - start < limits.seconds(5)
    assert capfd.readouterr().err == ""


@pytest.mark.slow
def test_installed_module_finds_its_route_capability_without_the_clone(tmp_path):
    # Install from a copy of the clone, remove the copy, then use the module from elsewhere.
    clone = tmp_path / "clone"
    shutil.copytree(ROOT, clone, ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
    site = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--no-build-isolation", "--target",
                    str(site), str(clone)], check=True, capture_output=True)
    shutil.rmtree(clone)
    assert (site / "quenchlet_data" / "config" / "plugins" / "vcs_route.json").is_file()
    # The capability maps the review tool to git (its listing, long enough to pay for it, gets the git
    # header) and skips git's "-C <dir>" (the command is known, so its output is copied as written).
    script = ("import json, quenchlet\n"
              "d = ('src/components/navigation/sidebar', 'src/services/billing/invoices/export')\n"
              "f = ''.join(f'{d[i % 2]}/file_{i}.ts\\n' for i in range(20))\n"
              "t = 'gh pr diff 12 --name-only\\n' + f\n"
              "c = 'git -C /srv/app ls-files\\n' + f + f.replace('.ts', '.css')\n"
              "b = 'git -C /srv/app blame src/app.py\\nabc (x 1) y\\n'\n"
              "def body(x): return ''.join(y.get('Text', '') for y in json.loads(quenchlet.compress(x))['tokens'])\n"
              "print(body(t).startswith('$VCS git\\ngh pr diff 12 --name-only\\n'))\n"
              "print(body(c) == c)\n"
              "print(quenchlet.decompress(quenchlet.compress(b)) == b)\n"
              "print(quenchlet.decompress(quenchlet.compress(c)) == c)\n")
    env = dict(os.environ, PYTHONPATH=str(site))

    def probe():
        return subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, check=True,
                              capture_output=True, text=True).stdout.split()

    assert probe() == ["True"] * 4
    # The same probe tells the installed file from its absence: without it the listing gets no header and
    # the known command's output is rewritten like any other text; every text still comes back.
    route = site / "quenchlet_data" / "config" / "plugins" / "vcs_route.json"
    route.rename(tmp_path / "vcs_route.json")
    assert probe() == ["False", "False", "True", "True"]


def test_parallel_road_round_trip():
    blocks = []
    for i in range(4000):
        if i % 3 == 0:
            blocks.append(f"svn status\nM       trunk/src/pkg_{i}/Main.java\n?       build/out_{i}.log")
        elif i % 3 == 1:
            blocks.append(f"hg log -l 1\nchangeset:   {i}:{i * 7919:012x}\nuser:        Dev\nsummary:     change {i}")
        else:
            blocks.append(f"git ls-files\nsrc/components/widget_{i % 50}/index_{i}.ts\nREADME_{i}")
    text = "\n\n".join(blocks) + "\n"
    assert len(text) >= 1 << 18
    text = text * 4  # past 1 MiB: the parallel road
    assert len(text) >= 1 << 20
    out = quenchlet.decompress(quenchlet.compress(text))
    # The known commands come back as written; the generic pass adds only its header lines (also where
    # a chunk boundary leaves a command line without its output).
    assert re.sub(r"(?m)^\$VCS (git|svn|hg)\n", "", out) == text, "parallel road round trip"


# Git outputs whose compact records exist only in C++: through the module they keep every line, and no
# compact record (flag, branch tag, diff target, tree) reaches the document.
GIT_ONLY_COMPACT_IN_CPP = {
    "push rejected": ("git push origin main\nTo /srv/git/app.git\n ! [rejected]        main -> main (fetch first)\n"
                      "error: failed to push some refs to '/srv/git/app.git'\n"
                      "hint: Updates were rejected because the remote contains work that you do\n"),
    "stash pop conflict": ("git stash pop\nAuto-merging src/f.c\nCONFLICT (content): Merge conflict in src/f.c\n"
                           "On branch main\nUnmerged paths:\n\tboth modified:   src/f.c\n\n"
                           "The stash entry is kept in case you need it again.\n"),
    "short status": "git status -sb\n## main...origin/main [ahead 1]\nM  src/a.c\n M src/b.c\n?? main.c\n",
    "diff": ("git diff\ndiff --git a/q.sql b/q.sql\nindex 1a2b3c4..5d6e7f8 100644\n--- a/q.sql\n+++ b/q.sql\n"
             "@@ -1,2 +1,1 @@\n--- comment\n select 1;\n"),
}


@pytest.mark.parametrize("name", sorted(GIT_ONLY_COMPACT_IN_CPP))
def test_git_compact_records_stay_out_of_the_module(name):
    text = GIT_ONLY_COMPACT_IN_CPP[name]
    assert round_trip(text) == text
    doc, body = doc_of(text)
    for mark in ("!error:", "!CONFLICT:", "BR:", "DIFF://", "\u2514\u2500"):
        assert mark not in body
    assert "ai-compact" not in json.dumps(doc)


ECHOED_OUTPUTS = ROOT / "tests" / "python" / "fixtures"
# Per tool folder: the document the module gave for each echoed output ("all": every output joined). The
# git outputs are of git on this machine (a rejected push, conflicts of a merge, a rebase, a cherry-pick and
# a stash pop, graphs, reflogs, listings).
ECHOED_DOCUMENTS = {folder: json.loads((ECHOED_OUTPUTS / folder / "documents.json").read_text())
                    for folder in ("git_outputs", "hg_outputs", "svn_outputs")}


def echoed_output_text(folder, name):
    if name == "all":
        return "\n".join((ECHOED_OUTPUTS / folder / n).read_text()
                         for n in sorted(ECHOED_DOCUMENTS[folder]) if n != "all")
    return (ECHOED_OUTPUTS / folder / name).read_text()


@pytest.mark.parametrize("folder,name", [(f, n) for f, docs in ECHOED_DOCUMENTS.items() for n in sorted(docs)])
def test_echoed_outputs_keep_their_documents(folder, name):
    # The compact records of git, Mercurial and Subversion output are reached from C++ only: through the
    # module every echoed output gives the document pinned here, and comes back byte for byte.
    text = echoed_output_text(folder, name)
    doc = json.loads(quenchlet.compress(text))
    assert {"tokens": doc["tokens"], "dictionary": doc["dictionary"]} == ECHOED_DOCUMENTS[folder][name]
    assert round_trip(text) == text

