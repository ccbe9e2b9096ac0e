#!/usr/bin/env bash
# Sets up, builds, and runs every test: the C++ unit tests under CTest, then the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
bash scripts/setup.sh
JOBS=$(nproc)

echo "== building the C++ core and unit tests"
cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DQL_BUILD_TESTS=ON -DQL_BUILD_MODULE=OFF \
  -DQL_BUILD_BENCH=ON >/dev/null
cmake --build build/dev -j "$JOBS"
echo "== ctest"
(cd build/dev && ctest --output-on-failure -j "$JOBS")

echo "== installing the Python package"
"$PY" -m pip install -q --no-build-isolation .
echo "== pytest"
cd tests/python
"$PY" -m pytest -q -p no:cacheprovider .
echo "== pytest: the slow tests (large texts on the parallel road, an installed copy of the package)"
"$PY" -m pytest -q -p no:cacheprovider -m slow .
