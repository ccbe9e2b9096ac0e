"""Texts of 1-4 MiB take the parallel road: the same text gives the same document on every call and with
every number of worker threads, whichever worker happens to draw a dictionary key first."""
import hashlib
import json
import os
import random
import subprocess
import sys

import pytest

import quenchlet

MIB = 1024 * 1024


def ninja_log(size):
    """Ninja runs of a CMake project, one after another, with C objects and links among the C++ objects."""
    rng = random.Random(7)
    dirs = ["src/ui/widgets", "lib/json", "tests/unit", "src/net", "src/storage", "src/util", "src/core"]
    names = ["connection", "table", "parser", "cache", "config", "session", "index", "buffer_pool"]
    out, total = [], 0
    while total < size:
        for step in range(1, 4001):
            d = rng.choice(dirs)
            target = d.rsplit("/", 1)[-1]
            name = rng.choice(names)
            kind = rng.random()
            if kind < 0.05:
                line = f"[{step}/4000] Linking CXX executable bin/{target}_{name}\n"
            elif kind < 0.15:
                line = f"[{step}/4000] Building C object {d}/CMakeFiles/{target}.dir/{name}_{step % 50}.c.o\n"
            else:
                line = f"[{step}/4000] Building CXX object {d}/CMakeFiles/{target}.dir/{name}_{step % 50}.cpp.o\n"
            out.append(line)
            total += len(line)
    return "".join(out)


def git_log_patch(size):
    """`git log -p` of a C++ project: commits touching a few files each, with small hunks."""
    rng = random.Random(11)
    files = [f"src/core/{area}/{name}.cpp" for area in ("compression_pipeline", "dictionary_manager", "text_slicer")
             for name in ("methods", "parallel", "reading", "types")]
    out, total, n = [], 0, 0
    while total < size:
        n += 1
        sha = hashlib.sha1(str(n).encode()).hexdigest()
        part = [f"commit {sha}\nAuthor: Dev {n % 5} <dev{n % 5}@example.com>\n"
                f"Date:   Mon Dec {1 + n % 28} 10:{n % 60:02d}:00 2026 +0000\n\n    Change number {n} to the pipeline\n\n"]
        for path in rng.sample(files, 2):
            line = rng.randint(10, 900)
            part.append(f"diff --git a/{path} b/{path}\nindex {sha[:7]}..{sha[7:14]} 100644\n--- a/{path}\n+++ b/{path}\n"
                        f"@@ -{line},7 +{line},7 @@ namespace ql::core {{\n   const size_t begin = chunk.offset;\n"
                        f"   size_t total = 0;\n   for (const auto& r : results) {{\n-    total += r.size();\n"
                        f"+    total += r.tokens.size() + {n % 17};\n   }}\n   return total;\n }}\n")
        text = "".join(part)
        out.append(text)
        total += len(text)
    return "".join(out)


def service_log(size):
    """A service's log: request lines, cache refreshes and warnings with paths, and a stack trace now and then."""
    rng = random.Random(13)
    out, total, n = [], 0, 0
    while total < size:
        n += 1
        stamp = f"2026-12-14T10:{(n // 60) % 60:02d}:{n % 60:02d}.{n % 1000:03d}Z"
        kind = n % 9
        if kind < 4:
            line = (f"{stamp} INFO  [http-nio-8080-exec-{n % 12}] c.e.api.OrderController - GET /api/orders/{rng.randint(1, 99999)}"
                    f" 200 {rng.randint(2, 900)}ms\n")
        elif kind < 6:
            line = (f"{stamp} DEBUG [cache-{n % 3}] c.e.cache.Refresher - cache refreshed: {n % 500} entries in"
                    f" /var/lib/service/cache/shard_{n % 31}/index.db\n")
        elif kind < 8:
            line = f"{stamp} WARN  [scheduler-{n % 4}] c.e.jobs.Cleanup - slow disk at /srv/data/volumes/vol_{n % 23}/segments\n"
        else:
            line = (f"{stamp} ERROR [http-nio-8080-exec-{n % 12}] c.e.api.OrderController - request failed\n"
                    "java.lang.IllegalStateException: order not found\n"
                    "\tat com.example.api.OrderService.load(OrderService.java:88)\n"
                    "\tat com.example.api.OrderController.get(OrderController.java:41)\n")
        out.append(line)
        total += len(line)
    return "".join(out)


TEXTS = [
    ("ninja", ninja_log, 4 * MIB),
    ("git_log_patch", git_log_patch, 2 * MIB),
    ("service_log", service_log, MIB + MIB // 4),
]


def fingerprint(doc_json):
    doc = json.loads(doc_json)
    doc["metadata"].pop("processing_time_ms")
    return hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()


def fingerprints_on_cpus(cpus):
    """The documents' fingerprints from a fresh interpreter that may run on `cpus` processors only: the
    worker pool takes its size from them."""
    script = (
        "import os, sys\n"
        f"os.sched_setaffinity(0, {sorted(cpus)!r})\n"
        "sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[1])))\n"
        "import quenchlet, test_determinism as t\n"
        "for name, make, size in t.TEXTS:\n"
        "    print(t.fingerprint(quenchlet.compress(make(size))))\n"
    )
    done = subprocess.run([sys.executable, "-c", script, __file__], capture_output=True, text=True, check=True,
                          timeout=300)
    return done.stdout.split()


@pytest.fixture(scope="module")
def texts():
    return [(name, make(size)) for name, make, size in TEXTS]


def test_same_document_on_every_call_and_the_round_trip(texts):
    for name, text in texts:
        assert len(text) >= MIB, name
        docs = [quenchlet.compress(text) for _ in range(6)]
        assert len({fingerprint(d) for d in docs}) == 1, name
        restored = {quenchlet.decompress(d) for d in docs}
        assert len(restored) == 1, name
        if name == "service_log":
            assert restored == {text}


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs at least two processors to vary the worker count")
def test_same_document_with_every_worker_count(texts):
    here = [fingerprint(quenchlet.compress(text)) for _, text in texts]
    cpus = sorted(os.sched_getaffinity(0))
    for count in sorted({1, 2, min(4, len(cpus))}):
        assert fingerprints_on_cpus(cpus[:count]) == here, count
