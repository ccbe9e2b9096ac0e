"""Structured documents through the module: JSON, NDJSON, YAML, TOML, Markdown records and their restore."""
import concurrent.futures
import json
import random
import re

import pytest
import yaml

import quenchlet

SHORT_LIMIT = 2048


def doc_of(text):
    return json.loads(quenchlet.compress(text))


def text_of(doc):
    return "".join(t["Text"] if "Text" in t else t["DictRef"] for t in doc["tokens"])


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def test_json_document_becomes_one_compact_record():
    text = '{\n  "b": 1,\n  "a": [1, 2, 3]\n}\n'
    out = quenchlet.compress(text)
    assert text_of(json.loads(out)) == '$JSON|{"a":[1,2,3],"b":1}\n'
    assert quenchlet.decompress(out) == '{"a":[1,2,3],"b":1}\n'


VALUES = [
    'say "hi" \\ back\\slash\nnew line\t' + "x" * 80 + "/tail.txt",
    "C:\\Users\\dev\\" + "d" * 95 + "\\file name.txt",
    "\u00e9t\u00e9 $P1 and $M2 " + "y" * 100,
]


@pytest.mark.parametrize("value", VALUES, ids=["escapes", "windows path", "dollar and unicode"])
@pytest.mark.parametrize("pad", [0, 60], ids=["short road", "main road"])
def test_long_strings_and_keys_fill_the_dictionary_and_come_back(value, pad):
    document = {"ten_bytes!": value, "nine_byte": "z" * 100, "n": 36893488, "f": 0.1, "list": [None, True]}
    text = json.dumps(document, indent=2) + "\n"
    if pad:  # a paragraph of log lines first puts the text on the main road
        text = "".join(f"line {i} of a log before the document\n" for i in range(pad)) + "\n" + text
        assert len(text) >= SHORT_LIMIT
    doc = doc_of(text)
    # Each long string and key is named once: written in place, no dictionary entry.
    assert not doc["dictionary"]["paths"] and not doc["dictionary"]["macros"]
    restored = quenchlet.decompress(json.dumps(doc))
    record = restored.split("\n\n")[-1] if pad else restored
    assert json.loads(record) == document
    assert restored.endswith("}\n")


def go_event(action, package=None, test=None, elapsed=None, output=None):
    event = {"Time": "2024-01-01T00:00:00Z", "Action": action}
    if package:
        event["Package"] = package
    if test:
        event["Test"] = test
    if elapsed is not None:
        event["Elapsed"] = elapsed
    if output is not None:
        event["Output"] = output
    return json.dumps(event, separators=(",", ":"))


def go_stream(packages=3, tests=40):
    lines = ["go: downloading github.com/stretchr/testify v1.8.4", "go: downloading gopkg.in/yaml.v3 v3.0.1"]
    for p in range(packages):
        pkg = f"github.com/acme/service/internal/pkg{p}"
        for t in range(tests):
            name = f"TestFeature{t:03d}"
            lines.append(go_event("run", pkg, name))
            lines.append(go_event("output", pkg, name, output=f"=== RUN   {name}\n"))
            if t == 7 and p == 1:
                lines.append(go_event("output", pkg, name, output="    feature_test.go:42: boom\n"))
                lines.append(go_event("fail", pkg, name, elapsed=0.12))
            elif t == 3:
                lines.append(go_event("pass", pkg, name, elapsed=2.5))
            else:
                lines.append(go_event("pass", pkg, name, elapsed=0.01))
        lines.append(go_event("pass" if p != 1 else "fail", pkg, elapsed=1.0))
    return "\n".join(lines) + "\n"


def test_go_test_stream_becomes_a_report():
    text = go_stream(packages=2, tests=8)
    report = text_of(doc_of(text))
    lines = report.split("\n")
    assert lines[0] == "go test -json"
    assert lines[1].startswith("PKG: ") and lines[1].endswith("/pkg0 | 8 tests, 8 passed, 0 failed, 0 skipped")
    assert "  \u2713 TestFeature003 (2.50s)" in lines
    assert "  \u2717 TestFeature007 (0.12s)" in lines
    assert "SUMMARY: 2 packages, 16 tests, 15 passed, 1 failed, 0 skipped" in lines
    assert report.endswith("skipped\n")
    restored = round_trip(text)
    assert "PKG: github.com/acme/service/internal/pkg1 | 8 tests, 7 passed, 1 failed, 0 skipped" in restored


def test_go_test_stream_on_the_main_road_keeps_its_counts():
    text = go_stream(packages=3, tests=40)
    assert len(text) >= SHORT_LIMIT
    restored = round_trip(text)
    assert "SUMMARY: 3 packages, 120 tests, 119 passed, 1 failed, 0 skipped" in restored
    assert len(restored) < len(text) // 10


TOML = """# Service configuration
title    = "demo service"   # shown in the banner
version  = 3

[server]
# where it listens
host     = "0.0.0.0"
port     = 8080
timeouts = [ 5, 10, 30 ]

[database]
url      = "postgres://db.internal:5432/app"
pool     = 16
enabled  = true
"""


def test_commented_toml_config_restores_to_an_equal_document():
    tomllib = pytest.importorskip("tomllib")
    doc = doc_of(TOML)
    assert text_of(doc).startswith("$TOML|\n")
    assert "#" not in text_of(doc)
    restored = quenchlet.decompress(json.dumps(doc))
    assert tomllib.loads(restored) == tomllib.loads(TOML)
    assert restored.endswith("\n")


def test_yaml_list_keeps_fifty_items_and_the_truncation_item():
    text = "items:\n" + "".join(f"  - item {i:03d} with a long enough description to count\n" for i in range(51))
    restored = round_trip(text)
    items = yaml.safe_load(restored)["items"]
    assert len(items) == 51
    assert items[:50] == [f"item {i:03d} with a long enough description to count" for i in range(50)]
    assert items[50] == "... 1 more elements truncated ..."


def test_yaml_long_values_and_keys_come_back_quoted():
    # no '/' or '\\': the path plugin outranks this one on such texts
    value = 'text with "quotes", it\'s got a colon: and # hash ' + "w" * 80
    text = "".join(f"setting_number_{i}: '{(value + str(i)).replace(chr(39), chr(39) * 2)}'\n" for i in range(6))
    text += "literal_block_value: |\n  first line\n  second: line\n"
    doc = doc_of(text)
    # Keys and values named once read more as keys: the document stays as written.
    assert text_of(doc) == text and not any(doc["dictionary"].values())
    assert yaml.safe_load(quenchlet.decompress(json.dumps(doc))) == yaml.safe_load(text)


YAML_WORDS = "alpha beta gamma delta api web worker cache db queue frontend backend auth billing search".split()


def config_map_list(seed, count, tail):
    """`kubectl get configmaps -o yaml` output: a List of `count` items, then the lines of `tail`."""
    rng = random.Random(seed)
    pick = lambda: rng.choice(YAML_WORDS) + "-" + rng.choice(YAML_WORDS)
    items = "".join(f"""- apiVersion: v1
  kind: ConfigMap
  metadata:
    annotations: {{}}
    labels:
      app.kubernetes.io/name: {pick()}-{i}
    name: {pick()}-{i}
    resourceVersion: "{rng.randint(1000, 99999)}"
    uid: {rng.getrandbits(128):032x}
  data:
    app.conf: |
      {pick()} = "{rng.randint(0, 9999)}"
      {pick()} = "{rng.randint(0, 9999)}"
    mode: '{pick()}'
""" for i in range(count))
    return "apiVersion: v1\nitems:\n" + items + "kind: List\n" + tail


YAML_TAILS = ["notes: plain words at the end\n", "notes: |\n  first line of the notes\n  last line\n",
              "notes: |+\n  kept line\n", "notes: >-\n  folded\n  words\n", "notes: |\n  only line\n\n"]


@pytest.mark.parametrize("line_end", ["\n", "\r\n"], ids=["LF", "CRLF"])
@pytest.mark.parametrize("tail", YAML_TAILS, ids=["plain", "literal", "kept", "folded stripped", "blank after"])
def test_yaml_shown_in_a_transcript_comes_back_as_the_same_document(tail, line_end):
    listing = config_map_list(7, 60, tail)
    text = "$ kubectl get configmaps -o yaml\n" + listing + "$ kubectl get pods\nNo resources found in default namespace.\n"
    doc = doc_of(text.replace("\n", line_end))
    assert "$YAML|" in text_of(doc)
    restored = quenchlet.decompress(json.dumps(doc))
    head, rest = restored.split("$ kubectl get configmaps -o yaml" + line_end)
    body, after = rest.split("$ kubectl get pods" + line_end)
    assert head == "" and after == "No resources found in default namespace." + line_end
    want, got = yaml.safe_load(listing), yaml.safe_load(body)
    # The record keeps the first fifty items and names how many more there were.
    assert got["items"] == want["items"][:50] + ["... 10 more elements truncated ..."]
    assert {k: v for k, v in got.items() if k != "items"} == {k: v for k, v in want.items() if k != "items"}


def test_yaml_documents_are_the_same_from_threads_at_once():
    # Each call keeps what it read of its own YAML for its own later readings only.
    texts = [f"$ kubectl get configmaps -o yaml\n{config_map_list(seed, 60, tail)}$ echo done\ndone\n"
             for seed, tail in enumerate(YAML_TAILS)]
    def compressed(text):
        doc = doc_of(text)
        doc["metadata"].pop("processing_time_ms")
        return doc

    alone = [compressed(t) for t in texts]
    assert all("$YAML|\n" in text_of(doc) for doc in alone)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for _ in range(3):
            assert list(pool.map(compressed, texts)) == alone


def test_markdown_loses_its_one_line_comment():
    assert round_trip("# T\n\nx <!-- c --> y\n- a\n") == "# T\n\nx  y\n- a\n"


BIG = {f"field_{i}": {"value": i, "label": f"label number {i}", "tags": ["a", "b", "c"]} for i in range(12)}


@pytest.mark.parametrize("ending", ["\n", ""], ids=["final line feed", "none"])
def test_two_documents_come_back_without_headers_or_blank_lines(ending):
    first = json.dumps(BIG, indent=4)
    second = json.dumps([BIG["field_1"], BIG["field_2"]] * 8, indent=4)
    text = first + "\n\n" + second + ending
    assert len(text) >= SHORT_LIMIT
    restored = round_trip(text)
    assert "$JSON|" not in restored
    parts = restored.split("\n\n")
    assert [json.loads(p) for p in parts] == [json.loads(first), json.loads(second)]
    assert restored.endswith("]" + ending)


HEADER_LINES = ("notes, written by hand\n"
                "$JSON|{\"a\":1}\n"
                "$YAML|\n"
                "$TOML|\n"
                "\\$JSON|[1]\n"
                "the end")


@pytest.mark.parametrize("text", [HEADER_LINES, "\n\n".join([HEADER_LINES] * 30)], ids=["short road", "main road"])
def test_user_lines_beginning_with_a_header_come_back(text):
    assert round_trip(text) == text


@pytest.mark.parametrize("text", [
    '{"a": 1, "a": 2, "padding": "' + "p" * 40 + '"}\n',
    "[" * 300 + "]" * 300 + "\n",
    "".join(f"INFO:app:request {i} served\n" for i in range(30)),
    "".join(f"INFO: request {i} served\n" for i in range(30)),
    "a: 1\nb: 2\n---\nc: 3\nd: 4\n",
], ids=["repeated json key", "deep json", "log lines", "repeated yaml key", "two yaml documents"])
def test_documents_that_cannot_be_rewritten_come_back_whole(text):
    assert round_trip(text) == text


@pytest.mark.parametrize("text", ["<root>\n  <a>1</a>\n  <b> 2 </b>\n</root>\n",
                                  "\n".join(["<root>"] + [f"  <a id=\"{i}\">x {i}</a>" for i in range(200)] + ["</root>"]) + "\n"],
                         ids=["short road", "main road"])
def test_markup_comes_back_without_the_blanks_between_tags(text):
    # The markup plugin, made for this document, outranks the path plugin: it takes the white space
    # between adjacent tags out, and only that; text inside elements stays.
    assert round_trip(text) == re.sub(r">\s+<", "><", text)


@pytest.mark.slow
def test_json_documents_on_the_parallel_road_restore_to_equal_documents():
    docs = [{"id": i, "payload_description": "x" * (i % 150), "nested": {"path": f"/srv/data/{i}/file.txt"}}
            for i in range(7000)]
    text = "\n\n".join(json.dumps(d, indent=2) for d in docs) + "\n"
    assert len(text) >= 1024 * 1024
    restored = round_trip(text)
    assert [json.loads(p) for p in restored.split("\n\n")] == docs
    assert restored.endswith("}\n")


# A command's help page that quotes JSON documents: its examples are prose, laid out by their author.
HELP_PAGE = '''Usage: deployctl apply [OPTIONS] FILE

  Apply a deployment description to the cluster.

  The FILE is a JSON document such as {"name": "web", "replicas": 3, "image": "nginx:1.25"}
  or a path to one. Labels may be given inline:

      deployctl apply --labels '{"team": "core", "tier": "frontend"}' web.json

  Example document:

    {
      "name": "web",
      "replicas": 3,
      "ports": [80, 443]
    }

  Filters read like jq's; with the input

\t{
\t\t"foo": 0
\t}

  the filter .foo gives 0.

Options:
  --dry-run            Print what would change, change nothing.
  --labels JSON        Labels to add, as a JSON object, e.g. {"a": 1}.
  --timeout SECONDS    How long to wait for the rollout (default: 300).
  -h, --help           Show this message and exit.
'''


@pytest.mark.parametrize("copies", [1, 8, 1700])
def test_json_examples_in_a_help_page_come_back_as_written(copies):
    text = HELP_PAGE * copies
    assert quenchlet.decompress(quenchlet.compress(text)) == text


def test_a_pretty_document_of_its_own_is_still_compacted():
    doc = json.dumps({"items": [{"name": f"web-{i}", "replicas": i % 4, "image": "nginx:1.25"} for i in range(60)]},
                     indent=2)
    assert json.loads(quenchlet.decompress(quenchlet.compress(doc))) == json.loads(doc)
    assert len(quenchlet.compress(doc)) < len(doc)
