"""Two Python threads compressing different texts at once against one thread compressing both in turn.

    python bench/bench_two_threads.py [FILE_A FILE_B] [--repeats N] [--cut BYTES] [--decompress]

Without files: two generated 4 MiB build logs of two projects, different texts of about the same cost.
`--cut BYTES` keeps the first BYTES of each text (100000 measures the sequential road, which runs each call
on its own thread); `--decompress` times decompress on the texts' documents instead. Each call gets a fresh copy of its str, as a caller's new text
would be, with no UTF-8 form kept from an earlier call. Prints the best wall
time of each way over N repeats (3 by default) and the speedup, one thread's time over two threads' time; the
calls release the GIL, so on an idle machine with cores to spare it approaches 2.

A second line reads the first: each text's own best time alone, and the most two threads can gain on this
pair, the time of both in turn over the longer one's (two threads cannot end before the longer call does);
the CPUs each way kept busy (user and system time over wall time); and the load average before and after,
since on a machine whose cores are already busy two calls share what is left and the speedup falls with it.
"""
import os
import resource
import sys
import threading
import time

import quenchlet


def build_log(project, lines):
    """A 4 MiB build log: compiler warnings and progress lines of one project."""
    text = "".join(f"/home/u/{project}/src/mod{i % 17}.cpp:{i % 900 + 1}:5: warning: unused variable 'v{i % 50}' "
                   f"[-Wunused-variable]\n[ {i % 100}%] Building CXX object src/CMakeFiles/m.dir/mod{i % 17}.cpp.o\n"
                   for i in range(lines))
    return text[: 4 << 20]


def generated():
    # Two different texts of the same shape and so of about the same cost: two threads can then end
    # together, and the most they can gain is near 2x. (A build log beside a syslog, each cheaper to
    # compress by some 3x than the other, held the pair's gain near 1.4x whatever the library did.)
    return [build_log("proj", 36000), build_log("other-project", 36000)]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def timed(run):
    """Wall and CPU seconds of one run."""
    c0, t0 = cpu_seconds(), time.perf_counter()
    run()
    return time.perf_counter() - t0, cpu_seconds() - c0


def fresh(text):
    return text[:-1] + text[-1:]


def in_turn(call, texts):
    for t in texts:
        call(fresh(t))


def at_once(call, texts):
    threads = [threading.Thread(target=call, args=(fresh(t),)) for t in texts]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


def main(argv):
    repeats = 3
    cut = None
    call = quenchlet.compress
    files = []
    i = 0
    while i < len(argv):
        if argv[i] == "--decompress":
            call = quenchlet.decompress
            i += 1
            continue
        if argv[i] in ("--repeats", "--cut"):
            value = int(argv[i + 1])
            if argv[i] == "--repeats":
                repeats = value
            else:
                cut = value
            i += 2
            continue
        files.append(argv[i])
        i += 1
    texts = [open(f, encoding="utf-8", errors="replace").read() for f in files] if files else generated()
    if cut is not None:
        texts = [t[:cut] for t in texts]
    if call is quenchlet.decompress:
        texts = [quenchlet.compress(t) for t in texts]
    for t in texts:
        call(t)  # warm up

    load_before = os.getloadavg()[0]
    best = {"one": (float("inf"), 0.0), "two": (float("inf"), 0.0)}
    alone = [float("inf")] * len(texts)
    for _ in range(repeats):
        for way, run in (("one", in_turn), ("two", at_once)):
            wall, cpu = timed(lambda: run(call, texts))
            if wall < best[way][0]:
                best[way] = (wall, cpu)
        for k, t in enumerate(texts):
            copy = fresh(t)
            alone[k] = min(alone[k], timed(lambda: call(copy))[0])
    load_after = os.getloadavg()[0]

    (one, one_cpu), (two, two_cpu) = best["one"], best["two"]
    mb = sum(len(t.encode("utf-8", "replace")) for t in texts) / 1e6
    print(f"{len(texts)} texts, {mb:.1f} MB: one thread {one:.3f} s ({mb / one:.1f} MB/s), "
          f"two threads {two:.3f} s ({mb / two:.1f} MB/s), speedup {one / two:.2f}x")
    print(f"alone {' / '.join(f'{a * 1000:.1f}' for a in alone)} ms, most this pair can gain "
          f"{sum(alone) / max(alone):.2f}x; CPUs busy one {one_cpu / one:.2f}, two {two_cpu / two:.2f}; "
          f"load {load_before:.1f} -> {load_after:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main(sys.argv[1:])
