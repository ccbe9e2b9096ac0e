"""The cloud-log plugin end to end: exports unwrapped to their messages on every road, short documents
peeled, weak signs left alone, claimed slices written as record lines."""
import json

import pytest

import quenchlet
from cloud_log_samples import export

TRACEBACK = ["Traceback (most recent call last):", '  File "/srv/app/orders.py", line 88, in handle',
             "    total = compute(order)", "ZeroDivisionError: division by zero"]


def doc_of(text):
    return json.loads(quenchlet.compress(text))


def token_text(doc):
    return "".join(t.get("Text", "") for t in doc["tokens"])


def restore(text):
    return quenchlet.decompress(quenchlet.compress(text))


def prefix(kind, line):
    """What a record of an export keeps in front of its message: time, level and source, as written."""
    entry = json.loads(line)
    if kind == "gcp":
        labels = entry["resource"]["labels"]
        resource = "/".join([entry["resource"]["type"], labels["namespace_name"], labels["pod_name"],
                             labels["container_name"]])
        return f"{entry['timestamp']} {entry['severity']} {entry['logName']} {resource} "
    if kind == "azure":
        return f"{entry['TimeGenerated']} {entry['Level']} {entry['resourceId']} "
    return f"{entry['timestamp']} {entry['logStream']} "


def with_traceback(kind, size):
    """An export with a traceback between its 4th and 5th records, and the text it unwraps to."""
    text, messages = export(kind, size)
    lines = text.split("\n")
    kept = [prefix(kind, line) + m for line, m in zip(lines, messages)]
    text = "\n".join(lines[:4] + TRACEBACK + lines[4:])
    return text, "\n".join(kept[:4] + TRACEBACK + kept[4:]) + "\n"


@pytest.mark.parametrize("kind", ["gcp", "azure", "cloudwatch"])
def test_export_unwraps_to_its_records_in_input_order(kind):
    # Each record keeps its time, severity and source in front of its message.
    text, want = with_traceback(kind, 8000)
    assert len(text) > 2048
    assert restore(text) == want


@pytest.mark.slow
def test_large_export_unwraps_on_the_parallel_road():
    text, messages = export("gcp", 3 << 20)
    lines = text.split("\n")
    assert restore(text) == "\n".join(prefix("gcp", line) + m for line, m in zip(lines, messages)) + "\n"


def test_short_export_of_plain_lines_keeps_them():
    # Each line already shows its time, stream and level: there is no envelope to take off.
    messages = ["ERROR: order 1 failed", "INFO: order 2 done", "INFO: order 3 done"]
    text = "$ aws logs tail /aws/lambda/orders-api --since 1h\n" + "".join(
        f"2024-05-01T10:00:0{i}.000000+00:00 /aws/lambda/orders-api {m}\n" for i, m in enumerate(messages))
    assert len(text) < 2048
    assert restore(text) == text


def test_secrets_on_a_short_document_are_redacted_head_and_body():
    key = "AKIAIOSFODNN7EXAMPLE"
    for records in (1, 3):
        text = f"$ AWS_ACCESS_KEY_ID={key} aws logs tail /aws/lambda/x\n" + "".join(
            f"2024-05-01T10:00:0{i}.000000+00:00 /aws/lambda/x ERROR: boom {i} {key}\n" for i in range(records))
        assert len(text) < 2048
        assert key not in quenchlet.compress(text)


NDJSON = ("Intro prose first.\n"
          + "".join(json.dumps({"timestamp": f"2024-05-01T10:00:{i:02d}Z", "level": "info",
                                "message": f"started job {i}", "user": f"u{i}"}) + "\n" for i in range(40))
          + "Closing prose last.\n")
MARKDOWN = ("# Notes\n\nSome prose first.\n\n| Timestamp | Message |\n|---|---|\n"
            + "".join(f"| 2024-05-01T10:00:{i:02d}Z | started job {i} |\n" for i in range(60))
            + "\nThe prose after it.\n")


@pytest.mark.parametrize("text", [NDJSON, MARKDOWN, NDJSON[:1500] + "\nClosing prose last.\n"],
                         ids=["ndjson", "markdown", "short-ndjson"])
def test_weak_signs_are_not_unwrapped_and_prose_keeps_its_place(text):
    restored = restore(text)
    first, last = text.split("\n")[0], text.rstrip("\n").split("\n")[-1]
    assert restored.split("\n")[0] == first
    assert restored.rstrip("\n").split("\n")[-1] == last
    if text is MARKDOWN:
        assert restored == text


# A table a log query printed, without any provider sign: claimed by compress, not unwrapped. (JSON lines
# with the same fields go to the newline-delimited JSON plugin, which claims them more strongly.)
PIPE_TABLE = ("Intro prose first.\n| timestamp            | level   | message                  |\n"
              + "".join(f"| 2024-05-01T10:00:{i:02d}Z | info    | started job {i:<12} |\n" for i in range(40))
              + "Closing prose last.\n")


def test_claimed_slice_becomes_record_lines_that_decompress_leaves_alone():
    # The records read more tokens than the table they replace: the document is the input, saving nothing.
    doc = doc_of(PIPE_TABLE)
    assert doc["tokens"] == [{"Text": PIPE_TABLE}]
    assert doc["metadata"]["token_savings"] == 0
    assert quenchlet.decompress(json.dumps(doc)) == PIPE_TABLE


@pytest.mark.parametrize("text", [
    "plain words without any sign\nsecond line",
    "$CL|REC|msg=a user line that looks like a record\r\nmore\n",
    "timestamp and message named in prose\n\n" * 200,
])
def test_texts_the_plugin_does_not_rewrite_round_trip(text):
    assert restore(text) == text


@pytest.mark.parametrize("records", [1, 2])
def test_short_export_with_a_command_between_records_keeps_it_in_place(records):
    lines = [json.dumps({"@message": f"event {i} handled", "logStream": "2024/05/01/[$LATEST]abc"}) for i in range(records)]
    text = lines[0] + "\n$ aws logs tail /aws/lambda/x --since 5m\n" + "\n".join(lines[1:]) + ("\n" if records > 1 else "")
    restored = restore(text)
    messages = [f"2024/05/01/[$LATEST]abc event {i} handled" for i in range(records)]
    body = messages[0] + "\n$ aws logs tail /aws/lambda/x --since 5m\n" + "\n".join(messages[1:])
    if records > 1:
        body = "$CL|META|providers=aws|sources=2024/05/[$LATEST|records=2\n" + body + "\n"
    assert restored == body



def test_a_diff_of_a_log_table_keeps_every_line():
    """A `git log -p` that touches a document holding a log table is no cloud log: its blank and changed lines
    come back as written (the diff plugin may fold context lines, as it does anywhere)."""
    text = ("commit 3f2a1c0d9e8b7a6f5e4d3c2b1a0f9e8d7c6b5a49\nAuthor: Dev <dev@example.com>\n"
            "Date:   Mon May 6 10:00:00 2024 +0200\n\n    Document the log export\n\n"
            "diff --git a/docs/logs.md b/docs/logs.md\n--- a/docs/logs.md\n+++ b/docs/logs.md\n@@ -1,6 +1,8 @@\n"
            " aws logs tail /ecs/shop --format json\n \n"
            " | timestamp | level | message |\n |---|---|---|\n"
            " | 2024-05-01T10:00:00Z | INFO | started |\n-| 2024-05-01T10:00:01Z | WARN | slow |\n"
            "+| 2024-05-01T10:00:01Z | WARN | slow request |\n+\n+Each row is one event.\n")
    kept = [line for line in text.split("\n") if line[:1] in ("+", "-", "")]
    for body in (text, text * 40):  # the short road and the main road
        lines = restore(body).split("\n")
        for line in kept:
            assert lines.count(line) >= body.split("\n").count(line) > 0, line
