#!/usr/bin/env python3
"""Token figures of the compact-mode samples written by `bench_vcs_compact 1 dump DIR`.

    python3 bench/token_figures_vcs_compact.py DIR PATH/TO/tokens.py

For each sample: o200k tokens of the raw echoed output, of what a model reads of its compact document (token
texts plus the dictionary), the ratio, and the sample's target when it has one."""
import pathlib
import sys

from token_reading import Reading


def main(folder, tokens_py):
    reading = Reading(tokens_py)
    folder = pathlib.Path(folder)
    print(f"{'sample':18} {'raw':>8} {'read':>8} {'ratio':>7} {'target':>8}")
    for row in (folder / "manifest.tsv").read_text().splitlines():
        name, target = row.split("\t")
        raw = reading.raw(folder / f"{name}.txt")
        read = reading.document(folder / f"{name}.json")
        ratio = read / max(1, raw)
        limit = float(target)
        verdict = "" if limit == 0 else ("ok" if ratio <= limit else "ABOVE")
        shown = f"<= {limit:.2f}" if limit else "-"
        print(f"{name:18} {raw:8d} {read:8d} {ratio:7.3f} {shown:>8} {verdict}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
