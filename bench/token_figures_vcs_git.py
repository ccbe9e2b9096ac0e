#!/usr/bin/env python3
"""Token figures of the git samples written by `bench_vcs_git_compact 1 SAMPLE_DIR dump DIR`.

    python3 bench/token_figures_vcs_git.py DIR PATH/TO/tokens.py

For each sample: o200k tokens of the raw output, of what a model reads of its document compressed with the
compact mode on (token texts plus the dictionary), the ratio against its target, and the ratio of the
plugin's own compact text (what VcsPlugin::compress gives for the whole sample as one block)."""
import json
import pathlib
import sys

TARGETS = {  # sample: largest ratio of read tokens to raw tokens
    "git_log_300": 0.55,
    "git_log_stat": 0.70,
    "git_status_400": 0.60,
    "git_blame_200": 0.50,
    "git_diff_head40": 0.82,
    "git_log_oneline_10k": None,
    "git_log_full_hash_10k": None,
}


def main(folder, tokens_py):
    sys.path.insert(0, str(pathlib.Path(tokens_py).resolve().parent))
    import tokens  # the shared counter: o200k, and the text a model reads of a document

    count, folder = tokens.counter(), pathlib.Path(folder)
    print(f"{'sample':24} {'raw':>7} {'read':>7} {'ratio':>7} {'target':>8} {'':5} {'plugin':>7}")
    for name, limit in TARGETS.items():
        raw = count((folder / f"{name}.txt").read_text())
        read = count(tokens.reading_text(json.loads((folder / f"{name}.json").read_text())))
        ratio = read / raw
        verdict = "-" if limit is None else ("ok" if ratio <= limit else "ABOVE")
        target = "-" if limit is None else f"<= {limit:.2f}"
        plugin = count((folder / f"{name}.compact.txt").read_text()) / raw
        print(f"{name:24} {raw:7d} {read:7d} {ratio:7.3f} {target:>8} {verdict:5} {plugin:7.3f}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
