"""Two Python threads compressing different texts at once against one thread compressing both in turn.

    python bench/bench_two_threads.py [FILE_A FILE_B] [--repeats N]

Without files: two generated 4 MiB texts (a build log and a syslog). Prints the best wall time of each
way over N repeats (3 by default) and the speedup, one thread's time over two threads' time; the calls
release the GIL, so on an idle machine with cores to spare it approaches 2.
"""
import sys
import threading
import time

import quenchlet


def generated():
    build = "".join(f"/home/u/proj/src/mod{i % 17}.cpp:{i % 900 + 1}:5: warning: unused variable 'v{i % 50}' "
                    f"[-Wunused-variable]\n[ {i % 100}%] Building CXX object src/CMakeFiles/m.dir/mod{i % 17}.cpp.o\n"
                    for i in range(36000))
    syslog = "".join(f"Dec 14 10:{i % 60:02d}:{i * 7 % 60:02d} web-{i % 8} sshd[{1000 + i}]: Accepted publickey "
                     f"for deploy from 10.0.{i % 250}.{i * 3 % 250} port 22 ssh2\n" for i in range(45000))
    return [build[: 4 << 20], syslog[: 4 << 20]]


def main(argv):
    repeats = 3
    files = []
    i = 0
    while i < len(argv):
        if argv[i] == "--repeats":
            repeats = int(argv[i + 1])
            i += 2
            continue
        files.append(argv[i])
        i += 1
    texts = [open(f, encoding="utf-8", errors="replace").read() for f in files] if files else generated()
    for t in texts:
        quenchlet.compress(t)  # warm up

    one, two = float("inf"), float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for t in texts:
            quenchlet.compress(t)
        one = min(one, time.perf_counter() - t0)

        threads = [threading.Thread(target=quenchlet.compress, args=(t,)) for t in texts]
        t0 = time.perf_counter()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        two = min(two, time.perf_counter() - t0)
    mb = sum(len(t.encode("utf-8", "replace")) for t in texts) / 1e6
    print(f"{len(texts)} texts, {mb:.1f} MB: one thread {one:.3f} s ({mb / one:.1f} MB/s), "
          f"two threads {two:.3f} s ({mb / two:.1f} MB/s), speedup {one / two:.2f}x")


if __name__ == "__main__":
    main(sys.argv[1:])
