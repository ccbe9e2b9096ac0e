#!/usr/bin/env python3
"""Token figures of the Mercurial samples written by `bench_vcs_hg_compact 1 dump DIR`.

    python3 bench/token_figures_vcs_hg.py DIR PATH/TO/tokens.py

For each sample: o200k tokens of the raw output, of what a model reads of its document compressed with the
compact mode on (token texts plus the dictionary), and the ratio against its target."""
import json
import pathlib
import sys

TARGETS = {  # sample: largest ratio of read tokens to raw tokens
    "hg_log_300": 0.50,
    "hg_log_v": 0.60,
    "hg_status_400": 0.80,
    "hg_diff_40": 0.85,
    "hg_pull": None,
    "hg_shelve_list_30": 0.30,
}


def main(folder, tokens_py):
    sys.path.insert(0, str(pathlib.Path(tokens_py).resolve().parent))
    import tokens  # the shared counter: o200k, and the text a model reads of a document

    count, folder = tokens.counter(), pathlib.Path(folder)
    print(f"{'sample':20} {'raw':>7} {'read':>7} {'ratio':>7} {'target':>8}")
    for name, limit in TARGETS.items():
        raw = count((folder / f"{name}.txt").read_text())
        read = count(tokens.reading_text(json.loads((folder / f"{name}.json").read_text())))
        ratio = read / raw
        verdict = "-" if limit is None else ("ok" if ratio <= limit else "ABOVE")
        target = "-" if limit is None else f"<= {limit:.2f}"
        print(f"{name:20} {raw:7d} {read:7d} {ratio:7.3f} {target:>8} {verdict}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
