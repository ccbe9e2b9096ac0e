"""Paths become dictionary keys and come back byte for byte (smart-path plugin) on every road."""
import json

import pytest

import quenchlet

SHORT_LIMIT = 2048
PARALLEL_THRESHOLD = 1024 * 1024


def doc_of(text):
    return json.loads(quenchlet.compress(text))


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def text_of(doc):
    return "".join(next(iter(t.values())) for t in doc["tokens"])


# Path-heavy blocks, each a paragraph of its own on the main road.
BLOCKS = [
    "see /home/dev/src/app/main.c for details\nthen /home/dev/src/app/util.c and /home/dev/src/lib/io.c\n",
    "C:\\Users\\dev\\project\\src\\main.cpp(12): note C4996 in C:\\Users\\dev\\project\\src\\util.cpp\n"
    "copied to \\\\server\\share\\builds\\out\\app.exe\n",
    "fetch https://example.com/api/v1/items.json into /var/cache/app/items.json\n"
    "mirror http://mirror.example.org/debian/pool/main/a.deb\n",
    "configure --prefix=/usr/local/lib/pkgconfig with pkg/name@1.2.3/dist/index.js and user@host.example:/srv/git\n",
    "diff --git a/src/core/x.c b/src/core/x.c\n--- a/src/core/x.c\n+++ b/src/core/x.c\n@@ -1 +1 @@ ./build/out/app.o\n",
    "literal $P1 and $D1 stay, ../relative/path/to/file.txt and ./build/out/obj/main.o move\n",
    "unicode /home/d\u00e9v/s\u00f8urce/\u6587\u4ef6/file.c and /opt/\u00fcber/tools/bin\u00b2 end\n",
]


def path_text(size, blocks=BLOCKS):
    """Blank-line separated path blocks, numbered so that lines differ, cut to about `size` bytes."""
    out, i, total = [], 0, 0
    while total < size:
        block = blocks[i % len(blocks)].replace("/src/", f"/src{i % 13}/") + "\n"
        out.append(block)
        total += len(block)
        i += 1
    return "".join(out)


def test_a_path_becomes_a_key_and_its_directory_a_dictionary_entry():
    app = "/home/dev/projects/shop/backend/services/app"
    doc = doc_of(f"see {app}/main.c, {app}/util.c and {app}/io.c for details\n")
    assert text_of(doc) == "see $P1/main.c, $P1/util.c and $P1/io.c for details\n"
    assert doc["dictionary"]["paths"] == {"$P1": app}
    # Named once, a key costs more than the path: it is written back in place.
    once = doc_of("see /home/dev/src/app/main.c for details\n")
    assert text_of(once) == "see /home/dev/src/app/main.c for details\n" and not once["dictionary"]["paths"]


@pytest.mark.parametrize("size", [600, 6000, PARALLEL_THRESHOLD + 5000])
@pytest.mark.parametrize("final_lf", [True, False])
def test_path_heavy_texts_round_trip_on_every_road(size, final_lf):
    text = path_text(size)
    if not final_lf:
        text = text.rstrip("\n")
    assert round_trip(text) == text


@pytest.mark.parametrize("size", [600, 6000])
def test_crlf_path_texts_come_back_with_the_stream_readers_line_ends(size):
    # The diff block is left out: the diff plugin writes the slice it claims with line feeds.
    text = path_text(size, [b for b in BLOCKS if not b.startswith("diff")]).replace("\n", "\r\n")
    expected = text if len(text.encode()) < SHORT_LIMIT else text.replace("\r\n", "\n")
    assert round_trip(text) == expected


def test_paths_shrink_a_listing():
    listing = "".join(f"/home/dev/project/src/module{i % 40}/sub/file{i}.c\n" for i in range(3000))
    doc = doc_of(listing)
    assert len(text_of(doc)) < len(listing) // 2
    assert quenchlet.decompress(json.dumps(doc)) == listing


DIAGNOSTIC = (
    "error[E0308]: mismatched types\n"
    "  --> src/main.rs:4:18\n"
    "   |\n"
    "4  |     let x: i32 = \"a\";\n"
    "   |            ---   ^^^ expected i32, found &str\n"
    "   |\n"
    "\n"
    "| file | status |\n"
    "|------|--------|\n"
    "| src/main.rs | failed |\n"
)


def test_a_diagnostic_loses_only_its_bare_gutter_lines():
    kept = DIAGNOSTIC.replace("   |\n", "", 2)
    assert "   |\n" not in kept and "4  |" in kept
    assert round_trip(DIAGNOSTIC) == kept
    # A gutter after the blank line is outside the diagnostic and stays.
    assert round_trip(DIAGNOSTIC + "   |") == kept + "   |"
    # A text whose dropped last line had no line end still has none; CRLF ends stay on the short road.
    # (A bare "error:" line would go to the C/C++ toolchain plugin, which ranks first on it and keeps it.)
    assert round_trip("error[E0425]: bad\n --> src/a.rs:1:1\n   |") == "error[E0425]: bad\n --> src/a.rs:1:1"
    assert round_trip(DIAGNOSTIC.replace("\n", "\r\n")) == kept.replace("\n", "\r\n")


SECRET = "deploy step uses key AKIAIOSFODNN7EXAMPLE for upload to /srv/deploy/bin/app\n"


def test_a_secret_in_a_slice_after_path_slices_comes_out_redacted():
    paths = "".join(f"/home/dev/project/src/m{i}/file{j}.c\n" for i in range(30) for j in range(3)) + "\n"
    text = paths + SECRET + "\n" + paths
    doc = quenchlet.compress(text)
    assert "AKIAIOSFODNN7EXAMPLE" not in doc
    assert "AKIAIOSFODNN7EXAMPLE" not in quenchlet.decompress(doc)
