"""Paths become dictionary keys and come back byte for byte (smart-path plugin) on every road."""
import json
import pathlib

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
    "segments /srv/c++/lib~1/a+b/x#y/na\u00efve-d\u00e9j\u00e0/file.tar.gz, lib/\u00e9t\u00e9/x.o and "
    "C:\\t\u00e9mp\\\u00fcber\\out.o\u2014/srv/c++/lib~1/a+b/x#y/more.o\n",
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
def test_crlf_path_texts_come_back_with_their_line_ends(size):
    # The diff block is left out: the diff plugin writes the slice it claims with line feeds.
    text = path_text(size, [b for b in BLOCKS if not b.startswith("diff")]).replace("\n", "\r\n")
    assert round_trip(text) == text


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


# Directory names as a system's tree holds them: library, tool and keyword-like names that other
# plugins' signs or secret rules might read into a listing.
LISTING_DIRS = ["lib/google-cloud-sdk/lib/surface/container", "share/doc/git/contrib/credential/libsecret",
                "include/node/openssl/archs", "lib/python3/dist-packages/kubernetes/client",
                "share/man/man1", "lib/docker/cli-plugins", "src/googletest/googlemock/include/gmock",
                "share/icons/hicolor/48x48/apps", "lib/x86_64-linux-gnu/password-store", "share/locale/de/LC_MESSAGES",
                "share/vim/vim90/syntax", "share/maven-repo/com/google/errorprone/error_prone_parent",
                "lib/node_modules/npm/lib/commands", "share/dpkg/sh"]
LISTING_FILES = ["README.md", "token_util.py", "__init__.py", "secret.h", "Dockerfile", "api_key.rs", "index.js",
                 "gmock-matchers.h", "kubectl.1.gz", "app.mo", "CMakeLists.txt", "protocols.vim", "dpkg-error.sh",
                 "error_prone_parent-2.18.0.pom", "jest.config.js"]


def listing(size, style):
    """A generated listing of many directories and files, `find -type f`, `ls -laR` or `tar tvf` style."""
    out, total, n = [], 0, 0
    while total < size:
        base = f"/usr/v{n // len(LISTING_DIRS)}/{LISTING_DIRS[n % len(LISTING_DIRS)]}"
        names = [f"{LISTING_FILES[(n + k) % len(LISTING_FILES)]}" if k < 4 else f"part{k}_{n}.dat"
                 for k in range(3 + n % 9)]
        if style == "find":
            block = [f"{base}/{name}\n" for name in names]
        elif style == "ls":
            block = [f"{base}:\n", f"total {4 * len(names)}\n", "drwxr-xr-x 2 root root 4096 May  9  2026 .\n"]
            block += [f"-rw-r--r-- 1 root root {100 + 37 * k:5d} Jun 24  2025 {name}\n" for k, name in enumerate(names)]
            block.append("\n")
        else:
            block = [f"-rw-r--r-- root/root {100 + 37 * k:9d} 2025-06-24 10:{k % 60:02d} .{base}/{name}\n"
                     for k, name in enumerate(names)]
        out += block
        total += sum(len(line) for line in block)
        n += 1
    return "".join(out)


@pytest.mark.parametrize("size", [1500, 200_000, PARALLEL_THRESHOLD + 300_000])
@pytest.mark.parametrize("style", ["find", "ls", "tar"])
def test_every_line_of_a_listing_comes_back(style, size):
    text = listing(size, style)
    back = round_trip(text)
    lost = set(text.splitlines()) - set(back.splitlines())
    assert not lost, sorted(lost)[:5]
    assert back == text


# Lines of `find /usr -type f` on a build machine: vim's protocols.vim and an errorprone .pom once made a
# tool summary take the listing for its output and keep only the .pom line.
FIND_EXCERPT = (pathlib.Path(__file__).parent / "fixtures" / "listings" / "find_usr_excerpt.txt").read_text()


def test_a_real_find_listing_comes_back_whole():
    back = round_trip(FIND_EXCERPT)
    assert len(back.splitlines()) == len(FIND_EXCERPT.splitlines())
    assert back == FIND_EXCERPT
