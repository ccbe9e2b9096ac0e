import json

import pytest

import quenchlet

SECRET_LINE = "deploy step uses key AKIAIOSFODNN7EXAMPLE for upload\n"


def _filler(n_bytes, start=0):
    out, total, i = [], 0, start
    while total < n_bytes:
        line = f"filler line number {i} with some words\n"
        out.append(line)
        total += len(line)
        i += 1
    return "".join(out)


# Keyword-free filler around the secret: short slices like these skip detection unless a plugin must
# see them, and repeated lines would otherwise become references to their raw text.
@pytest.mark.parametrize("size", [600, 3000, 1 << 20])  # short, sequential and parallel roads
def test_repeated_secret_lines_are_redacted_in_every_copy(size):
    text = _filler(size // 2) + SECRET_LINE * 5 + _filler(size // 2, 10**6) + SECRET_LINE * 3
    doc = quenchlet.compress(text)
    assert "AKIAIOSFODNN7EXAMPLE" not in doc
    restored = quenchlet.decompress(doc)
    assert "AKIAIOSFODNN7EXAMPLE" not in restored
    assert restored.count("key [AWSID] for upload") == 8


def test_secret_markers_and_legend_through_compress():
    text = ("aws AKIAIOSFODNN7EXAMPLE\n"
            "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U\n"
            "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
            "-----END RSA PRIVATE KEY-----\n")
    restored = quenchlet.decompress(quenchlet.compress(text))
    for secret in ["AKIAIOSFODNN7EXAMPLE", "eyJhbGciOiJIUzI1NiJ9", "MIIBOgIBAAJBAKj34"]:
        assert secret not in restored
    assert "[legend]" in restored
    json.loads(quenchlet.compress(text))
