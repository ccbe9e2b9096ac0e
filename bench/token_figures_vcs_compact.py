#!/usr/bin/env python3
"""Token figures of the compact-mode samples written by `bench_vcs_compact 1 dump DIR [FILE...]`.

    python3 bench/token_figures_vcs_compact.py DIR PATH/TO/tokens.py

The table of bench/vcs_token_figures.py against the targets the dump lists in DIR/manifest.tsv (a sample
and its largest read ratio per line, 0 for none)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from vcs_token_figures import report  # noqa: E402


def targets_of(folder):
    rows = (line.split("\t") for line in (pathlib.Path(folder) / "manifest.tsv").read_text().splitlines())
    return {name: (float(limit) or None) for name, limit in rows}


if __name__ == "__main__":
    report(sys.argv[1], sys.argv[2], targets_of(sys.argv[1]))
