#!/usr/bin/env python3
"""Token figures of the Mercurial samples written by `bench_vcs_hg_compact 1 dump DIR`.

    python3 bench/token_figures_vcs_hg.py DIR PATH/TO/tokens.py

The table of bench/vcs_token_figures.py against the targets below."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from vcs_token_figures import report  # noqa: E402

TARGETS = {  # sample: largest ratio of read tokens to raw tokens
    "hg_log_300": 0.50,
    "hg_log_v": 0.60,
    "hg_status_400": 0.80,
    "hg_diff_40": 0.85,
    "hg_pull": None,
    "hg_shelve_list_30": 0.30,
}


if __name__ == "__main__":
    report(*sys.argv[1:3], TARGETS)
