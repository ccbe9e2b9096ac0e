import json

import pytest

import quenchlet


def test_module_exports_two_functions_and_panic_type():
    assert callable(quenchlet.compress)
    assert callable(quenchlet.decompress)
    assert issubclass(quenchlet.PanicException, BaseException)
    assert not issubclass(quenchlet.PanicException, Exception)


@pytest.mark.parametrize("call", [
    lambda: quenchlet.compress(b"bytes"),
    lambda: quenchlet.compress(),
    lambda: quenchlet.compress("a", "b"),
    lambda: quenchlet.compress(txt="a"),
])
def test_compress_argument_rules(call):
    with pytest.raises(TypeError):
        call()


def test_wrong_types_name_the_parameter():
    with pytest.raises(TypeError, match="text"):
        quenchlet.compress(b"x")
    with pytest.raises(TypeError, match="output_json"):
        quenchlet.decompress(42)


def test_keyword_form_matches_positional():
    a = json.loads(quenchlet.compress("hello\n"))
    b = json.loads(quenchlet.compress(text="hello\n"))
    a["metadata"].pop("processing_time_ms")
    b["metadata"].pop("processing_time_ms")
    assert a == b
    assert quenchlet.decompress(output_json=quenchlet.compress("x")) == quenchlet.decompress(quenchlet.compress("x"))


def test_not_json_is_a_deserialize_error():
    with pytest.raises(ValueError, match=r"^Deserialize error: "):
        quenchlet.decompress("not json")


def test_empty_text_document():
    doc = json.loads(quenchlet.compress(""))
    assert doc["tokens"] == []
    assert doc["dictionary"] == {k: {} for k in
                                 ["paths", "packages", "macros", "files", "directories", "flags", "custom", "aliases"]}
    m = doc["metadata"]
    assert m["original_size"] == m["compressed_size"] == m["slice_count"] == 0
    assert m["compression_ratio"] == 1.0 and m["token_ratio"] == 1.0
    assert "source_encoding" not in m


@pytest.mark.parametrize("text", ["", "a", "line\n", "no final lf", "\n\n\n", "x\n\n\ny\n",
                                  "ünï €uro 𝄞 clef\n", "quote\" back\\slash \x01\x7f\n", "$P1 $M2 $$ $\n"])
def test_round_trip(text):
    assert quenchlet.decompress(quenchlet.compress(text)) == text


def _doc(tokens, macros):
    return json.dumps({
        "tokens": tokens,
        "dictionary": {"paths": {}, "packages": {}, "macros": macros, "files": {}, "directories": {},
                       "flags": {}, "custom": {}, "aliases": {}},
        "metadata": {"original_size": 10, "compressed_size": 3, "original_tokens": 2, "compressed_tokens": 1,
                     "token_savings": 1, "compression_ratio": 0.3, "token_ratio": 0.5, "slice_count": 1,
                     "processing_time_ms": 0, "order_info": None, "base_timestamp": None},
    })


def test_self_multiplying_dictionary_is_refused_quickly():
    # Each value doubles the next one sixteen times over: resolution would need gigabytes.
    macros = {f"$M{i}": f"$M{i + 1}$M{i + 1}$M{i + 1}$M{i + 1}" for i in range(1, 16)}
    macros["$M16"] = "x" * 1000
    with pytest.raises(RuntimeError, match=r"^Decompression error: E_REHYDRATION_DICT_RESOLUTION_FAILED:"):
        quenchlet.decompress(_doc([{"Text": "$M1"}], macros))


def test_dictionary_tokens_resolve_on_decompress():
    assert quenchlet.decompress(_doc([{"Text": "a "}, {"DictRef": "$M1"}, {"Text": " $M9"}],
                                     {"$M1": "macro value"})) == "a macro value $M9"


@pytest.mark.parametrize("text", ["$PL x\n", "[T+5ms] $PL\n", "$PL\\ y", "a $PL b\n", "// [FUZZY_DUP] x\n"])
def test_literal_system_markers_survive(text):
    assert quenchlet.decompress(quenchlet.compress(text)) == text


def _checks(n):
    return "".join(f"2024-05-0{i % 9 + 1} Überprüfung fehlgeschlagen für Datei «daten_{i % 40}.csv» — "
                   f"Größe {i * 37 % 9000} Bytes ✓\n" for i in range(n))


# Long texts of every width of character a str stores: each is read as UTF-8 without the GIL, and a
# character of every UTF-8 length must come back as it was sent.
@pytest.mark.parametrize("text", [
    _checks(4000).replace("—", "-").replace("✓", "+"),  # all below 256
    _checks(4000),  # below 65536
    _checks(4000).replace("✓", "😀"),  # above
    "ñ" + "x" * (1 << 18),  # one character past ASCII in a long text
], ids=["latin1", "bmp", "astral", "one_wide"])
def test_long_text_of_any_width_round_trips(text):
    import sys
    assert len(text) >= 1 << 18
    size = sys.getsizeof(text)
    doc = quenchlet.compress(text)
    assert quenchlet.decompress(doc) == text
    assert sys.getsizeof(text) == size  # no UTF-8 copy left attached to the caller's str


# A long ASCII document is written straight into the str returned; one with a character past ASCII anywhere
# (first line, last line) is decoded from UTF-8. Either is its whole, well-formed document.
@pytest.mark.parametrize("wide_at", [None, 0, -1], ids=["ascii", "wide_first", "wide_last"])
def test_long_document_is_a_whole_str_and_round_trips(wide_at):
    lines = [f"{i:07d} worker-{i % 7} copied /srv/data/part-{i * 7919 % 100003}.bin \"ok\"\t{i * 31 % 977}\n"
             for i in range(20000)]
    if wide_at is not None:
        lines[wide_at] = lines[wide_at].replace("copied", "copié")
    text = "".join(lines)
    doc = quenchlet.compress(text)
    assert len(doc) >= 1 << 18
    assert doc.isascii() == (wide_at is None)
    assert doc.endswith("}") and _timed_doc_of(doc) == _timed_doc(text)
    assert quenchlet.decompress(doc) == text


# A long result past ASCII is read in ranges cut every 256 KiB of its UTF-8 and moved to a character's
# start: here a character of 2, 3 and 4 bytes straddles a cut of the restored text at each of its inner
# offsets, and the document (past ASCII too) is cut wherever its own size puts the cuts.
def test_long_text_with_wide_characters_across_range_cuts_round_trips():
    cut = 1 << 18
    pieces, size, i, cuts = [], 0, 0, 0
    for wide in ["é", "€", "😀"]:
        for inside in range(1, len(wide.encode())):
            cuts += 1
            while size < cuts * cut - inside:
                line = f"{i:07d} worker-{i % 7} copied /srv/data/part-{i * 7919 % 100003}.bin {i * 31 % 977}\n"
                line = line[:cuts * cut - inside - size]
                pieces.append(line)
                size += len(line)
                i += 1
            pieces.append(wide)
            size += len(wide.encode())
    text = "".join(pieces) + "done\n"
    utf8 = text.encode()
    assert utf8[cut - 1:cut + 1] == "é".encode() and utf8[6 * cut - 3:6 * cut + 1] == "😀".encode()
    doc = quenchlet.compress(text)
    assert not doc.isascii() and len(doc.encode()) >= cut
    assert _timed_doc_of(doc) == _timed_doc(text)
    assert quenchlet.decompress(doc) == text


@pytest.mark.parametrize("length", [10, 1 << 18])
def test_lone_surrogate_is_refused_as_python_refuses_it(length):
    text = "é" * length + "\ud800"
    with pytest.raises(UnicodeEncodeError):
        quenchlet.compress(text)
    with pytest.raises(UnicodeEncodeError):
        quenchlet.decompress(text)


def _timed_doc_of(doc):
    parsed = json.loads(doc)
    parsed["metadata"].pop("processing_time_ms")
    return parsed


def _timed_doc(text):
    return _timed_doc_of(quenchlet.compress(text))


def test_two_threads_compress_at_once_as_one_thread_does():
    # One text on the parallel road (1 MiB or more), one on the sequential road and one that is not ASCII
    # (its UTF-8 form is a second buffer the str holds, read in place): while one thread's call runs
    # without the GIL the others' do too, and each still gets the document a lone call gives.
    import threading
    build = "".join(f"/home/u/proj/src/mod{i % 17}.cpp:{i % 900 + 1}:5: warning: unused variable 'v{i % 50}' "
                    f"[-Wunused-variable]\n[ {i % 100}%] Building CXX object src/CMakeFiles/m.dir/mod{i % 17}.cpp.o\n"
                    for i in range(9000))
    syslog = "".join(f"Dec 14 10:{i % 60:02d}:{i * 7 % 60:02d} web-{i % 8} sshd[{1000 + i}]: Accepted publickey "
                     f"for deploy from 10.0.{i % 250}.{i * 3 % 250} port 22 ssh2\n" for i in range(3000))
    assert len(build) >= 1 << 20
    accented = "".join(f"2024-05-0{i % 9 + 1} Überprüfung fehlgeschlagen für Datei «daten_{i % 40}.csv» — "
                       f"Größe {i * 37 % 9000} Bytes ✓\n" for i in range(4000))
    texts = [build, syslog, accented]
    alone = [_timed_doc(t) for t in texts]
    restored = [quenchlet.decompress(quenchlet.compress(t)) for t in texts]
    results = [[], [], []]

    def work(k):
        for _ in range(2):
            results[k].append(_timed_doc(texts[k]))
            results[k].append(quenchlet.decompress(quenchlet.compress(texts[k])))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(texts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(len(texts)):
        assert results[k] == [alone[k], restored[k], alone[k], restored[k]]


def test_two_threads_on_the_parallel_road_at_once_get_lone_documents_and_round_trips():
    # Both texts are large enough for the parallel road, so both calls hand chunks to the one pool at the
    # same time and wait on it together. Each call must still give the document it gives alone, and each
    # document must restore its own text.
    import threading
    app = "".join(f"2024-05-01 10:{i % 60:02d}:{i * 13 % 60:02d} INFO  [worker-{i % 6}] c.e.jobs.Sync - copied "
                  f"/srv/data/volumes/vol_{i % 23}/segments/part-{i % 301:05d}.bin to /mnt/backup/vol_{i % 23}\n"
                  f"WARN [monitor] c.e.health.Probe - disk /srv/data/volumes/vol_{i % 23} is above {80 + i % 7}% full\n"
                  for i in range(6000))
    syslog = "".join(f"Dec 14 10:{i % 60:02d}:{i * 7 % 60:02d} web-{i % 8} sshd[{1000 + i}]: Accepted publickey "
                     f"for deploy from 10.0.{i % 250}.{i * 3 % 250} port 22 ssh2\n" for i in range(12000))
    texts = [app, syslog]
    assert all(len(t) >= 1 << 20 for t in texts)
    alone = [_timed_doc(t) for t in texts]
    assert json.loads(quenchlet.compress(app))["dictionary"]["macros"], "the text should repeat lines"
    results = [[], []]
    failures = []

    def work(k):
        try:
            for _ in range(3):
                doc = quenchlet.compress(texts[k])
                results[k].append((_timed_doc_of(doc), quenchlet.decompress(doc) == texts[k]))
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(texts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    for k in range(len(texts)):
        assert results[k] == [(alone[k], True)] * 3

