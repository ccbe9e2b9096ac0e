#!/usr/bin/env bash
# Installs what the build needs when it is missing: Debian development packages and the Python build tools.
set -euo pipefail
DEB_PACKAGES=(g++ cmake ninja-build pkg-config ccache libre2-dev libicu-dev libtbb-dev nlohmann-json3-dev
  rapidjson-dev libtomlplusplus-dev libyaml-cpp-dev libhowardhinnant-date-dev libssl-dev libspdlog-dev
  libxxhash-dev libgtest-dev libexpat1-dev clang libfuzzer-14-dev)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
PY=${PYTHON:-python3}
"$PY" -m pip --version >/dev/null
need_pip=()
"$PY" -c "import scikit_build_core" 2>/dev/null || need_pip+=("scikit-build-core")
"$PY" -c "import pytest" 2>/dev/null || need_pip+=("pytest")
"$PY" -c "import yaml" 2>/dev/null || need_pip+=("pyyaml")
if [ ${#need_pip[@]} -gt 0 ]; then
  "$PY" -m pip install -q "${need_pip[@]}"
fi
