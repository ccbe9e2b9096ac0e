"""webpack and Vite output through compress: noise lines, update runs, module and asset folds, hash tokens."""
import json

import pytest

import quenchlet


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def lines_of(text):
    return text.split("\n")


VITE_DEV = "  VITE v5.0.12  ready in 320 ms\n\n  Local:   http://localhost:5173/\n"


def hmr(path):
    return f"12:04:11 PM [vite] hmr update {path}\n"


@pytest.mark.parametrize("body, expected", [
    (hmr("/src/App.vue") + hmr("/src/main.ts"), ["[HMR] 2 modules updated"]),
    ("".join(hmr(f"/src/c{i}.vue") for i in range(4)), ["[HMR] 4 modules updated"]),
    ("".join(hmr(f"/src/c{i}.vue") + "12:04:11 PM [vite] 3 modules transformed\n" for i in range(4)),
     ["[HMR] 4 modules updated"]),
    (hmr("/src/App.vue") + "12:04:11 PM [vite] 3 modules transformed\n",
     ["12:04:11 PM [vite] hmr update /src/App.vue", "12:04:11 PM [vite] 3 modules transformed"]),
])
def test_hot_update_runs(body, expected):
    out = round_trip(VITE_DEV + body + "page reload src/index.html\n")
    assert lines_of(out) == lines_of(VITE_DEV)[:-1] + expected + ["page reload src/index.html", ""]


VITE_BUILD = (
    "vite v5.0.12 building for production...\n"
    "transforming...\n"
    "\u2713 34 modules transformed.\n"
    "rendering chunks...\n"
    "computing gzip size...\n"
    "dist/index.html                   0.46 kB \u2502 gzip:  0.30 kB\n"
    "dist/assets/index-4f8a9c21.css   12.50 kB \u2502 gzip:  3.10 kB\n"
    "dist/assets/vendor-1b2c3d4e.js  140.00 kB \u2502 gzip: 45.00 kB\n"
    "dist/assets/index-9e8f7a6b.js    20.00 kB \u2502 gzip:  6.00 kB\n"
    "\u2713 built in 1.23s\n"
)


def test_vite_build_folds_its_asset_listing_and_shows_no_test_summary():
    out = round_trip(VITE_BUILD)
    assert "[FRONTEND_ASSETS: 4 items, 173.0 KiB total]" in lines_of(out)
    assert "\u2713 built in 1.23s" in lines_of(out)
    assert "[VITEST]" not in out
    assert "dist/assets/vendor" not in out


HASH = "a1b2c3d4e5f6a7b8c9d0e1f2"

WEBPACK4 = (
    "Hash: 4f2a9c8b7d6e5f4a3b2c\n"
    "Version: webpack 4.46.0\n"
    "Time: 2345ms\n"
    "Built at: 12/14/2026 12:00:00 PM\n"
    f"Entrypoint main = main.{HASH}.js\n"
    + "".join(f"[{i}] ./src/module{i}.js 1.{i} KiB {{0}} [built]\n" for i in range(6))
    + "    + 42 hidden modules\n"
    "\n"
    "ERROR in ./src/api.js\n"
    "Module not found: Error: Can't resolve './missing' in '/app/src'\n"
)


def test_webpack4_build_loses_noise_and_counts_modules_and_errors():
    doc = quenchlet.compress(WEBPACK4)
    texts = "".join(t.get("Text", "") for t in json.loads(doc)["tokens"])
    assert "$M" not in texts  # the hash is named once: written in place
    assert lines_of(quenchlet.decompress(doc)) == [
        f"Entrypoint main = main.{HASH}.js",
        "[MODULES] 6 modules built",
        "    + 42 hidden modules",
        "",
        "ERROR in ./src/api.js",
        "Module not found: Error: Can't resolve './missing' in '/app/src'",
        "[BUILD_SUMMARY] 1 errors",
        "",
    ]


@pytest.mark.parametrize("text", [
    f"Hash: {HASH}{HASH} padded beyond the noise limit\r\nchunk {HASH} \\$M1 literal\r\nlast line",
    "  VITE v5.0.12  ready in 320 ms\n\n  Local:   http://localhost:5173/\n  press h to show help",
])
def test_unfolded_bundler_text_comes_back_unchanged(text):
    assert round_trip(text) == text


def test_main_road_hashes_and_folds():
    chunks = "".join(f"chunk {i} vendors.{HASH[:20]}{i:04d}.js 12 KiB [rendered]\n" for i in range(60))
    text = "Hash: 4f2a9c8b7d6e5f4a3b2c\n" + chunks + "".join(hmr(f"/src/c{i}.vue") for i in range(3)) + "end"
    assert len(text) > 2048
    # Folding the hash line and the updates would not read shorter: the log stays as written.
    assert round_trip(text) == text
