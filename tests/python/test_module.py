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
                                  "ünï €uro 𝄞 clef\n", "tab\tquote\" back\\slash \x01\x7f\n", "$P1 $M2 $$ $\n"])
def test_round_trip(text):
    assert quenchlet.decompress(quenchlet.compress(text)) == text
