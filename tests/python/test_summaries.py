"""Summaries through compress with every plugin registered: each problem line of a tool's output comes back,
or a "… N more <kind> not shown" line counts exactly the ones left out, and every count a summary states is
the count its input gives."""
import re

import pytest

import quenchlet
from summary_samples import (BAZEL_TEST, CARGO_NOCAPTURE, CARGO_PLAIN, DOTNET_FRAMES, ESLINT, ESLINT_FILES, GO_TEST,
                             GO_TEST_JSON, GO_TEST_JSON_BUILD_FAILED, GRADLE_THEN_COVERAGE, JEST_CONSOLE, JEST_FAIL, JSON_LOG, OBJDUMP_DC,
                             PY_TRACEBACKS, READELF_S, TSC)


def restore(text):
    return quenchlet.decompress(quenchlet.compress(text))


def squeeze(text):
    return re.sub(r"[ \t]+", " ", text).strip()


MORE = re.compile(r"^\u2026 (\d+) more (\w+) not shown$", re.M)

TSC_DIAGNOSTICS = [line for line in TSC.splitlines() if " - error TS" in line]
ESLINT_LINES = [line for line in ESLINT.splitlines() if re.match(r"\s+\d+:\d+\s", line)]

# (name, input, problem texts that must come back or be counted, texts each summary must state, texts that
# must not appear)
CASES = [
    ("tsc: 8 errors, 5 shown", TSC, TSC_DIAGNOSTICS, ["[TSC] 8 errors, 0 warnings"], []),
    ("eslint: 15 problems over two files", ESLINT, ESLINT_LINES,
     ["[ESLINT] 15 problems (11 errors, 4 warnings)"], []),
    ("jest: PASS lines apart from the totals", JEST_CONSOLE, [], ["17 passed"], ["0 passed, 0 failed"]),
    ("jest: a failing suite", JEST_FAIL,
     ["\u25cf math \u203a adds two numbers", "Expected: 4", "Received: 5",
      "at Object.toBe (src/math.test.js:4:21)"],
     ["[JEST] Tests: 6 passed, 1 failed, 0 skipped (7 total, 1.204)"], []),
    ("go test: failure messages and a failed subtest", GO_TEST,
     ["calc_test.go:10: got 3, want 2", "calc_test.go:21: neg(-1) = 1, want -1", "--- FAIL: TestNeg/negative (0.00s)",
      "FAIL\texample.com/calc\t0.004s"],
     ["[GO TEST] 2 passed, 2 failed"], ["checking 3 cases"]),
    ("cargo test --nocapture", CARGO_NOCAPTURE,
     ["thread 'tests::bad' (15331) panicked at src/lib.rs:3:79:", "f must be two",
      "thread 'subtracts' (15337) panicked at tests/integ.rs:4:41:",
      "assertion `left == right` failed: subtraction is off", "left: 2", "right: 1",
      "test subtracts ... FAILED", "error: test failed, to rerun pass `--test integ`"],
     ["[TEST] 1 passed, 1 failed, 0 ignored", "[TEST] 2 passed, 1 failed, 0 ignored"], ["0 failed, 0 ignored (d"]),
    ("cargo test", CARGO_PLAIN,
     ["thread 'tests::bad' (", "panicked at src/lib.rs:3:79:", "f must be two",
      "panicked at tests/integ.rs:4:41:", "assertion `left == right` failed: subtraction is off",
      "test tests::bad ... FAILED", "test subtracts ... FAILED"],
     ["[TEST] 1 passed, 1 failed, 0 ignored", "[TEST] 2 passed, 1 failed, 0 ignored"], []),
    ("bazel test with a gtest failure", BAZEL_TEST,
     ["FAIL: //pkg:calc_test (see", "pkg/calc_test.cc:8: Failure", "Expected equality of these values:",
      "add(2, 2)", "Which is: 5", "[ FAILED ] Calc.Adds", "Executed 1 out of 1 test: 1 test fails locally.",
      "//pkg:calc_test FAILED in 0.3s"],
     ["INFO: Build completed, 1 test FAILED, 4 total actions"], []),
    ("gradle build, then a coverage step", GRADLE_THEN_COVERAGE,
     ["Total line coverage 68.3% is below the required minimum of 80%", "Coverage check did not pass",
      "$ python3 ci/check_coverage.py app/build/reports/jacoco/test/jacocoTestReport.xml"],
     ["[GRADLE] tasks=8 executed=8"], []),
    (".NET frames under a path with parentheses", DOTNET_FRAMES,
     ["System.DivideByZeroException: Attempted to divide by zero.",
      "Calc.Program.Divide(...) in C:\\Program Files (x86)\\Calc\\src\\Program.cs:line 12",
      "Calc.Program.Sum(...) in C:\\Program Files (x86)\\Calc\\src\\Program.cs:line 21",
      "Calc.Program.Main(...) in C:\\Program Files (x86)\\Calc\\src\\Program.cs:line 6"], [], []),
    ("python: two different ValueErrors", PY_TRACEBACKS,
     ["ValueError: invalid literal for int() with base 10: '80a'", "ValueError: ratio out of range: 1.5",
      'File "/tmp/sb/py/app.py", line 2, in parse_port', 'File "/tmp/sb/py/app.py", line 7, in parse_ratio',
      'raise ValueError(f"ratio out of range: {r}")'], ["[SUMMARY] 2 exceptions: 2 ValueError"], ["[DUPLICATE]"]),
    ("json service log with one error line", JSON_LOG, [JSON_LOG.splitlines()[7]],
     [JSON_LOG.splitlines()[4] + "\n... 2 lines truncated ...\n" + JSON_LOG.splitlines()[7] +
      "\n... 2 lines truncated ...\n" + JSON_LOG.splitlines()[10]], []),
    ("go test -json with a failure", GO_TEST_JSON, ["calc_test.go:10: got 3, want 2"],
     ["PKG: example.com/calc | 2 tests, 1 passed, 1 failed, 0 skipped",
      "SUMMARY: 1 packages, 2 tests, 1 passed, 1 failed, 0 skipped"], ["--- FAIL: TestSub"]),
    ("go test -json with a package that does not build", GO_TEST_JSON_BUILD_FAILED,
     ["./calc.go:3:2: undefined: foo", "FAIL\texample.com/calc [build failed]"],
     ["SUMMARY: 2 packages, 1 tests, 1 passed, 0 failed, 0 skipped"], []),
]


@pytest.mark.parametrize("name,text,problems,counts,absent", CASES, ids=[c[0] for c in CASES])
def test_summary_keeps_or_counts_every_problem(name, text, problems, counts, absent):
    out = restore(text)
    flat = squeeze(out)
    missing = [p for p in problems if squeeze(p) not in flat]
    notes = MORE.findall(out)
    assert len(missing) == sum(int(n) for n, _ in notes), (missing, notes, out)
    for count in counts:
        assert squeeze(count) in flat, (count, out)
    for text_absent in absent:
        assert text_absent not in out, (text_absent, out)


def test_capped_lists_name_their_kind():
    # The notes say what they left out, with the input's own numbers.
    assert MORE.findall(restore(TSC)) == [("3", "diagnostics")]
    shown = sum(1 for _, rows in ESLINT_FILES for _ in rows) - int(MORE.findall(restore(ESLINT))[0][0])
    assert MORE.findall(restore(ESLINT))[0][1] == "problems" and shown == 4


def test_tsc_total_that_contradicts_the_diagnostics_keeps_the_block():
    # "Found 9 errors" over eight diagnostics: no summary states either count on its own.
    text = TSC.replace("Found 8 errors", "Found 9 errors")
    out = restore(text)
    assert "[TSC]" not in out and "Found 9 errors in 3 files." in out


def test_cargo_run_whose_lines_do_not_settle_the_counts_stays_as_written():
    # Four of thirty tests reported and no result line: no count can be stated.
    text = ("running 30 tests\nthread 'x' panicked at src/a.rs:1:1\ntest x ... FAILED\n"
            "test y ... ok\ntest z ... ok\ntest w ... ok\n")
    assert restore(text) == text


def test_objdump_demangled_labels_and_readelf_rows():
    out = restore(OBJDUMP_DC)
    assert "$FUNC compute(int, int)" in out.splitlines() and "$FUNC run(int)" in out.splitlines()
    assert "$ASM imul %esi,%edi" in out.splitlines()
    both = restore(OBJDUMP_DC + "\n" + READELF_S)
    for row in READELF_S.splitlines()[3:]:
        assert row in both.splitlines(), (row, both)
    assert restore(READELF_S) == READELF_S
