#!/usr/bin/env python3
"""Token figures of the Subversion samples written by `bench_vcs_svn_compact 1 dump DIR`.

    python3 bench/token_figures_vcs_svn.py DIR PATH/TO/tokens.py

The table of bench/vcs_token_figures.py against the targets below."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from vcs_token_figures import report  # noqa: E402

TARGETS = {  # sample: largest ratio of read tokens to raw tokens
    "svn_log_v": 0.55,
    "svn_status": 0.70,
    "svn_info": 0.60,
    "svn_diff": 0.85,
    "svn_blame": None,
}


if __name__ == "__main__":
    report(*sys.argv[1:3], TARGETS)
