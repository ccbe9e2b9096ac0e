#!/usr/bin/env python3
"""Writes input shapes of 1 MiB and more that are slow to compress when a step scales badly, for bench_files
and compare_documents.sh:

    python3 bench/make_shapes.py OUT_DIR [SIZE_BYTES, default 2 MiB]
    build/dev/bench_files --repeats 3 OUT_DIR/*

clock_stamped.log: application lines each opening with an ISO time stamp and a level.
dense_password.txt: configuration dumps where most lines assign a password, token or key.
cr_only.txt: a progress display whose lines end in CR alone.
shell_transcript.txt: prompts, commands and their output, with a failing command now and then.
cargo_log.txt: a verbose Cargo build with warnings and one error.
ninja_build.log: Ninja progress lines (gen_ninja_log.py).
jsonl.log: one JSON record per line.
crlf_build.log: compiler lines and warnings with CRLF ends.
gcc_warnings.log: one gcc warning line and one "[ N%] Building CXX object" line, alternating, as
bench/bench_two_threads.py generates them; its text repeats after 7,650 pairs (about 1.1 MB), so the second
half of a 2 MiB file repeats the first line for line, as the second half of that script's 4 MiB logs does.
The generator is seeded: the same files on every run."""
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def fill(size, line):
    out, total, i = [], 0, 0
    while total < size:
        s = line(i)
        out.append(s)
        total += len(s)
        i += 1
    return "".join(out)


def clock_stamped(size, rng):
    levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
    comps = ["http.server", "db.pool", "cache", "scheduler", "auth", "queue.consumer"]

    def line(i):
        t = 1765785600 + i // 7
        h, m, s = (t // 3600) % 24, (t // 60) % 60, t % 60
        lv = rng.choice(levels)
        return (f"2026-12-15T{h:02d}:{m:02d}:{s:02d}.{rng.randrange(1000):03d}Z {lv:5s} [{rng.choice(comps)}] "
                f"request id={rng.randrange(16**8):08x} user={rng.randrange(5000)} took {rng.randrange(900)}ms\n")
    return fill(size, line)


def dense_password(size, rng):
    keys = ["password", "db_password", "api_token", "secret_key", "PASSWORD", "access_key"]

    def line(i):
        if i % 4 == 3:
            return f"[service-{i // 4}]\n"
        k = rng.choice(keys)
        v = "".join(rng.choice("abcdefghijkmnpqrstuvwxyzABCDEFGH23456789") for _ in range(rng.randrange(8, 24)))
        return f"{k}={v}\n"
    return fill(size, line)


def cr_only(size, rng):
    def line(i):
        pct = i % 101
        bar = "#" * (pct // 4) + "." * (25 - pct // 4)
        return f"Downloading layer {i // 101:04d} [{bar}] {pct:3d}% {rng.randrange(99)}.{rng.randrange(9)} MB/s\r"
    return fill(size, line)


def shell_transcript(size, rng):
    cmds = [("ls -la /var/tmp", lambda: [f"-rw-r--r-- 1 root root {rng.randrange(99999):6d} Dec 15 08:{rng.randrange(60):02d} "
                                         f"file{rng.randrange(500)}.dat" for _ in range(rng.randrange(3, 9))]),
            ("git status --short", lambda: [f" M src/mod{rng.randrange(90)}.c" for _ in range(rng.randrange(1, 5))]),
            ("make -j4", lambda: [f"cc -O2 -c src/mod{rng.randrange(90)}.c -o build/mod.o" for _ in range(3)]
             + (["make: *** [Makefile:12: build/mod.o] Error 1"] if rng.random() < 0.2 else [])),
            ("echo $?", lambda: [str(rng.choice([0, 0, 0, 1, 2]))]),
            ("cat /etc/hostname", lambda: ["buildhost-07"])]

    def line(i):
        c, out = rng.choice(cmds)
        return "user@buildhost:~/proj$ " + c + "\n" + "".join(x + "\n" for x in out())
    return fill(size, line)


def jsonl(size, rng):
    def line(i):
        return ('{"ts":"2026-12-15T08:%02d:%02d.%03dZ","level":"%s","logger":"svc.%s","msg":"handled request",'
                '"path":"/api/v1/items/%d","status":%d,"ms":%d}\n' % (
                    (i // 60) % 60, i % 60, rng.randrange(1000), rng.choice(["info", "info", "warn", "error"]),
                    rng.choice(["api", "db", "cache"]), rng.randrange(10000), rng.choice([200, 200, 201, 404, 500]),
                    rng.randrange(500)))
    return fill(size, line)


def crlf_build(size, rng):
    def line(i):
        f = f"src/unit{rng.randrange(300)}.c"
        if i % 3 == 0:
            return (f"{f}:{rng.randrange(1, 400)}:{rng.randrange(1, 40)}: warning: unused variable 'u{i}' "
                    "[-Wunused-variable]\r\n")
        return f"gcc -O2 -Wall -c {f} -o build/{os.path.basename(f)}.o\r\n"
    return fill(size, line)


def gcc_warnings(size, rng):
    def line(i):
        return (f"/home/u/proj/src/mod{i % 17}.cpp:{i % 450 + 1}:5: warning: unused variable 'v{i % 50}' "
                f"[-Wunused-variable]\n[ {i % 100}%] Building CXX object src/CMakeFiles/m.dir/mod{i % 17}.cpp.o\n")
    return fill(size, line)[:size]


def cargo_log(size, rng):
    crates = ["serde", "tokio", "hyper", "rand", "regex", "syn", "quote", "libc", "memchr", "bytes"]

    def line(i):
        c = rng.choice(crates)
        if i % 5 == 4:
            return (f"warning: unused variable: `v{i}`\n  --> src/lib.rs:{rng.randrange(1, 900)}:9\n   |\n"
                    f"{rng.randrange(1, 900):3d} |     let v{i} = compute();\n   |         ^^ help: if this is "
                    f"intentional, prefix it with an underscore: `_v{i}`\n   |\n")
        return (f"   Compiling {c} v1.{rng.randrange(40)}.{rng.randrange(9)}\n     Running `rustc --crate-name {c} "
                f"--edition=2021 src/lib.rs --crate-type lib -C opt-level=3 -C metadata={rng.randrange(16**16):016x}`\n")
    return fill(size, line) + "error[E0308]: mismatched types\n  --> src/main.rs:4:5\n\nerror: could not compile `units`\n"


def main():
    out = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 2 * 1024 * 1024
    os.makedirs(out, exist_ok=True)
    for name, make in [("clock_stamped.log", clock_stamped), ("dense_password.txt", dense_password),
                       ("cr_only.txt", cr_only), ("shell_transcript.txt", shell_transcript),
                       ("cargo_log.txt", cargo_log), ("jsonl.log", jsonl), ("crlf_build.log", crlf_build),
                       ("gcc_warnings.log", gcc_warnings)]:
        with open(os.path.join(out, name), "w", newline="") as f:
            f.write(make(size, random.Random(name)))
    subprocess.run([sys.executable, os.path.join(HERE, "gen_ninja_log.py"), os.path.join(out, "ninja_build.log"),
                    str(size)], check=True)


if __name__ == "__main__":
    main()
