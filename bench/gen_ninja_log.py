#!/usr/bin/env python3
"""Writes a build log of mostly Ninja progress lines (CMake's Ninja generator), for token figures.

    python3 bench/gen_ninja_log.py OUT [size in bytes, default 1 MiB]
"""
import random
import sys


def ninja_log(size, seed=5):
    rng = random.Random(seed)
    dirs = ["src/core", "src/net", "src/storage", "src/util", "src/ui/widgets", "lib/json", "tests/unit"]
    files = ["parser", "session", "buffer_pool", "config", "connection", "table", "index", "cache"]
    lines, total, step = [], 0, 0
    steps = 4000
    while total < size:
        step = step % steps + 1
        d, f = rng.choice(dirs), rng.choice(files)
        target = d.split("/")[-1]
        if step % 97 == 0:
            line = f"[{step}/{steps}] Linking CXX executable bin/{target}_{f}"
        elif step % 31 == 0:
            line = f"[{step}/{steps}] Building C object {d}/CMakeFiles/{target}.dir/{f}_{step % 50}.c.o"
        else:
            line = f"[{step}/{steps}] Building CXX object {d}/CMakeFiles/{target}.dir/{f}_{step % 50}.cpp.o"
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 20
    with open(sys.argv[1], "w") as out:
        out.write(ninja_log(size))
