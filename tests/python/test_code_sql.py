"""Source code (smart_code), SQL, dated listings (ls_listing) and shell transcripts (shell_session)."""
import json

import pytest

import quenchlet

PARALLEL_THRESHOLD = 1024 * 1024


def doc_of(text):
    return json.loads(quenchlet.compress(text))


def text_of(doc):
    return "".join(t["Text"] if "Text" in t else t.get("DictRef", "") for t in doc["tokens"])


def restore(doc):
    return quenchlet.decompress(json.dumps(doc))


# Code without "/", "\" or braces, so that no path or JSON plugin outranks the code plugin.
CODE = (
    "import collections\n"
    "class RequestHandler:\n"
    "    def handle(self, incoming_request):\n"
    "        return value;\n"
    "        cost = $5 + $$ + $PK1 + $S|4\n"
    "\t\tx =  10\n"
    "        return self.response_builder.build(incoming_request)"
)

# Plain prose holding what the code decoder reads inside its records (no tabs: the fallback plugin that
# takes prose turns them into blanks by design).
OTHER = "echo $$ and $S|4 and $PK1 and $S|12x\n$$ at a line start, x =  10 and tabs here"


def test_code_is_encoded_and_restored():
    # Space markers, package keys and the header read more tokens than this code: it stays as written.
    doc = doc_of(CODE)
    assert doc["tokens"] == [{"Text": CODE}] and doc["metadata"]["token_savings"] == 0
    assert restore(doc) == CODE


def numbered(text, i):
    """`text` with every line made unique for copy `i`, so that deduplication of repeated lines leaves it."""
    return "\n".join(f"{line} # {i}" if len(line) >= 8 else line for line in text.split("\n"))


def first_difference(a, b):
    i = next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return i, a[max(0, i - 60):i + 60], b[max(0, i - 60):i + 60]


@pytest.mark.parametrize("final_lf", ["", "\n"])
@pytest.mark.parametrize("copies", [1, 40, 12000])
def test_code_and_other_text_round_trip_on_every_road(copies, final_lf):
    blocks = []
    for i in range(copies):
        blocks.append(numbered(CODE, i))
        blocks.append(numbered(OTHER, i))
    text = "\n\n".join(blocks) + final_lf
    if copies == 12000:
        assert len(text) > PARALLEL_THRESHOLD
    doc = doc_of(text)
    assert "$CODE|" not in text_of(doc)  # the encoding never reads shorter here
    restored = restore(doc)
    assert restored == text, first_difference(restored, text)


@pytest.mark.parametrize("text", [
    "echo $$\n",
    "x =  10 and $S|4 and $PK1",
    "$CODE|2\n$S|4x\n$$y\n",
    "\\$CODE|1\n$S|4x\n",
    "import os\n$CODE|1\n        return value;\n        return value;\n",
])
def test_user_text_that_looks_like_code_records_comes_back(text):
    assert restore(doc_of(text)) == text


# Code around which the encoder reads each kind of byte: "$", long names next to non-ASCII letters, dashes
# and invalid text's replacement, digits glued to names, blank runs, tabs and CRLF ends.
CODE_SHAPES = [
    "import os\nconst total$ = notificationPublisherRegistryImpl$ + $notificationPublisherRegistryImpl;\n",
    "function f() {\n  return \u00e9notificationPublisherRegistryImpl + 9userAccountServiceFactory;\n}\n",
    "const x = \u2014notificationPublisherRegistryImpl(\u00a0userAccountServiceFactory\u00e9, 7);\r\n"
    "const y =\tuserAccountServiceFactory" + " " * 300 + "notificationPublisherRegistryImpl;\r\n",
    "import caf\u00e9\nconst na\u00efveVariableNameThatIsLong = \u53d8\u91cf\u540d\u79f0 + $$ + $PK1 + $S|4;\n",
]


@pytest.mark.parametrize("copies", [1, 50])
@pytest.mark.parametrize("shape", range(len(CODE_SHAPES)))
def test_code_of_every_byte_kind_round_trips(shape, copies):
    text = "\n".join(numbered(CODE_SHAPES[shape], i) for i in range(copies))
    restored = restore(doc_of(text))
    assert restored == text, first_difference(restored, text)


def test_sql_insert_cut_and_select_masked():
    values = "(" + ", ".join(f"{i}" for i in range(100))
    values = values[:251] + ")"
    assert len(values) == 252
    text = ("INSERT INTO t (a) VALUES " + values + ";\n"
            "SELECT name FROM users WHERE id = 42 AND team = 'core';\n"
            "Checked 17 rows before the run.\n")
    out = text_of(doc_of(text))
    assert "VALUES (... 250 bytes truncated ...);" in out
    assert "WHERE id = ? AND team = '?';" in out
    assert "Checked 17 rows before the run." in out


# A schema as pg_dump writes it: the sizes of its column types are the schema, its defaults and checks values.
PG_DUMP_TABLE = """CREATE TABLE public.payments (
    id bigint NOT NULL,
    amount numeric(12,2) DEFAULT 0 NOT NULL,
    fee numeric(8,4),
    currency character varying(3) NOT NULL,
    note character varying(255),
    created_at timestamp(6) with time zone DEFAULT now() NOT NULL,
    CONSTRAINT payments_amount_check CHECK ((amount >= (0)::numeric))
);
ALTER TABLE public.payments ADD COLUMN reference char(12);
"""


@pytest.mark.parametrize("statement,kept,masked", [
    (PG_DUMP_TABLE, ["numeric(12,2)", "numeric(8,4)", "character varying(3)", "character varying(255)",
                     "timestamp(6)", "char(12)"], ["DEFAULT ? NOT NULL", "CHECK ((amount >= (?)::numeric))"]),
    ("SELECT CAST(amount AS numeric(8,2)), fee::decimal(6,1) FROM payments WHERE id = 42 AND note = 'x';\n",
     ["AS numeric(8,2)", "::decimal(6,1)"], ["WHERE id = ? AND note = '?'"]),
    ("SELECT CHAR(65), substr(note, 1, 20) FROM payments WHERE amount > 100.50;\n", [],
     ["CHAR(?), substr(note, ?, ?)", "amount > ?"]),
])
def test_a_column_types_sizes_stay_and_values_are_masked(statement, kept, masked):
    out = text_of(doc_of(statement))
    for text in kept + masked:
        assert text in out


def test_only_insert_statements_lose_their_value_lists():
    # A log line's list and a statement after an INSERT on its line keep every value, in a text sql rewrites.
    rows = ", ".join(f"({i}, 'user{i}@example.com')" for i in range(20))
    text = ("SELECT id, email FROM users WHERE active = 1;\n"
            f"2024-05-01 10:00:01 INFO importer: inserted 20 rows, values ({rows})\n"
            f"INSERT INTO users (id, email) VALUES {rows}; SELECT count(*) FROM users WHERE id > 0;\n")
    out = text_of(doc_of(text))
    assert f"inserted 20 rows, values ({rows})\n" in out
    assert f"VALUES (... {len(rows) - 2} bytes truncated ...); SELECT count(*) FROM users WHERE id > ?;" in out


def test_listing_becomes_counted_rows():
    rows = [f"2024-03-01 10:00:0{i}        {100 * i + 5}   file_{i}.txt" for i in range(7)]
    text = "Listing of srv\n" + "\n".join(rows[:3]) + "\ntotal so far\n" + "\n".join(rows[3:]) + "\n"
    out = text_of(doc_of(text))
    squeezed = [f"2024-03-01 10:00:0{i} {100 * i + 5} file_{i}.txt" for i in range(7)]
    assert out == "\n".join(["Listing of srv", "[LS] 7 entries", *squeezed, "total so far"]) + "\n"


def test_shell_transcript_counts_and_masks():
    text = (
        "dev@host:~$ env\nSSH_PASS=hunter2\nHOME=~\n"
        "dev@host:~$ \ndev@host:~$ \ndev@host:~$ \nout line\n"
        "dev@host:~$ curl -O http:x\n"
        "100  1024  100  1024    0     0   10k      0 --:--\n"
        " 50  512M   50  256M    0     0   10M      0 --:--\n"
        "dev@host:~$ tar xvf a.tar\nx a.c\nx b.c\nx c.c\n"
        "dev@host:~$ make\n  Total copied\n"
    )
    out = text_of(doc_of(text))
    lines = out.split("\n")
    assert "SSH_PASS=[REDACTED]" in lines
    assert "hunter2" not in out
    assert "dev@host:~$  [3 empty prompts skipped]" in lines
    assert "  [... compressed 2 progress bar updates ...]" in lines
    assert "  [... extracted 3 files ...]" in lines
    # robocopy's per-file lines ("100%") take the noise filter's higher confidence here; their count line
    # is tested on the plugin itself.
    assert out.endswith("  Total copied\n")


@pytest.mark.parametrize("text", [
    "dev@host:~$ ls\ndev@host:~$ ",
    "dev@host:~$ ls\ndev@host:~$ \ndev@host:~$ ",
    "dev@host:~$ git diff\n+\n+\nok",
])
def test_transcript_keeps_its_line_ends(text):
    out = text_of(doc_of(text))
    assert out.endswith("$ ") or out.endswith("skipped]") or out.endswith("ok")
    assert not out.endswith("\n")
