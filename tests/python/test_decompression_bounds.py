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


@pytest.mark.parametrize("bomb", BOMBS)
def test_bomb_fails_fast_and_small(bomb):
    # Under a 1 GiB address-space cap, so that a regression fails here rather than taking the machine.
    tokens, maps = BOMBS[bomb]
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
