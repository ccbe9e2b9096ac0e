"""Hostile documents: decompress bounds its work by the bytes a document holds, never by what it claims."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quenchlet
import limits

FAILED = "E_REHYDRATION_DICT_RESOLUTION_FAILED"


def document(tokens, claim, **maps):
    doc = json.loads(quenchlet.compress("x"))
    doc["tokens"] = tokens
    for name, entries in maps.items():
        doc["dictionary"][name] = entries
    doc["metadata"]["original_size"] = claim
    return json.dumps(doc)


def nested(prefix, depth, fan_out, leaf):
    entries = {f"{prefix}{i}": f"{prefix}{i + 1}" * fan_out for i in range(1, depth)}
    entries[f"{prefix}{depth}"] = leaf
    return entries


NESTED = nested("$M", 10, 8, "y" * 64)
BOMBS = {
    "nested_macros": ([{"Text": "a"}, {"DictRef": "$M1"}], {"macros": NESTED}),
    "tokens_in_text": ([{"Text": "$M1 " * 20}], {"macros": NESTED}),
    "self_reference": ([{"DictRef": "$M1"}] * 10, {"macros": {"$M1": "$M1$M1$M1$M1" + "z" * 30}}),
    "nested_paths": ([{"DictRef": "$P1"}], {"paths": nested("$P", 12, 6, "/p" * 40)}),
    "nested_flags": ([{"Text": "cc $C1\n"}], {"flags": nested("$C", 10, 9, "-DX")}),
}
# Bombs whose expansion happens in a decoder or in the work of resolution rather than in nesting alone; their
# documents are larger, the text or the work they stand for larger still.
HEAVY_BOMBS = {
    # Every Xcode record restores 4096 columns of indentation.
    "xcode_widths": ([{"DictRef": "$M1"}], {"macros": nested("$M", 5, 16, "$XC|CD|4096|x\n")}),
    "xcode_widths_in_text": ([{"Text": "$XC|CD|4096|x\n" * 2000}], {}),
    # A code block naming one long package ten thousand times.
    "code_block_packages": ([{"Text": "$CODE|1\n" + "$PK1 " * 10000 + "\n"}], {"packages": {"$PK1": "v" * 100000}}),
    # Few bytes out, much work: each reference to $M1 visits 21 million others.
    "wide_references": ([{"DictRef": "$M1"}] * 40, {"macros": {"$M1": "$M2" * 4600, "$M2": "$M3" * 4600, "$M3": ""}}),
    "wide_references_in_text": ([{"Text": "$M1 " * 40}], {"macros": {"$M1": "$M2" * 4600, "$M2": "$M3" * 4600, "$M3": ""}}),
    # Web-log records whose fields all fail to resolve within their own budget.
    "web_log_fields": ([{"Text": "$W|A|$M1|t|GET|/|200|1|-|$M1\n" * 200}], {"macros": nested("$M", 8, 16, "y" * 8)}),
    # A small document may restore a few mebibytes, not the tens a fixed floor used to allow.
    "small_document_large_text": ([{"DictRef": "$M1"}], {"macros": nested("$M", 7, 8, "y" * 225)}),
}
CLAIMS = [2**64 - 1, 10]


@pytest.mark.parametrize("claim", CLAIMS)
@pytest.mark.parametrize("bomb", BOMBS)
def test_bomb_is_refused_with_the_documented_error(bomb, claim):
    tokens, maps = BOMBS[bomb]
    raw = document(tokens, claim, **maps)
    assert len(raw) < 1200
    with pytest.raises(RuntimeError, match=FAILED):
        quenchlet.decompress(raw)


CHILD = textwrap.dedent("""
    import json, os, resource, sys, time
    if not os.environ.get("QL_SANITIZED"):  # the sanitizers reserve far more address space than they use
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    import quenchlet
    raw = sys.stdin.read()
    start = time.monotonic()
    try:
        quenchlet.decompress(raw)
        outcome = "restored"
    except RuntimeError as e:
        outcome = "refused" if "E_REHYDRATION_DICT_RESOLUTION_FAILED" in str(e) else "other: " + str(e)
    except BaseException as e:
        outcome = type(e).__name__ + ": " + str(e)
    elapsed = time.monotonic() - start
    # The high-water mark of this program alone (ru_maxrss would carry the parent's over from the fork).
    peak_kib = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
    print(json.dumps({"outcome": outcome, "seconds": elapsed, "peak_mib": peak_kib / 1024}))
""")


@pytest.mark.parametrize("bomb", HEAVY_BOMBS)
def test_heavy_bomb_is_refused_with_the_documented_error(bomb):
    tokens, maps = HEAVY_BOMBS[bomb]
    with pytest.raises(RuntimeError, match=FAILED):
        quenchlet.decompress(document(tokens, 10, **maps))


@pytest.mark.parametrize("bomb", [*BOMBS, *HEAVY_BOMBS])
def test_bomb_fails_fast_and_small(bomb):
    # Under a 1 GiB address-space cap, so that a regression fails here rather than taking the machine.
    tokens, maps = {**BOMBS, **HEAVY_BOMBS}[bomb]
    raw = document(tokens, 2**64 - 1, **maps)
    env = dict(os.environ)
    child = subprocess.run([sys.executable, "-c", CHILD], input=raw, capture_output=True, text=True, env=env,
                           timeout=60)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["outcome"] == "refused"
    assert report["seconds"] < limits.seconds(1.0)
    assert report["peak_mib"] < limits.mebibytes(256)


def test_honest_repetition_beyond_the_floor_still_restores():
    # A long line repeated: the document is small, the text it restores is not; the repetition is
    # measured on the document's own tokens, so it is restored however small the claimed size.
    line = "a long repeated line of a build log, " * 50 + "\n"
    doc = json.loads(quenchlet.compress(line * 3))
    refs = [t for t in doc["tokens"] if "DictRef" in t]
    assert refs
    doc["tokens"] = doc["tokens"] + refs * 60000
    doc["metadata"]["original_size"] = 1
    restored = quenchlet.decompress(json.dumps(doc))
    assert len(restored) > 64 << 20


def test_restored_text_is_bounded_by_the_document():
    # Within 64 bytes per stored byte and a few mebibytes, a document of widths and references restores.
    tokens = [{"Text": "$XC|CD|40|x\n" * 100}, {"DictRef": "$M1"}]
    restored = quenchlet.decompress(document(tokens, 1, macros=nested("$M", 4, 8, "y" * 100)))
    assert restored.count("\n") == 100 and restored.endswith("y" * 100)
    assert len(restored) == 100 * len(" " * 40 + "cd x\n") + 8 ** 3 * 100


SECRET = "password=hunter2hunter2"
LONG = " " + "x" * (5 << 20)


def doc_with(**changes):
    doc = json.loads(quenchlet.compress("x"))
    for key, value in changes.items():
        doc[key] = value
    return json.dumps(doc)


ERROR_QUOTES = {
    "string_of_the_wrong_type": doc_with(metadata=SECRET + LONG),
    "unknown_token_kind": doc_with(tokens=[{SECRET + LONG: "x"}]),
    # A reference whose text stands for far more than the document earns is refused by its own text.
    "refused_reference": document([{"DictRef": SECRET + " $M1" * 20000}], 1, macros={"$M1": "y" * 1000}),
}


@pytest.mark.parametrize("case", ERROR_QUOTES)
def test_errors_quote_documents_short_and_redacted(case):
    with pytest.raises((ValueError, RuntimeError)) as caught:
        quenchlet.decompress(ERROR_QUOTES[case])
    message = str(caught.value)
    assert len(message) < 400, message[:200]
    assert "hunter2hunter2" not in message, message
    assert "\u2026" in message, message
