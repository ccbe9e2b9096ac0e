#!/usr/bin/env python3
"""Token figures of the .NET, Xcode and game-engine samples written by `bench_dotnet_xcode_engine 1 dump DIR`.

    python3 bench/token_figures_dotnet_xcode_engine.py DIR PATH/TO/tokens.py

For each kind: o200k tokens of the raw sample, of what a model reads of its document (token texts plus the
dictionary), and of the document written without the kind's plugin; the ratios against their targets."""
import importlib.util
import json
import pathlib
import sys

TARGETS = {  # kind: (compared with, largest ratio)
    "unity_unreal": ("raw", 0.30),
    "dotnet": ("engine alone", 0.95),
    "xcode_log": ("engine alone", 1.00),
}


def main(folder, tokens_py):
    found = importlib.util.spec_from_file_location("tokens", tokens_py)
    tokens = importlib.util.module_from_spec(found)
    found.loader.exec_module(tokens)
    count = tokens.counter()
    folder = pathlib.Path(folder)
    print(f"{'kind':14} {'raw':>9} {'with':>9} {'without':>9} {'ratio':>7} {'target':>22}")
    for kind, (against, limit) in TARGETS.items():
        raw = count((folder / f"{kind}.log").read_text())
        with_plugin = count(tokens.reading_text(json.loads((folder / f"{kind}.with.json").read_text())))
        without = count(tokens.reading_text(json.loads((folder / f"{kind}.without.json").read_text())))
        ratio = with_plugin / (raw if against == "raw" else without)
        verdict = "ok" if ratio <= limit else "ABOVE"
        print(f"{kind:14} {raw:9d} {with_plugin:9d} {without:9d} {ratio:7.3f} {f'<= {limit:.2f} of {against}':>22} {verdict}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
