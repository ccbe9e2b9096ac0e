#!/usr/bin/env python3
"""o200k tokens of each input file and of its compact form written by bench_vcs_compact.

    compact_token_ratios.py INPUT_DIR COMPACT_DIR [TOOLS_DIR holding tokens.py]"""
import pathlib, sys

sys.path.insert(0, str(pathlib.Path(sys.argv[3]) if len(sys.argv) > 3 else pathlib.Path("/work/shared/tools")))
from tokens import counter  # noqa: E402

count = counter()
inputs, compacts = map(pathlib.Path, sys.argv[1:3])
for f in sorted(inputs.iterdir()):
    before = count(f.read_text())
    after = count((compacts / f.name).read_text())
    print(f"{f.name:28} {before:8} {after:8} {100.0 * after / before:6.1f}%")
