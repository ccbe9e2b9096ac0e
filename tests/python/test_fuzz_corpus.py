"""The fuzz seed corpora (fuzz/corpus/) through the Python module: documents and texts from real tools,
hostile shapes, and every input a fuzzer once crashed on. Whatever the input, a call returns or raises
the documented ValueError/RuntimeError; a PanicException means a fault reached the interpreter."""
import os

import pytest

import quenchlet

CORPUS = os.path.join(os.path.dirname(__file__), "..", "..", "fuzz", "corpus")


def seeds(target):
    d = os.path.join(CORPUS, target)
    out = []
    for name in sorted(os.listdir(d)):
        with open(os.path.join(d, name), "rb") as f:
            data = f.read()
        try:
            out.append(pytest.param(data.decode("utf-8"), id=name))
        except UnicodeDecodeError:
            pass  # the binding only ever passes UTF-8
    return out


@pytest.mark.parametrize("text", seeds("fuzz_compress"))
def test_compress_seeds_decompress_without_panic(text):
    # Every document compress writes decompresses; what comes back is the plugins' business.
    assert isinstance(quenchlet.decompress(quenchlet.compress(text)), str)


@pytest.mark.parametrize("doc", seeds("fuzz_decompress") + seeds("fuzz_document_reader"))
def test_decompress_seeds_return_or_raise_documented_errors(doc):
    try:
        assert isinstance(quenchlet.decompress(doc), str)
    except (ValueError, RuntimeError):
        pass
