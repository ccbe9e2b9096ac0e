#!/usr/bin/env bash
# Makes a folder of real tool outputs of 100 KB or more on this machine, for bench_files and
# compare_documents.sh:
#
#   bench/make_real_outputs.sh OUTDIR
#   build/dev/bench_files --repeats 3 OUTDIR/*
#
# Every output comes from a tool run here (version control of this tree at a fixed commit, file listings,
# package lists, symbol and disassembly listings, a traced command, verbose Make/Ninja/CMake and Cargo builds
# with warnings, a compiler run with many diagnostics, pytest -v, the package manager's own logs). Inputs are
# fixed where the tool allows it, so a rerun gives the same or nearly the same texts; ps and strace vary a
# little from run to run. Outputs under 100 KB are dropped; long ones are cut to whole lines under 4 MiB.
# A tool missing here is skipped with a note.
set -uo pipefail
out=${1:?usage: $0 OUTDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${QL_REAL_REV:-8b085ea}
git -C "$root" rev-parse -q --verify "$rev^{commit}" >/dev/null || rev=HEAD
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C TZ=UTC
cap=$((4 * 1024 * 1024))

have() { command -v "$1" >/dev/null 2>&1 || { echo "skipped $2: no $1" >&2; return 1; }; }

# keep NAME: reads stdin, cuts it to whole lines under the cap, keeps it when 100 KB or more.
keep() {
  local f="$out/$1"
  head -c "$cap" > "$f.tmp"
  if [ "$(stat -c %s "$f.tmp")" -ge "$cap" ]; then
    sed -i '$d' "$f.tmp"
  fi
  local size
  size=$(stat -c %s "$f.tmp")
  if [ "$size" -ge 102400 ]; then
    mv "$f.tmp" "$f"
    echo "$1 $size"
  else
    rm -f "$f.tmp"
    echo "dropped $1: $size bytes" >&2
  fi
}

# Version control of this tree.
g() { git -C "$root" -c color.ui=never -c core.pager=cat "$@"; }
g log --stat "$rev" | keep git_log_stat.txt
g log -p -n 400 "$rev" | keep git_log_p.txt
g log --oneline --graph --decorate "$rev" | keep git_log_graph.txt
for f in src/core/compression_pipeline/methods.cpp src/plugins/privacy_plugin/methods.cpp src/registry.cpp; do
  g blame "$rev" -- "$f" 2>/dev/null
done | keep git_blame.txt
g show --stat --patch-with-stat "$rev~30..$rev" 2>/dev/null | keep git_show_range.txt

# Listings and package lists.
find /usr/include | sort | keep find_usr_include.txt
ls -laR --time-style=long-iso /usr/include | keep ls_laR_include.txt
have dpkg dpkg_l && dpkg -l | keep dpkg_l.txt
[ -r /var/log/dpkg.log ] && keep dpkg_log.txt < /var/log/dpkg.log
[ -r /var/log/apt/term.log ] && keep apt_term.txt < /var/log/apt/term.log

# Binary tools.
lib=$(ls /usr/lib/x86_64-linux-gnu/libstdc++.so.6.* 2>/dev/null | head -1)
[ -n "$lib" ] && have nm nm && nm -D -C --defined-only "$lib" | keep nm_libstdcxx.txt
have objdump objdump && objdump -d /usr/bin/ls | keep objdump_ls.txt
have readelf readelf && [ -n "$lib" ] && readelf -Ws "$lib" | keep readelf_syms.txt
have strace strace && strace -f -o "$work/strace.txt" git -C "$root" status --porcelain >/dev/null 2>&1 \
  && keep strace_git_status.txt < "$work/strace.txt"

# A small C project with warnings: verbose Make, then CMake + Ninja.
proj=$work/cproj
mkdir -p "$proj/src"
for i in $(seq 1 150); do
  cat > "$proj/src/unit$i.c" <<EOF
#include <stdio.h>
#include <string.h>
static int unused_$i(int a) { int b; return a; }
int f$i(int x, unsigned n) {
  int r;
  char buf[8];
  if (x < n) r = 1;
  sprintf(buf, "%d-%d-%d", x, x, x);
  for (int k = 0; k < n; k++) r += k;
  return r + (int)strlen(buf);
}
EOF
done
(cd "$proj" && {
  echo 'CFLAGS=-O1 -Wall -Wextra -Wformat-overflow=2'
  printf 'OBJS=%s\n' "$(for i in $(seq 1 150); do printf 'src/unit%d.o ' "$i"; done)"
  printf 'all: libunits.a\nlibunits.a: $(OBJS)\n\tar rcs $@ $^\n%%.o: %%.c\n\t$(CC) $(CFLAGS) -c $< -o $@\n'
} > Makefile)
make -C "$proj" -j1 CC=gcc 2>&1 | keep make_gcc_warnings.txt
rm -f "$proj"/src/*.o "$proj"/libunits.a
if have cmake cmake_ninja && have ninja cmake_ninja; then
  cat > "$proj/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(units C)
file(GLOB srcs src/*.c)
add_library(units STATIC ${srcs})
target_compile_options(units PRIVATE -Wall -Wextra -Wformat-overflow=2)
EOF
  { cmake -S "$proj" -B "$proj/b" -G Ninja -DCMAKE_C_COMPILER=gcc --log-level=VERBOSE 2>&1
    ninja -C "$proj/b" -v -j1 2>&1; } | keep cmake_ninja_build.txt
  have clang clang && { cmake -S "$proj" -B "$proj/c" -G Ninja -DCMAKE_C_COMPILER=clang 2>&1
    ninja -C "$proj/c" -v -j1 2>&1; } | keep clang_ninja_build.txt
fi

# One compiler run with many diagnostics.
{ for i in $(seq 1 400); do
    printf 'int g%d(int *p, unsigned n) { int u; long z = p; if (n < -1) return u; }\n' "$i"
  done; } > "$work/warn.c"
gcc -c -Wall -Wextra -fdiagnostics-color=never -o /dev/null "$work/warn.c" 2>&1 | keep gcc_diagnostics.txt

# Cargo, offline, a crate without dependencies and with warnings.
if have cargo cargo; then
  crate=$work/crate
  mkdir -p "$crate/src"
  printf '[package]\nname = "units"\nversion = "0.1.0"\nedition = "2021"\n' > "$crate/Cargo.toml"
  { for i in $(seq 1 300); do
      printf 'fn helper_%d(x: i32) -> i32 { let unused_%d = x; let mut y = 1; x }\n' "$i" "$i"
    done
    echo 'fn main() {}'; } > "$crate/src/main.rs"
  (cd "$crate" && CARGO_TERM_COLOR=never cargo build --offline -v 2>&1) | keep cargo_build.txt
fi

# pytest -v over this tree's Python tests (with the quenchlet installed in the python given).
py=${QL_PYTHON:-python3}
if "$py" -c 'import quenchlet, pytest' 2>/dev/null; then
  (cd "$root/tests/python" && "$py" -m pytest -v -p no:cacheprovider -p no:randomly . 2>&1) | keep pytest_v.txt
else
  echo "skipped pytest_v: $py has no quenchlet or pytest" >&2
fi
ls "$out" | wc -l
