#!/usr/bin/env python3
"""Token figures of the Subversion compact-mode samples written by `bench_svn_compact 1 dump DIR`.

    python3 bench/token_figures_svn_compact.py DIR PATH/TO/tokens.py

For each sample: o200k tokens of the raw echoed output, of what a model reads of its compact document (token
texts plus the dictionary), the ratio, and the sample's target when it has one."""
import importlib.util
import json
import pathlib
import sys


def main(folder, tokens_py):
    found = importlib.util.spec_from_file_location("tokens", tokens_py)
    tokens = importlib.util.module_from_spec(found)
    found.loader.exec_module(tokens)
    count = tokens.counter()
    folder = pathlib.Path(folder)
    print(f"{'sample':14} {'raw':>8} {'read':>8} {'ratio':>7} {'target':>8}")
    for row in (folder / "manifest.tsv").read_text().splitlines():
        name, target = row.split("\t")
        raw = count((folder / f"{name}.txt").read_text())
        read = count(tokens.reading_text(json.loads((folder / f"{name}.json").read_text())))
        ratio = read / max(1, raw)
        limit = float(target)
        verdict = "" if limit == 0 else ("ok" if ratio <= limit else "ABOVE")
        print(f"{name:14} {raw:8d} {read:8d} {ratio:7.3f} {f'<= {limit:.2f}' if limit else '-':>8} {verdict}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
