"""What a model reads never grows: single-use keys go back in place, a document that would read as much as
its input is the input, and the metadata counts the dictionary."""
import json

import pytest

import quenchlet

FILEBEAT = """filebeat.inputs:
  - type: filestream
    id: app-logs
    paths:
      - /var/log/app/*.log
output.elasticsearch:
  hosts: ["http://localhost:9200"]
setup.kibana:
  host: "localhost:5601"
logging.level: info
"""

COMPOSE = """services:
  postgres:
    image: postgres:16-alpine
    container_name: app-postgres
    environment:
      POSTGRES_PASSWORD_FILE: /run/secrets/db_password
    volumes:
      - postgres-data:/var/lib/postgresql/data
    restart: unless-stopped
volumes:
  postgres-data:
"""

IMPORT_LOG = "".join(
    f"2026-12-14 18:01:0{i},113 INFO  loader: import of table_{i}.csv: {100 * i} rows read, {100 * i} accepted\n"
    for i in range(5))


def sizes(doc):
    """The metadata's figures recomputed from the document: tokens, then one key=value entry each."""
    size = tokens = 0
    for t in doc["tokens"]:
        if "Marker" in t:
            size += len(t["Marker"]["value"].encode()) + 4
            tokens += 2
        elif "DictRef" in t:
            size += len(t["DictRef"].encode())
            tokens += 1
        else:
            size += len(t["Text"].encode())
            tokens += len(t["Text"].encode()) // 4
    for name, entries in doc["dictionary"].items():
        flat = [(k2, v2) for k, v in entries.items() for k2, v2 in v.items()] if name == "custom" else entries.items()
        for k, v in flat:
            entry = len(k.encode()) + 1 + len(v.encode())
            size += entry
            tokens += entry // 4
    return size, tokens


@pytest.mark.parametrize("text", [FILEBEAT, COMPOSE, IMPORT_LOG], ids=["filebeat", "compose", "import log"])
def test_a_rewrite_that_only_adds_keys_leaves_the_input(text):
    doc = json.loads(quenchlet.compress(text))
    assert doc["tokens"] == [{"Text": text}]
    assert not any(doc["dictionary"].values())
    assert doc["metadata"]["token_savings"] == 0
    assert quenchlet.decompress(json.dumps(doc)) == text


def test_keys_named_once_are_written_back_in_place():
    # Every path here is named once: no key is worth its dictionary line.
    text = "".join(f"compiling /home/dev/projects/shop/module_{i}/src/file_{i}.c\n" for i in range(6))
    doc = json.loads(quenchlet.compress(text))
    body = "".join(t.get("Text", "") for t in doc["tokens"])
    assert "$P" not in body and not doc["dictionary"]["paths"]
    assert quenchlet.decompress(json.dumps(doc)) == text


def test_the_dictionary_is_counted_in_the_metadata():
    # A long path named many times keeps its key; the entry is part of what the metadata counts.
    base = "/home/dev/projects/shop/backend/services/payments/internal/handlers"
    text = "".join(f"see {base}/handler_{i}.c for details\n" for i in range(40))
    doc = json.loads(quenchlet.compress(text))
    assert doc["dictionary"]["paths"], doc["tokens"]
    size, tokens = sizes(doc)
    m = doc["metadata"]
    assert (m["compressed_size"], m["compressed_tokens"]) == (size, tokens)
    assert m["token_savings"] == max(0, m["original_tokens"] - tokens)
    assert quenchlet.decompress(json.dumps(doc)) == text


def test_a_value_written_back_keeps_literal_dollars():
    text = "".join(f"echo $HOME $P1 $$ cost $5 at /srv/app/releases/r{i}/bin/run.sh\n" for i in range(8))
    assert quenchlet.decompress(quenchlet.compress(text)) == text
