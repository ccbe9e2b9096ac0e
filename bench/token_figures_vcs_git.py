#!/usr/bin/env python3
"""Token figures of the git samples written by `bench_vcs_git_compact 1 SAMPLE_DIR dump DIR`.

    python3 bench/token_figures_vcs_git.py DIR PATH/TO/tokens.py

The table of bench/vcs_token_figures.py against the targets below."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from vcs_token_figures import report  # noqa: E402

TARGETS = {  # sample: largest ratio of read tokens to raw tokens
    "git_log_300": 0.55,
    "git_log_stat": 0.70,
    "git_status_400": 0.60,
    "git_blame_200": 0.50,
    "git_diff_head40": 0.82,
    "git_log_oneline_10k": None,
    "git_log_full_hash_10k": None,
}

if __name__ == "__main__":
    report(*sys.argv[1:3], TARGETS)
