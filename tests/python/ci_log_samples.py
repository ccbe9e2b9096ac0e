"""Generated CI job logs shared by the CI-log tests and the token measurements.

    python3 tests/python/ci_log_samples.py OUTDIR    # writes the sample logs there
"""
import pathlib
import sys

JENKINS = """Started by user admin
[Pipeline] Start of Pipeline
[Pipeline] node
Running on agent-1 in /var/lib/jenkins/workspace/demo
[Pipeline] {
[Pipeline] stage
[Pipeline] { (Checkout)
[Pipeline] checkout
Cloning repository https://example.com/demo.git
Checking out Revision 3f2a1b4c5d6e7f8091a2b3c4d5e6f708192a3b4c (refs/remotes/origin/main)
[Pipeline] }
[Pipeline] stage
[Pipeline] { (Build)
[Pipeline] sh
+ make -j4 all
gcc -O2 -c main.c -o main.o
gcc -O2 -c util.c -o util.o
gcc -o demo main.o util.o
[Pipeline] }
[Pipeline] stage
[Pipeline] { (Test)
[Pipeline] sh
+ ./demo --self-test
self-test: 12 checks ok
[Pipeline] }
[Pipeline] }
[Pipeline] // node
[Pipeline] End of Pipeline
Finished: SUCCESS
"""

JENKINS_TOOL_LINES = [
    "Running on agent-1 in /var/lib/jenkins/workspace/demo",
    "Cloning repository https://example.com/demo.git",
    "Checking out Revision 3f2a1b4c5d6e7f8091a2b3c4d5e6f708192a3b4c (refs/remotes/origin/main)",
    "+ make -j4 all",
    "gcc -O2 -c main.c -o main.o",
    "gcc -O2 -c util.c -o util.o",
    "gcc -o demo main.o util.o",
    "+ ./demo --self-test",
    "self-test: 12 checks ok",
]

STEP_NAMES = ["Set up job", "Run actions/checkout@v4", "Set up Node.js", "Restore cache", "Install dependencies",
              "Lint", "Type check", "Build", "Unit tests", "Integration tests", "Upload coverage", "Post job cleanup"]


def stamp(i):
    """A GitHub-style stamp: seven fraction digits, "Z" and a space."""
    s, frac = divmod(i * 37, 1000)
    return f"2024-05-01T10:{(s // 60) % 60:02d}:{s % 60:02d}.{frac:03d}4567Z "


def step_output(step, n, blank_every):
    """`n` lines of tool output for one step; every `blank_every`-th line is empty (0: none)."""
    out = []
    for k in range(n):
        if blank_every and k % blank_every == blank_every - 1:
            out.append("")
        elif step % 3 == 0:
            out.append(f"npm http fetch GET 200 https://registry.npmjs.org/pkg-{step}-{k % 40} {k % 97}ms (cache miss)")
        elif step % 3 == 1:
            out.append(f"src/module{step}/file{k % 50}.ts: compiled in {k % 13 + 1}ms, {k * 7 % 1000} bytes")
        else:
            out.append(f"PASS tests/unit/suite{step}/case{k % 60}.test.ts ({k % 9 + 1}.{k % 10}s)")
    return out


def github_log(size=150 * 1024, blank_every=7, failing_step=8):
    """A stamped GitHub Actions log of about `size` bytes: 12 steps in "##[group]" ... "##[endgroup]"; the
    failing step ends with "##[error]Process completed with exit code 1." followed by a cache save."""
    per_step = 1
    while True:
        lines = []
        for step, name in enumerate(STEP_NAMES):
            lines.append(f"##[group]{name}")
            lines += step_output(step, per_step, blank_every)
            if step == failing_step:
                lines.append("FAIL tests/unit/parser.test.ts")
                lines.append("::error file=src/a.js,line=3::Expected 1 to equal 2")
                lines.append("##[error]Process completed with exit code 1.")
                lines.append("Cache saved successfully")
            lines.append("##[endgroup]")
        text = "".join(stamp(i) + line + "\n" for i, line in enumerate(lines))
        if len(text) >= size or per_step > 100000:
            return text
        per_step = max(per_step + 1, int(per_step * size / len(text)))


RUNNER_HEAD = ["Current runner version: '2.316.0'", "##[group]Operating System", "Ubuntu", "22.04.4", "LTS",
               "##[endgroup]", "##[group]Run actions/checkout@v4", "with:", "  repository: acme/widget",
               "  token: ***", "##[endgroup]", "Syncing repository: acme/widget", "[command]/usr/bin/git version",
               "git version 2.44.0", "##[group]Run make -k -j2", "shell: /usr/bin/bash -e {0}", "##[endgroup]"]
RUNNER_TOOL = ["gcc -Wall -Wextra -c a.c -o a.o", "a.c: In function 'compute':",
               "a.c:2:40: error: expected ';' before '}' token", "    2 | int compute(int a, int b) { return a + b }",
               "      |                                        ^~", "      |                                        ;",
               "make: *** [Makefile:4: a.o] Error 1", ""]
RUNNER_TAIL = ["::error file=a.c,line=2::expected ';' before '}' token", "##[error]Process completed with exit code 2.",
               "Post job cleanup.", "Cleaning up orphan processes"]


def runner_stamp(tick):
    """The runner's stamp of a time `tick` tenths of a microsecond after the job's start."""
    s, f = divmod(1714552200 * 10**7 + 8859412 + tick, 10**7)
    day, s = divmod(s, 86400)
    return f"2024-05-{day - 19844 + 1:02d}T{s // 3600 % 24:02d}:{s // 60 % 60:02d}:{s % 60:02d}.{f:07d}Z "


def github_raw_log(repeats=1):
    """A raw GitHub Actions job log as the runner writes it: every line stamped (seven fraction digits and
    "Z"), bursts of lines with one stamp, the runner's frame around a failing make step; the tool output is
    repeated `repeats` times with later stamps."""
    lines = RUNNER_HEAD + RUNNER_TOOL * repeats + RUNNER_TAIL
    tick, out = 0, []
    for i, line in enumerate(lines):
        if i % 3:
            tick += (i * 7919) % 40000 + 1
        out.append(runner_stamp(tick) + line + "\n")
    return "".join(out)


def main(outdir):
    out = pathlib.Path(outdir)
    out.mkdir(parents=True, exist_ok=True)
    (out / "ci_jenkins_short.log").write_text(JENKINS)
    (out / "ci_github_150k_blank_lines.log").write_text(github_log())
    (out / "ci_github_150k_one_slice.log").write_text(github_log(blank_every=0))
    (out / "ci_github_raw_short.log").write_text(github_raw_log())
    (out / "ci_github_raw_2m.log").write_text(github_raw_log(6000))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/ci_samples")
