#!/usr/bin/env python3
"""Token figures of the .NET, Xcode and game-engine samples written by `bench_dotnet_xcode_engine 1 dump DIR`.

    python3 bench/token_figures_dotnet_xcode_engine.py DIR PATH/TO/tokens.py

For each kind: o200k tokens of the raw sample, of what a model reads of its document (token texts plus the
dictionary), and of the document written without the kind's plugin; the ratios against their targets."""
import pathlib
import sys

from token_reading import Reading

TARGETS = {  # kind: (compared with, largest ratio)
    "unity_unreal": ("raw", 0.30),
    "dotnet": ("engine alone", 0.95),
    "xcode_log": ("engine alone", 1.00),
}


def main(folder, tokens_py):
    reading = Reading(tokens_py)
    folder = pathlib.Path(folder)
    print(f"{'kind':14} {'raw':>9} {'with':>9} {'without':>9} {'ratio':>7} {'target':>22}")
    for kind, (against, limit) in TARGETS.items():
        raw = reading.raw(folder / f"{kind}.log")
        with_plugin = reading.document(folder / f"{kind}.with.json")
        without = reading.document(folder / f"{kind}.without.json")
        ratio = with_plugin / (raw if against == "raw" else without)
        verdict = "ok" if ratio <= limit else "ABOVE"
        print(f"{kind:14} {raw:9d} {with_plugin:9d} {without:9d} {ratio:7.3f} {f'<= {limit:.2f} of {against}':>22} {verdict}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
