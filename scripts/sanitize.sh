#!/usr/bin/env bash
# Builds the C++ tree under AddressSanitizer and UBSan with clang (build/asan), runs the whole CTest
# suite and the Python tests (against the instrumented module) there, then runs every libFuzzer target
# of fuzz/ for a fixed budget from its seed corpus.
# Any sanitizer report, crash, leak, hang or broken fuzz invariant fails the run.
#
#   bash scripts/sanitize.sh                  # what .ci/run does: tests, then each target ~60 s
#   bash scripts/sanitize.sh --fuzz-only      # skip the unit tests
#   QL_FUZZ_SECONDS=3600 QL_FUZZ_TARGETS="fuzz_compress fuzz_decompress" bash scripts/sanitize.sh --fuzz-only
#   bash scripts/sanitize.sh --tsan           # ThreadSanitizer instead (build/tsan), not run by .ci/run
#
# Settings: QL_FUZZ_SECONDS (budget per target, default 60), QL_FUZZ_TARGETS (names, default all),
# QL_FUZZ_JOBS (targets run at once, default half the cores), QL_FUZZ_WORK (scratch corpora and crash
# files, default build/asan/fuzz-work). The seed corpora in fuzz/corpus are read, never written.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_ONLY=0
[ "${1:-}" = "--fuzz-only" ] && FUZZ_ONLY=1
bash scripts/setup.sh
CORES=$(nproc)

# --tsan: the C++ tree under ThreadSanitizer with clang (build/tsan), the whole CTest suite run there.
# oneTBB's scheduler hands tasks from thread to thread inside libtbb, which the distribution builds without
# the instrumentation: every hand-off would read as a race. The distribution's own oneTBB sources, of the
# installed version, are built instrumented once (build/tsan-tbb) and loaded in place of its library.
if [ "${1:-}" = "--tsan" ]; then
  BUILD=build/tsan
  TBB=$PWD/build/tsan-tbb
  if [ ! -e "$TBB/lib/libtbb.so.12" ]; then
    echo "== building oneTBB under ThreadSanitizer ($TBB)"
    rm -rf "$TBB"
    mkdir -p "$TBB/apt/lists/partial" "$TBB/apt/sources.list.d" "$TBB/src"
    # The machine's Debian sources, read for source packages, with lists of their own.
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$TBB/apt/sources.list.d/debian.sources"
    APT=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$TBB/apt/sources.list.d"
      -o Dir::State::Lists="$TBB/apt/lists" -o APT::Sandbox::User=root)
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    command -v patch >/dev/null || $SUDO apt-get install -y -qq patch >/dev/null
    $SUDO apt-get "${APT[@]}" update -qq
    (cd "$TBB/src" && $SUDO apt-get "${APT[@]}" source --download-only -qq \
      "$(dpkg-query -W -f='${source:Package}=${source:Version}' libtbb-dev)")
    tar -xf "$TBB"/src/*.orig.tar.* -C "$TBB/src"
    tar -xf "$TBB"/src/*.debian.tar.* -C "$TBB/src"
    TREE=$(ls -d "$TBB"/src/oneTBB-*)
    grep -v '^#' "$TBB/src/debian/patches/series" | while read -r patch_name; do
      [ -n "$patch_name" ] && patch -d "$TREE" -p1 -s <"$TBB/src/debian/patches/$patch_name"
    done
    cmake -S "$TREE" -B "$TBB/build" -G Ninja -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_STRICT=OFF \
      -DTBBMALLOC_BUILD=OFF -Wno-dev >/dev/null
    cmake --build "$TBB/build" -j "$CORES" --target tbb
    mkdir -p "$TBB/lib"
    cp -P "$TBB"/build/*/libtbb.so* "$TBB/lib/"
  fi
  echo "== building the ThreadSanitizer tree ($BUILD, clang, -O1)"
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-fsanitize=thread -DQL_SANITIZER_BUILD=1" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DQL_BUILD_TESTS=ON -DQL_BUILD_MODULE=OFF -DQL_BUILD_BENCH=ON \
    >/dev/null
  cmake --build "$BUILD" -j "$CORES"
  export LD_LIBRARY_PATH="$TBB/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  # Every report is fatal.
  export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
  echo "== ctest under ThreadSanitizer"
  (cd "$BUILD" && ctest --output-on-failure -j "$CORES")
  exit 0
fi

BUILD=build/asan

echo "== building the sanitizer tree ($BUILD, clang, ASan+UBSan, -O1)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DQL_BUILD_TESTS=ON -DQL_BUILD_MODULE=ON \
  -DQL_BUILD_BENCH=OFF -DQL_BUILD_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j "$CORES"

# Every report is fatal and comes with a stack; leaks are checked at exit.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

if [ "$FUZZ_ONLY" -eq 0 ]; then
  echo "== ctest under the sanitizers"
  (cd "$BUILD" && ctest --output-on-failure -j "$CORES")
  echo "== pytest against the instrumented module"
  # The interpreter is not instrumented: the sanitizer runtime is preloaded, and its own never-freed
  # objects are not counted as leaks.
  (cd tests/python && LD_PRELOAD="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)" \
    ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" QL_SANITIZED=1 PYTHONPATH="$PWD/../../$BUILD" \
    "${PYTHON:-python3}" -m pytest -q -p no:cacheprovider .)
fi

SECONDS_EACH=${QL_FUZZ_SECONDS:-60}
TARGETS=${QL_FUZZ_TARGETS:-$(cd "$BUILD/fuzz" && ls fuzz_* | grep -v '\.' | sort | tr '\n' ' ')}
JOBS=${QL_FUZZ_JOBS:-$(( CORES / 2 > 0 ? CORES / 2 : 1 ))}
WORK=${QL_FUZZ_WORK:-$BUILD/fuzz-work}
mkdir -p "$WORK"
# libFuzzer's own abort path reports the crash; LSan runs at its exit.
export ASAN_OPTIONS="$ASAN_OPTIONS:abort_on_error=0"

run_target() {
  local t=$1 dir="$WORK/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local seeds="fuzz/corpus/$t" dict=()
  [ -d "$seeds" ] || seeds=""
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  # -max_len bounds one case; -timeout marks a case that runs this long as a hang; -rss_limit_mb
  # and -malloc_limit_mb catch unbounded memory.
  "$BUILD/fuzz/$t" "$dir/corpus" $seeds -max_total_time="$SECONDS_EACH" -max_len=8192 -timeout=30 \
    -rss_limit_mb=4096 -malloc_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "${dict[@]}" >"$dir/log.txt" 2>&1
}

echo "== fuzzing: ${SECONDS_EACH}s per target, $JOBS at a time: $TARGETS"
pids=()
names=()
for t in $TARGETS; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
  run_target "$t" &
  pids+=($!)
  names+=("$t")
done
passed=0
failed=0
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    status=ok
  else
    failed=$((failed + 1))
    status=FAILED
  fi
  runs=$(grep -m1 'stat::number_of_executed_units' "$WORK/$t/log.txt" | awk '{print $2}')
  rss=$(grep -m1 'stat::peak_rss_mb' "$WORK/$t/log.txt" | awk '{print $2}')
  rate=$(grep -m1 'QL-FUZZ-STATS cases=' "$WORK/$t/log.txt" | sed 's/.*cases_per_s=\([0-9.]*\).*/\1/')
  echo "fuzz $t: $status, ${runs:-?} cases, ${rate:-?} cases/s, peak RSS ${rss:-?} MB"
  if [ "$status" = FAILED ]; then
    grep -E 'QL-FUZZ-FAILURE|ERROR: |SUMMARY: |runtime error|==[0-9]+==' "$WORK/$t/log.txt" | head -20 || true
    tail -40 "$WORK/$t/log.txt"
    ls "$WORK/$t/artifacts"
  else
    grep 'QL-FUZZ-STATS' "$WORK/$t/log.txt" | sed 1d || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
