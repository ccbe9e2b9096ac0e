#!/usr/bin/env bash
# Sets up, installs the package and compresses the bundled sample, showing it before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/setup.sh
"$PY" -m pip install -q --no-build-isolation .
"$PY" scripts/demo.py "${1:-samples/build.log}"
