"""Unified diffs through compress: context runs shrink, hunk headings go, everything else comes back."""
import json
import re

import pytest

import quenchlet


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


CONTEXT_TEXT = "compute_something"


def ctx(i, tag=""):
    """A context line of 60 characters after its leading space."""
    return " " + f"    value_{i:03d} = {CONTEXT_TEXT}(alpha, beta{tag})  # n".ljust(60, ".") + "\n"


def kept(i, tag=""):
    return " " + ctx(i, tag)


def note(n):
    return f"  ... {n} context lines suppressed ...\n"


FILE_HEADER = (
    "diff --git a/pkg/mod.py b/pkg/mod.py\n"
    "index 3b18e51..a4c2f0d 100644\n"
    "--- a/pkg/mod.py\n"
    "+++ b/pkg/mod.py\n"
)


def test_file_lines_alone_are_not_claimed():
    text = "--- a/x\n+++ b/x\n"
    assert round_trip(text) == text


@pytest.mark.parametrize("ending", ["\n", ""])
def test_context_run_between_changes(ending):
    text = (FILE_HEADER + "@@ -12,6 +12,6 @@ def handler(request):\n-    old = 1\n"
            + "".join(ctx(i) for i in range(1, 6)) + "+    new = 2" + ending)
    expected = (FILE_HEADER + "@@ -12,6 +12,6 @@\n-    old = 1\n" + kept(1) + note(3) + kept(5)
                + "+    new = 2" + ending)
    assert len(text) < 2048
    assert round_trip(text) == expected


@pytest.mark.parametrize("tail,expected_tail", [
    ("", note(4) + kept(5)),
    ("\\ No newline at end of file\n", note(4) + kept(5) + "\\ No newline at end of file\n"),
])
def test_hunk_without_change(tail, expected_tail):
    text = FILE_HEADER + "@@ -1,5 +1,5 @@ class A:\n" + "".join(ctx(i) for i in range(1, 6)) + tail
    assert round_trip(text) == FILE_HEADER + "@@ -1,5 +1,5 @@\n" + expected_tail


COMMIT = (
    "commit {sha}\n"
    "Author: Dev Eloper <dev@example.com>\n"
    "Date:   Mon Dec 14 10:{minute:02d}:00 2026 +0000\n"
    "\n"
    "    Tidy the handler number {n}\n"
    "\n"
    "    The handler kept a stale value; it now\n"
    "    computes it on each call and caches the\n"
    "    result for the rest of the request.\n"
    "\n"
)


def log_p(commits, files_per_commit=2):
    """A `git log -p` text: each commit's header and message, then one hunk per file."""
    out = []
    for n in range(commits):
        out.append(COMMIT.format(sha=f"{n:040x}", minute=n % 60, n=n))
        for f in range(files_per_commit):
            path = f"pkg/mod_{n}_{f}.py"
            out.append(f"diff --git a/{path} b/{path}\nindex {n:03d}{f}e51..{n:03d}{f}f0d 100644\n--- a/{path}\n+++ b/{path}\n")
            out.append(f"@@ -{10 + f},8 +{10 + f},8 @@ def handler_{n}_{f}(request):\n")
            # Distinct lines: a line seen before is cut out of its slice as a cross-slice dictionary entry.
            tag = f"_{n}_{f}"
            out.append("".join(ctx(i, tag) for i in range(1, 4)) + f"-    old = {tag}\n+    new = {tag}\n"
                       + "".join(ctx(i, tag) for i in range(4, 8)))
        out.append("\n")
    return "".join(out)


CHANGE = re.compile(r"^[-+]")
FILE_LINE = re.compile(r"^(diff --git |index |--- |\+\+\+ )")


def skeleton(text):
    """Every line that is not context, with hunk headings cut: what must come back in place and order."""
    lines = []
    for line in text.split("\n"):
        if CONTEXT_TEXT in line:
            continue
        if line.startswith("  ... ") and line.endswith(" context lines suppressed ..."):
            continue
        if line.startswith("@@ "):
            line = line[:line.index(" @@") + 3]
        lines.append(line)
    return lines


@pytest.mark.parametrize("commits", [1, 12])
def test_git_log_p_keeps_commits_changes_and_order(commits):
    text = log_p(commits)
    assert (len(text) < 2048) == (commits == 1)
    out = round_trip(text)
    assert len(out) < len(text)
    assert skeleton(out) == skeleton(text)
    # Every commit header and message comes back whole, byte for byte.
    for n in range(commits):
        assert COMMIT.format(sha=f"{n:040x}", minute=n % 60, n=n) in out
    # Context that stays keeps its order and gains one space.
    kept_lines = [line for line in out.split("\n") if CONTEXT_TEXT in line]
    context = [line for line in text.split("\n") if CONTEXT_TEXT in line]
    assert len(kept_lines) < len(context)
    it = iter(context)
    assert all(any(" " + c == k for c in it) for k in kept_lines)


def test_prose_around_a_diff_comes_back():
    before = "Please review the change below.\nIt fixes the race in the handler.\n\n"
    after = "\nThanks,\n  the team\n"
    text = before + FILE_HEADER + "@@ -3,8 +3,8 @@ x\n" + "".join(ctx(i) for i in range(1, 4)) + "-a\n+b\n" \
        + "".join(ctx(i) for i in range(4, 8)) + after
    out = round_trip(text)
    assert out.startswith(before + FILE_HEADER + "@@ -3,8 +3,8 @@\n")
    assert out.endswith("+b\n" + kept(4) + note(2) + kept(7) + after)


def test_document_has_no_dictionary_entries():
    doc = json.loads(quenchlet.compress(log_p(1)))
    assert all(v == {} for v in doc["dictionary"].values())


@pytest.mark.parametrize("ending", ["\n", ""])
def test_main_road_final_line_feed(ending):
    text = log_p(10).rstrip("\n") + ending
    assert len(text) >= 2048
    out = round_trip(text)
    assert out.endswith("\n") == (ending == "\n")
    assert skeleton(out) == skeleton(text)


@pytest.mark.slow
def test_parallel_road_git_log_p():
    text = log_p(1400)
    assert len(text) >= 1024 * 1024
    out = round_trip(text)
    assert len(out) < len(text)
    assert skeleton(out) == skeleton(text)


def file_diff(name, tag, changes, after=5):
    return (f"diff --git a/{name} b/{name}\nindex {tag}3b18e5..{tag}a4c2f0 100644\n--- a/{name}\n+++ b/{name}\n"
            + f"@@ -1,{6 + after} +1,{6 + after} @@ x\n" + "".join(ctx(i, tag) for i in range(1, 6)) + changes
            + "".join(ctx(i, tag) for i in range(6, 6 + after)))


SECRET_CHANGES = '-AWS_SECRET_ACCESS_KEY = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"\n+password = "hunter2hunter2"\n'


# A clean diff before the secret one can make this plugin the one the dispatcher tries first.
@pytest.mark.parametrize("prose_lines", [0, 40])
@pytest.mark.parametrize("clean_after", [None, 4, 5])
def test_secrets_in_a_diff_stay_redacted(prose_lines, clean_after):
    prose = "".join(f"Some prose line {i} about nothing in particular.\n" for i in range(prose_lines))
    clean = "" if clean_after is None else file_diff("pkg/one.py", "1", "-a = 1\n+a = 2\n", clean_after) + "\n"
    doc = quenchlet.compress(prose + "\n" + clean + file_diff("pkg/conf.py", "2", SECRET_CHANGES))
    assert "wJalrXUtnFEMI" not in doc and "hunter2hunter2" not in doc


def test_a_diff_of_crlf_files_keeps_every_line_end():
    # `git diff` of files saved with CRLF: its own lines end in LF, the file lines in CRLF.
    lf = log_p(12)
    mixed = "".join(line + ("\r\n" if line[:1] in " +-" else "\n") for line in lf.split("\n")[:-1])
    out = round_trip(mixed)
    assert len(out) < len(mixed)
    assert out == "".join(line + ("\r\n" if line[:1] in " +-" else "\n")
                          for line in round_trip(lf).split("\n")[:-1])
