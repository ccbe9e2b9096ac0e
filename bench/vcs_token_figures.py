"""The token-figure table of the version-control compact benches (bench/token_figures_vcs_*.py).

For each sample of a dump folder (<name>.txt, <name>.json, <name>.compact.txt): o200k tokens of the raw
output, of what a model reads of its document compressed with the compact mode on (token texts plus the
dictionary), the ratio against its target, and the ratio of the plugin's own compact text of the sample."""
import json
import pathlib
import sys


def report(folder, tokens_py, targets):
    """targets: sample name -> largest ratio of read tokens to raw tokens (None: no target)."""
    sys.path.insert(0, str(pathlib.Path(tokens_py).resolve().parent))
    import tokens  # the shared counter: o200k, and the text a model reads of a document

    count, folder = tokens.counter(), pathlib.Path(folder)
    width = max(len(name) for name in targets) + 2
    print(f"{'sample':{width}} {'raw':>7} {'read':>7} {'ratio':>7} {'target':>8} {'':5} {'plugin':>7}")
    for name, limit in targets.items():
        raw = count((folder / f"{name}.txt").read_text())
        read = count(tokens.reading_text(json.loads((folder / f"{name}.json").read_text())))
        ratio = read / raw
        verdict = "-" if limit is None else ("ok" if ratio <= limit else "ABOVE")
        target = "-" if limit is None else f"<= {limit:.2f}"
        compact = folder / f"{name}.compact.txt"
        plugin = f"{count(compact.read_text()) / raw:7.3f}" if compact.exists() else f"{'-':>7}"
        print(f"{name:{width}} {raw:7d} {read:7d} {ratio:7.3f} {target:>8} {verdict:5} {plugin}")
