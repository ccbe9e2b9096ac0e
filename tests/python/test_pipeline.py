"""compress/decompress end to end: roads by size, the documents they give, and round trips."""
import json
import re

import pytest

import quenchlet
from build_paths import with_paths_written_out

SHORT_LIMIT = 2048
PARALLEL_THRESHOLD = 1024 * 1024


def doc_of(text):
    return json.loads(quenchlet.compress(text))


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def prose(size, tag="prose"):
    """Distinct lines of prose that the clean-up leaves alone, cut to exactly `size` bytes."""
    out, i = [], 0
    total = 0
    while total < size:
        line = f"The {tag} sentence number {i} tells of a fox, a dog and a river.\n"
        out.append(line)
        total += len(line)
        i += 1
    return "".join(out).encode()[:size].decode()


def test_empty_text_document():
    doc = doc_of("")
    assert doc["tokens"] == []
    assert all(v == {} for v in doc["dictionary"].values())
    assert len(doc["dictionary"]) == 8
    meta = doc["metadata"]
    for key in ("original_size", "compressed_size", "original_tokens", "compressed_tokens", "token_savings",
                "slice_count"):
        assert meta[key] == 0, key
    assert meta["compression_ratio"] == 1.0 and meta["token_ratio"] == 1.0
    assert meta["base_timestamp"] is None
    assert round_trip("") == ""


@pytest.mark.parametrize("size,slices", [(SHORT_LIMIT - 1, 1), (SHORT_LIMIT, None)])
def test_short_road_ends_at_2048_bytes(size, slices):
    text = prose(size)
    doc = doc_of(text)
    assert doc["metadata"]["original_size"] == size
    expected = slices if slices is not None else text.count("\n") + (not text.endswith("\n"))
    assert doc["metadata"]["slice_count"] == expected


def test_one_mebibyte_takes_the_parallel_road():
    text = prose(PARALLEL_THRESHOLD)
    doc = doc_of(text)
    assert doc["metadata"]["slice_count"] == 0
    assert quenchlet.decompress(json.dumps(doc)) == text
    assert doc_of(text[:-1])["metadata"]["slice_count"] > 0


def test_keyword_call_and_argument_errors():
    assert quenchlet.decompress(quenchlet.compress(text="keyword\n")) == "keyword\n"
    with pytest.raises(TypeError, match="text"):
        quenchlet.compress(b"bytes are refused\n")
    with pytest.raises(ValueError, match="^Deserialize error: "):
        quenchlet.decompress("this is not JSON")


BODIES = {
    "prose": "A plain line of prose.\nAnother one, with a comma.\nThe last line.\n",
    "no_final_lf": "A plain line of prose.\nThe last line has no line feed.",
    "utf8_widths": "ascii, é and ß, 日本語 and 中文, 😀 and 🚀 and 𝄞.\nMixed: aé日😀 zß中🚀.\n",
    "lone_lf": "\n",
}
BLANK_RUNS = "\n\nText after two empty lines.\nFirst paragraph.\n\n\n\nSecond paragraph after three blank lines.\n\n\n\n\nThird.\n\n"

ROADS = {
    "short": lambda body: body,
    "sequential": lambda body: prose(4000) + "\n" + body,
    "parallel": lambda body: prose(PARALLEL_THRESHOLD) + "\n" + body,
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("body", BODIES)
def test_lossless_texts_round_trip_on_every_road(road, body):
    text = ROADS[road](BODIES[body])
    assert round_trip(text) == text


@pytest.mark.parametrize("road", ["sequential", "parallel"])
def test_runs_of_blank_lines_survive_the_line_roads(road):
    text = ROADS[road](BLANK_RUNS)
    assert round_trip(text) == text


def test_line_ends_come_back_as_written_on_the_line_roads():
    # Repeated lines go by reference: each reference gives back its line's own line end.
    body = "".join(f"windows line {i % 5} that the reader has seen before.\r\n" for i in range(50))
    body += "".join(f"unix line {i % 5} that the reader has seen before.\n" for i in range(20))
    for road in ("sequential", "parallel"):
        text = ROADS[road](body)
        assert round_trip(text) == text


@pytest.mark.parametrize("text", [
    # One paragraph of both line ends, its lines repeated near and far: a rewrite's lines end as theirs.
    "".join(f"step {i % 3} done\r\n" if i % 4 else f"step {i % 3} done\n" for i in range(60)),
    "alpha\r\nalpha\r\nbeta\nalpha\nbeta\r\n" * 30,
    "a\r\n\tb  \nb\r\nsame\nsame\r\nsame\n",
    "".join(f"2025-06-24 14:36:{i % 60:02d} status installed libfoo{i % 4}:amd64 1.{i % 4}-1\r\n" for i in range(80))
    + "Log ended\n",
])
def test_mixed_line_ends_with_repeated_lines_round_trip(text):
    assert round_trip(text) == text


def test_lone_carriage_return_lines_keep_every_line():
    # A build log whose lines end in a lone carriage return, after lines that end in a line feed: no two
    # lines are glued together, none is lost, and every line end comes back as written.
    lines = [f"[{i}/400] Building CXX object src/mod_{i % 7}/CMakeFiles/m.dir/file_{i}.cpp.o" for i in range(1, 401)]
    for road in ("sequential", "parallel"):
        text = ROADS[road]("\r".join(lines) + "\r")
        # The plugin's object directories read as the keys its "paths: " line defines.
        back = with_paths_written_out(quenchlet.decompress(quenchlet.compress(text)).replace("\r", "\n"))
        assert back.splitlines() == text.replace("\r", "\n").splitlines()


def cr_build(size):
    lines, i = [], 0
    while sum(map(len, lines)) < size:
        i += 1
        lines.append(f"[{i}/9000] Building CXX object src/mod_{i % 7}/CMakeFiles/m.dir/file_{i % 300}.cpp.o\r")
    return "".join(lines)[:size]


def cr_syslog(size):
    lines, i = [], 0
    while sum(map(len, lines)) < size:
        i += 1
        lines.append(f"Dec 14 00:{i // 60 % 60:02d}:{i % 60:02d} web0{i % 3} nginx[{1200 + i % 9}]: upstream timed out"
                     f" while reading /var/lib/app/shard_{i % 40}/index.db\r")
    return "".join(lines)[:size]


@pytest.mark.parametrize("make", [cr_build, cr_syslog])
@pytest.mark.parametrize("size", [1500, 200_000, PARALLEL_THRESHOLD + 4096])
def test_texts_whose_lines_end_in_a_lone_carriage_return_keep_them(make, size):
    text = make(size)
    assert "\n" not in text
    back = round_trip(text)
    if make is cr_syslog:
        assert back == text
    else:
        # The build-log plugin keys its object directories; every line still ends as written.
        assert "\n" not in back
        assert with_paths_written_out(back.replace("\r", "\n")).splitlines() == text.split("\r")[:-1] + (
            [text.rsplit("\r", 1)[1]] if not text.endswith("\r") else [])


def test_short_road_keeps_crlf():
    text = "windows line one.\r\nwindows line two.\r\n"
    assert round_trip(text) == text


def test_literal_markers_and_token_look_alikes_round_trip():
    head = "use $P1 and $M1 here, $PK1 $C1 $D1.\n$PL at a line start\n$PL\\ escaped\n"
    repeated = "".join("a line that comes back again and again\nsomething different %d.\n" % i for i in range(80))
    for text in (head, head + repeated, prose(PARALLEL_THRESHOLD) + "\n" + head + repeated):
        assert round_trip(text) == text


# A user's "$PL" that a clean-up (escape stripping, tabs, carriage-return redraws) brings to a line start
# stays the user's text: the clean-up's own change is all that differs.
CLEANED_MARKERS = {
    "\x1b[0m$PL x\n": "$PL x\n",
    "\x1b[31m$PL\x1b[0m y\n": "$PL y\n",
    "$PL\tx\n": ("$PL x\n", "$PL\tx\n"),  # whether the tab is expanded depends on the plugin taking it
    "junk\r$PL x\n": "$PL x\n",
    "[0m$PL x\n": "$PL x\n",
    "$\x1b[0mPL x\n": "$PL x\n",
    "$P\x1b[1mL\x1b[0m\\ y\n": "$PL\\ y\n",
}


@pytest.mark.parametrize("road", ["short", "sequential", "parallel"])
def test_literal_marker_exposed_by_a_clean_up_stays_literal(road):
    for body, expected in CLEANED_MARKERS.items():
        text = ROADS[road](body)
        restored = round_trip(text)
        assert "[Pipeline]" not in restored, body
        assert restored.endswith(expected if isinstance(expected, tuple) else (expected,)), body


@pytest.mark.parametrize("road", ["short", "sequential", "parallel"])
def test_token_look_alike_made_by_escape_stripping_is_not_resolved(road):
    # "$\x1b[0mM1" reads "$M1" once the escape goes; no key of this call may be that number.
    repeated = "".join(f"a long line that the engine will surely store once, number {i % 3}.\n" for i in range(60))
    text = ROADS[road]("cost: $\x1b[0mM1 and $P\x1b[1m1 here\n" + repeated)
    restored = round_trip(text)
    assert "cost: $M1 and $P1 here\n" in restored
    assert restored.endswith(repeated)


def test_error_message_keeps_text_after_a_nul():
    doc = doc_of("hello")
    doc["tokens"][0] = {"A\x00tail": "x"}
    with pytest.raises(ValueError, match="tail") as info:
        quenchlet.decompress(json.dumps(doc))
    assert "\x00" in str(info.value)


def test_runs_of_blank_lines_without_a_plugin_hint_survive_the_short_road():
    text = "\n\n\nfirst\n\n\n\nsecond\n\n"
    assert round_trip(text) == text


def test_generic_clean_up_changes_what_it_documents():
    # The fallback plugin's tidy-up changes only these; clock times and tabs stay as written.
    cases = {
        "tab\there.\n": "tab\there.\n",
        "ok\nok\nok\nend.\n": "ok ×3\nend.\n",
        "12:34:56 started.\nnext.\n": "12:34:56 started.\nnext.\n",
        "2024-05-01 08:30:00,123 ok\n": "2024-05-01 08:30:00,123 ok\n",
        "a.\n\n\n\nb.\n": "a.\n\n\n\nb.\n",  # a run of line ends is one token: left as written
    }
    for text, expected in cases.items():
        assert round_trip(text) == expected
    # A backslash is a path separator: the smart-path plugin outranks the fallback and keeps the text whole.
    assert round_trip("tab\tquote\" back\\slash\n") == "tab\tquote\" back\\slash\n"
    pad = prose(4000) + "\n"
    assert round_trip(pad + "trailing blanks.   \nnext.\n")[len(pad):] == "trailing blanks.\nnext.\n"


def test_same_input_same_document():
    text = prose(6000) + "\n" + "".join(f"/usr/lib/x86_64/lib{i % 5}.so loaded again\n" for i in range(100))
    first, second = doc_of(text), doc_of(text)
    first["metadata"].pop("processing_time_ms")
    second["metadata"].pop("processing_time_ms")
    assert first == second


@pytest.mark.slow
def test_large_parallel_round_trip():
    text = "".join(prose(PARALLEL_THRESHOLD, tag=f"part{i}") + "\n\n" for i in range(8))
    assert round_trip(text) == text


def test_repeated_lines_spread_over_every_chunk_come_back_in_place():
    # Thousands of lines, each repeated in chunks far from its first copy, become references whose keys
    # have different lengths: every reference must land on its own line, in every chunk.
    lines = []
    for i in range(60000):
        lines.append(f"worker {i % 3000} finished step {i % 3000 * 7} of the nightly rebuild\n")
        if i % 5 == 0:
            lines.append(f"unique line {i} with nothing repeated in it at all\n")
    text = "".join(lines)
    assert len(text) > 2 * PARALLEL_THRESHOLD
    doc = quenchlet.compress(text)
    # Every copy after the first of each of the 3000 repeated lines is a reference.
    assert doc.count('"DictRef":"$M') == 60000 - 3000
    assert quenchlet.decompress(doc) == text


# Documents held whole among repeated log lines: their own lines repeat too, which a text without regions
# would key. Each maker gives one document, numbered by `k`.
REGION_DOCUMENTS = {
    "json": lambda k: ("{\n  \"services\": [\n"
                       + '    {"name": "service-alpha-unit", "state": "running", "port": 8080},\n' * 40
                       + f'    {{"name": "last", "state": "stopped", "port": {k}}}\n  ]\n}}\n'),
    "diff": lambda k: (f"diff --git a/src/app{k}.c b/src/app{k}.c\nindex 1234567..89abcde 100644\n"
                       f"--- a/src/app{k}.c\n+++ b/src/app{k}.c\n@@ -1,32 +1,32 @@\n"
                       + " context line that the hunk repeats over and over again\n" * 30
                       + f"-old value {k}\n+new value {k}\n"),
}


@pytest.mark.parametrize("kind", sorted(REGION_DOCUMENTS))
def test_parallel_road_with_document_regions_keys_only_what_its_tokens_name(kind):
    # The chunks are made and their lines decided as for a text without regions while the regions are
    # looked for; once some are found that work is dropped, and the keys it drew must not reach the
    # document: every macro is named by a token, and they are numbered from 1 without a gap.
    parts, size, i = [], 0, 0
    while size < 2 * PARALLEL_THRESHOLD:
        part = f"worker {i % 40} finished step {i % 40 * 7} of the nightly rebuild\n"
        if i % 400 == 0:
            part += "\n" + REGION_DOCUMENTS[kind](i) + "\n"
        parts.append(part)
        size += len(part)
        i += 1
    doc = doc_of("".join(parts))
    macros = doc["dictionary"]["macros"]
    named = set(re.findall(r"\$M\d+", json.dumps(doc["tokens"])))
    assert named == set(macros)
    assert sorted(int(key[2:]) for key in macros) == list(range(1, len(macros) + 1))
    # The lines inside the documents are read by their plugins, never keyed by the reference pass.
    assert not [v for v in macros.values() if "service-alpha-unit" in v or "hunk repeats" in v]


def test_parallel_road_gives_the_same_document_on_every_call():
    parts = []
    for i in range(36000):
        parts.append(f"[{i % 100}%] Building CXX object src/module{i % 13}/file{i % 29}.cpp.o\n")
        if i % 7 == 0:
            parts.append("\tindented\tline with trailing blanks   \nok\nok\nok\n")
        if i % 11 == 0:
            parts.append("\nwarning: block that repeats\n  at frame one\n  at frame two\n\n")
    text = "".join(parts)
    assert len(text) > 2 * PARALLEL_THRESHOLD
    docs = set()
    for _ in range(6):
        doc = doc_of(text)
        doc["metadata"].pop("processing_time_ms")
        docs.add(json.dumps(doc, sort_keys=True))
    assert len(docs) == 1


# Output of several tools whose plugins write records, with user lines that read like records (at a line
# start, indented, mid-line, after a carriage return, escaped): every record comes back through its own
# decoder, every look-alike as written.
SEVERAL_TOOLS = (
    "Traceback (most recent call last):\n"
    '  File "/srv/app/run.py", line 12, in main\n'
    "    start()\n"
    '  File "/srv/app/boot.py", line 40, in start\n'
    '    raise ValueError("bad port")\n'
    "ValueError: bad port\n"
    'Exception in thread "main" java.lang.IllegalStateException: boom\n'
    "\tat org.shop.service.UserService.getUser(UserService.java:42)\n"
    "\tat org.shop.web.Controller.handle(Controller.java:17)\n"
    "Caused by: java.io.IOException: disk full\n"
    "\tat org.shop.io.Store.write(Store.java:9)\n"
    + "".join(f"Jan 15 10:30:{i:02d} web1 sshd[{1200 + i}]: Accepted publickey for deploy from 10.0.0.{i} port 22 ssh2\n"
              for i in range(12))
)
RECORD_LOOK_ALIKES = (
    "$PY|TB\n$SYS|Jan 15|h|p|1|x\n  $JST|a|b|c\nmid $W|A|x line\njunk\r$JEX|a|b|c\n\\$YAML|\nPG|LOG|1|ready\n$JSON|{}\n"
)


@pytest.mark.parametrize("road", ["short", "sequential"])
def test_records_of_several_decoders_and_their_look_alikes_round_trip(road):
    for body in (SEVERAL_TOOLS, RECORD_LOOK_ALIKES + SEVERAL_TOOLS, SEVERAL_TOOLS + RECORD_LOOK_ALIKES):
        text = ROADS[road](body)
        assert round_trip(text) == text


ESC = "\x1b"


def hyperlinked_listing(count):
    """`ls --hyperlink=always --color=always -1`: each name a link to its file, coloured; a title set first."""
    names = [f"module_{i}.{'h' if i % 3 else 'c'}" for i in range(count)]
    rows = [f"{ESC}]8;;file://box/usr/include/{n}{ESC}\\{ESC}[01;34m{n}{ESC}[0m{ESC}]8;;{ESC}\\\n" for n in names]
    return f"{ESC}]0;dev@box: /usr/include\a" + "".join(rows), "".join(n + "\n" for n in names)


@pytest.mark.parametrize("count", [20, 400, 30000])
def test_terminal_titles_and_hyperlinks_go_and_the_text_shown_stays(count):
    text, shown = hyperlinked_listing(count)
    assert round_trip(text) == shown


def test_an_array_of_tables_left_open_is_text():
    """A "[[name]" line (the array of tables never closed) inside a long log is no TOML table: no error."""
    text = "".join(f"step {i} of the setup done\n" for i in range(100)) + '[[package]\nname = "a"\nversion = "1"\n'
    assert quenchlet.decompress(quenchlet.compress(text)) == text
