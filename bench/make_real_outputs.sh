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

# Service logs: nginx, PostgreSQL and Redis run on 127.0.0.1 out of the temporary folder, are driven with their
# own clients and stopped by pid. A server that is not installed is skipped (QL_SERVICES=0 skips all three).
if [ "${QL_SERVICES:-1}" != 0 ] && have nginx nginx_access && have curl nginx_access; then
  ng=$work/nginx
  mkdir -p "$ng/html/static" "$ng/logs" "$ng/tmp"
  chmod 755 "$work"   # the workers read the pages as another user when started as root
  echo ok > "$ng/html/index.html"
  for i in $(seq 1 40); do echo "asset $i" > "$ng/html/static/a$i.css"; done
  cat > "$ng/nginx.conf" <<EOF
worker_processes 1;
error_log $ng/logs/error.log info;
pid $ng/nginx.pid;
events { worker_connections 64; }
http {
  access_log $ng/logs/access.log combined;
  client_body_temp_path $ng/tmp; proxy_temp_path $ng/tmp; fastcgi_temp_path $ng/tmp;
  uwsgi_temp_path $ng/tmp; scgi_temp_path $ng/tmp;
  server { listen 127.0.0.1:18080; root $ng/html; location /api/ { proxy_pass http://127.0.0.1:18081; } }
}
EOF
  if nginx -c "$ng/nginx.conf" -p "$ng" 2>/dev/null; then
    agents=("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"
      "curl/7.88.1" "Googlebot/2.1 (+http://www.google.com/bot.html)" "kube-probe/1.29")
    for i in $(seq 1 3000); do
      case $((i % 10)) in
        0) path="/missing/page$((i % 37)).php" ;;
        1) path="/api/v1/items/$i" ;;
        *) path="/static/a$((i % 40 + 1)).css?v=$((i % 7))" ;;
      esac
      printf 'url = "http://127.0.0.1:18080%s"\nuser-agent = "%s"\noutput = /dev/null\n' "$path" "${agents[$((i % 4))]}"
    done > "$work/curl.cfg"
    curl -s -K "$work/curl.cfg" >/dev/null 2>&1
    kill "$(cat "$ng/nginx.pid")" 2>/dev/null
    sleep 1
    keep nginx_access.txt < "$ng/logs/access.log"
    keep nginx_error.txt < "$ng/logs/error.log"
  fi
fi
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | tail -1)
if [ "${QL_SERVICES:-1}" != 0 ] && [ -n "$pgbin" ]; then
  pg=$work/pg
  # The server refuses to run as root: as root it runs as the postgres user.
  as_pg() { if [ "$(id -u)" -eq 0 ]; then su postgres -s /bin/sh -c "$1"; else sh -c "$1"; fi; }
  mkdir -p "$pg"
  if [ "$(id -u)" -eq 0 ]; then chmod 755 "$work"; chown postgres "$pg"; fi
  opts="-p 15432 -k $pg -c listen_addresses=127.0.0.1 -c log_statement=all -c log_min_duration_statement=0"
  opts="$opts -c log_checkpoints=on -c log_connections=on -c log_disconnections=on"
  cli="-h 127.0.0.1 -p 15432 -U bench"
  if as_pg "$pgbin/initdb -D $pg/data -A trust -U bench" >/dev/null 2>&1 &&
     as_pg "$pgbin/pg_ctl -D $pg/data -l $pg/server.log -w -o '$opts' start" >/dev/null 2>&1; then
    as_pg "$pgbin/createdb $cli bench; $pgbin/pgbench $cli -i -s 1 bench; $pgbin/pgbench $cli -c 2 -t 150 bench;
      $pgbin/psql $cli -c 'select * from no_such_table' bench" >/dev/null 2>&1
    kill "$(head -1 "$pg/data/postmaster.pid")" 2>/dev/null
    sleep 2
    keep postgres_log.txt < "$pg/server.log"
  fi
fi
if [ "${QL_SERVICES:-1}" != 0 ] && have redis-server redis_log && have redis-benchmark redis_log; then
  rd=$work/redis
  mkdir -p "$rd"
  redis-server --port 16379 --bind 127.0.0.1 --dir "$rd" --pidfile "$rd/redis.pid" --logfile "$rd/redis.log" \
    --loglevel verbose --daemonize yes --save "" >/dev/null 2>&1 && sleep 1
  redis-benchmark -p 16379 -q -n 4000 -c 20 -k 0 -t set,get,lpush >/dev/null 2>&1
  [ -r "$rd/redis.pid" ] && kill "$(cat "$rd/redis.pid")" 2>/dev/null
  sleep 1
  keep redis_log.txt < "$rd/redis.log"
fi
ls "$out" | wc -l
