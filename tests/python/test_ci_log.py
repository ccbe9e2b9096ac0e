"""The CI-log plugin end to end: peeled short logs, summarised job logs, the skin taken off, round trips."""
import json
import re
import time

import pytest

import quenchlet
from ci_log_samples import JENKINS, JENKINS_TOOL_LINES, RUNNER_TOOL, github_log, github_raw_log, runner_stamp
import limits

STAMP = re.compile(r"\d{4}-\d\d-\d\dT[0-9:.]+Z ")


def doc_of(text):
    return json.loads(quenchlet.compress(text))


def token_text(doc):
    return "".join(t.get("Text", "") for t in doc["tokens"])


def test_short_jenkins_log_is_peeled_into_head_and_body():
    assert len(JENKINS.encode()) < 2048
    doc = doc_of(JENKINS)
    head = doc["tokens"][0]["Text"]
    lines = head.split("\n")
    assert lines[0] == "Started by user admin"
    # A summary and step lines would read more than this short log: none is written, the markup still goes.
    assert "CI|SUMMARY|" not in head and "CI|STEP|" not in head
    restored = quenchlet.decompress(json.dumps(doc))
    restored_lines = restored.split("\n")
    for line in JENKINS_TOOL_LINES:
        assert line in restored_lines, line
    assert "[Pipeline]" not in restored
    assert "\nself-test: 12 checks ok\n" in restored


@pytest.mark.parametrize("blank_every", [0, 7])
def test_stamped_github_log_with_failing_step(blank_every):
    text = github_log(size=6000, blank_every=blank_every)
    assert len(text) > 2048 and "Cache saved successfully" in text.split("##[error]")[1]
    doc = doc_of(text)
    body = token_text(doc)
    restored = quenchlet.decompress(json.dumps(doc))
    assert restored.endswith("\n")
    # The runner's frame lines lose their stamps; a tool output line that comes back keeps the time it
    # was written. (The job log reaches the CI plugin whole, so its summary stands for the tool lines.)
    frame = re.compile(r"^(##\[|::)")
    for line in text.split("\n")[:-1]:
        stamp, rest = line.split(" ", 1)
        if frame.match(rest):
            assert stamp not in restored.split(rest)[0].split("\n")[-1]
        elif rest.strip() and rest in restored:
            assert stamp + " " + rest in restored
    # The failure is stated, and no summary contradicts it.
    assert "Expected 1 to equal 2" in restored
    for summary in (line for line in body.split("\n") if line.startswith("CI|SUMMARY|")):
        assert " status=failed " in summary


def test_stamps_and_markers_come_off_every_road():
    line = "2024-05-01T10:00:00.1234567Z [Pipeline] plain words of a tool number {}\n"
    for count in (3, 60, 20000):  # short, main and parallel roads
        text = "".join(line.format(i) for i in range(count))
        restored = quenchlet.decompress(quenchlet.compress(text))
        assert restored == "".join(f"plain words of a tool number {i}\n" for i in range(count)), count


@pytest.mark.parametrize("text", [
    "1234-part Zebra T Z\nnext\n",
    "[Pipeline]no space\n--- a/file\n+++ b/file\n@@ -1 +1 @@\n",
    "cost $P3x and $M1_ and $PK2\n",
    "[Pipeline]\n[pipeline] lower case\n",
    "ok line\n::endgroup:: trailing words\n",
])
@pytest.mark.parametrize("repeat", [1, 80])
def test_text_without_ci_skin_round_trips(text, repeat):
    whole = text * repeat
    assert quenchlet.decompress(quenchlet.compress(whole)) == whole


def test_peeled_body_round_trips_verbatim():
    # Diff headers and a YAML document start are tool output outside Buildkite logs.
    body = ["--- a/src/x.c", "+++ b/src/x.c", "@@ -1,2 +1,2 @@", "-old line", "+new line", "", "tail \\$M1 text",
            "---", "key: value"]
    text = ("Started by user admin\n[Pipeline] Start of Pipeline\n[Pipeline] node\n[Pipeline] {\n[Pipeline] stage\n"
            "[Pipeline] { (Diff)\n[Pipeline] sh\n" + "\n".join(body) +
            "\n[Pipeline] }\n[Pipeline] }\n[Pipeline] End of Pipeline\nFinished: SUCCESS\n")
    doc = doc_of(text)
    head = doc["tokens"][0]["Text"]
    assert head.startswith("Started by user admin\n") and "CI|SUMMARY|" not in head
    restored = quenchlet.decompress(json.dumps(doc))
    assert "\n" + "\n".join(body) + "\n" in restored


@pytest.mark.parametrize("text", [
    JENKINS.replace("Started by user admin", "Started by user admin key AKIAIOSFODNN7EXAMPLE"),
    JENKINS.replace("[Pipeline] sh\n+ ./demo", "::error::upload with AKIAIOSFODNN7EXAMPLE refused\n[Pipeline] sh\n+ ./demo"),
    github_log(size=6000, blank_every=0).replace("Expected 1 to equal 2", "bad key AKIAIOSFODNN7EXAMPLE"),
])
def test_secrets_in_the_ci_frame_are_redacted(text):
    doc = quenchlet.compress(text)
    assert "AKIAIOSFODNN7EXAMPLE" not in doc
    assert "AKIAIOSFODNN7EXAMPLE" not in quenchlet.decompress(doc)


def test_repeated_large_token_is_bounded_quickly():
    value = "v" * (64 * 1024)
    doc = json.dumps({
        "tokens": [{"Text": "$M1 " * 40000}],
        "dictionary": {"paths": {}, "packages": {}, "macros": {"$M1": value}, "files": {}, "directories": {},
                       "flags": {}, "custom": {}, "aliases": {}},
        "metadata": {"original_size": 10, "compressed_size": 3, "original_tokens": 2, "compressed_tokens": 1,
                     "token_savings": 1, "compression_ratio": 0.3, "token_ratio": 0.5, "slice_count": 1,
                     "processing_time_ms": 0, "order_info": None, "base_timestamp": None},
    })
    start = time.monotonic()
    try:
        out = quenchlet.decompress(doc)
        assert len(out) <= 256 * 1024 * 1024
    except RuntimeError as e:
        assert "E_REHYDRATION_DICT_RESOLUTION_FAILED" in str(e)
    assert time.monotonic() - start < limits.seconds(10)


RUNNER_FRAME_STAMP = re.compile(r"(?m)^\d{4}-\d\d-\d\dT[0-9:.]+Z (?=##\[|::[a-z])")
FULL_RUNNER_STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z")


@pytest.mark.parametrize("repeats,road", [(1, "short"), (200, "sequential"), (6000, "parallel")])
def test_raw_github_log_keeps_each_tool_lines_time_in_a_short_prefix(repeats, road):
    text = github_raw_log(repeats)
    assert (len(text) < 2048) == (road == "short") and (len(text) >= 1024 * 1024) == (road == "parallel")
    doc = doc_of(text)
    read = token_text(doc)
    # The first tool line names the base stamp in full; every later one carries its offset from it.
    assert read.count("[T0=2024-05-01T08:30:00.") == 1
    assert re.search(r"\n\[T\+\d+\.\d{1,7}s\] Post job cleanup\.\n", read)
    assert len(FULL_RUNNER_STAMP.findall(read)) <= 2  # the base, and the peeled head's first line
    # Every stamped line that comes back is an input line, stamp and all; only the runner's frame lines
    # lose theirs.
    restored = quenchlet.decompress(json.dumps(doc))
    expected = RUNNER_FRAME_STAMP.sub("", text)
    stamped = [line for line in restored.splitlines() if FULL_RUNNER_STAMP.match(line)]
    assert stamped and set(stamped) <= set(expected.splitlines())
    if road == "short":
        # Peeled: the head sums up the frame; the body is every other line after the first, as written.
        body = "".join(line for line in text.splitlines(True)[1:] if not RUNNER_FRAME_STAMP.match(line))
        assert restored[read.index("[T0="):] == body


@pytest.mark.parametrize("count", [6, 400, 40000])  # short, sequential and parallel roads
def test_runner_stamped_lines_come_back_exactly_on_every_road(count):
    tool = RUNNER_TOOL[:-1] + ["PASS tests/unit/case.test.ts (1.2s)", "npm warn deprecated glob@7.2.3"]
    text = "".join(runner_stamp(i * 7919 % 30000 * (i // 3 + 1)) + tool[i % len(tool)] + f" {i}\n"
                   for i in range(count))
    read = token_text(doc_of(text))
    assert read.count("[T0=") == 1 and len(FULL_RUNNER_STAMP.findall(read)) == 1
    assert quenchlet.decompress(quenchlet.compress(text)) == text


@pytest.mark.parametrize("extra", [
    "[T0=2024-05-01T08:30:00.1234567Z] a user's line that reads like the base\n",
    "[T+1.5s] a user's line that reads like an offset\n",
    "\\[T+1.5s] one backslash\n\\\\[T0=2024-05-01T08:30:00.1234567Z] two\n",
    "  [T+2s] indented\n\t[T+3s] after a tab\n",
    "[T+5ms] [Pipeline] the bracketed converter's form\n",
])
@pytest.mark.parametrize("repeats", [1, 3, 200])
def test_look_alikes_of_the_short_form_come_back_as_written(extra, repeats):
    stamped = "".join(f"2024-05-01T08:30:0{i}.1234567Z tool line {i}\n" for i in range(3))
    # Behind a stamp too: the rest of a shortened line reads like a tag, "$PL" or a backslash.
    behind = "".join(f"2024-05-01T08:30:0{i % 10}.1234567Z {line}\n"
                     for i, line in enumerate((extra + "$PL tool\n$PL\\ tool\n").splitlines() * repeats))
    # (A short one may be peeled as a CI log, its head a summary: the line roads keep every line.)
    for text in (extra * repeats, stamped + extra * repeats, extra + stamped * repeats, behind * 40):
        assert quenchlet.decompress(quenchlet.compress(text)) == text


def test_shortened_stamps_read_fewer_tokens():
    lines = ["added 812 packages, and audited 813 packages in 9s", "found 0 vulnerabilities",
             "PASS tests/unit/case.test.ts (1.2s)", "Cleaning up orphan processes"]
    text = "".join(runner_stamp(i * 12347) + lines[i % 4] + f" {i}\n" for i in range(400))
    assert len(token_text(doc_of(text))) < 0.8 * len(text)  # the full stamps read 1.0
