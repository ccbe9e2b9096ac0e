"""Outputs of summarised tools for the summary tests.

Made on a Linux machine: cargo test (a failing unit test and a failing integration test, with and without
--nocapture), objdump -dC and readelf -s of a small C++ object, and two Python tracebacks. The tools not
installed here (tsc, ESLint, Jest, go, Bazel, Gradle, dotnet) are written in their documented layouts.
"""

# RUST_BACKTRACE=0 cargo test --no-fail-fast -- --nocapture
CARGO_NOCAPTURE = """\
    Finished `test` profile [unoptimized + debuginfo] target(s) in 0.02s
     Running unittests src/lib.rs (target/debug/deps/integ_demo-adacb80a44d46608)

running 2 tests

thread 'tests::bad' (15331) panicked at src/lib.rs:3:79:
f must be two
note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace
test tests::bad ... FAILED
test tests::ok ... ok

failures:

failures:
    tests::bad

test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s

error: test failed, to rerun pass `--lib`
     Running tests/integ.rs (target/debug/deps/integ-4265f0fd10f0f3b9)

running 3 tests
test adds ... ok
computing

thread 'subtracts' (15337) panicked at tests/integ.rs:4:41:
assertion `left == right` failed: subtraction is off
  left: 2
 right: 1
note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace
test subtracts ... FAILED
test multiplies ... ok

failures:

failures:
    subtracts

test result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s

error: test failed, to rerun pass `--test integ`
   Doc-tests integ_demo

running 0 tests

test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s

error: 2 targets failed:
    `--lib`
    `--test integ`
"""

# RUST_BACKTRACE=0 cargo test --no-fail-fast
CARGO_PLAIN = """\
    Finished `test` profile [unoptimized + debuginfo] target(s) in 0.02s
     Running unittests src/lib.rs (target/debug/deps/integ_demo-adacb80a44d46608)

running 2 tests
test tests::ok ... ok
test tests::bad ... FAILED

failures:

---- tests::bad stdout ----

thread 'tests::bad' (15352) panicked at src/lib.rs:3:79:
f must be two
note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace


failures:
    tests::bad

test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s

error: test failed, to rerun pass `--lib`
     Running tests/integ.rs (target/debug/deps/integ-4265f0fd10f0f3b9)

running 3 tests
test subtracts ... FAILED
test multiplies ... ok
test adds ... ok

failures:

---- subtracts stdout ----
computing

thread 'subtracts' (15357) panicked at tests/integ.rs:4:41:
assertion `left == right` failed: subtraction is off
  left: 2
 right: 1
note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace


failures:
    subtracts

test result: FAILED. 2 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.01s

error: test failed, to rerun pass `--test integ`
   Doc-tests integ_demo

running 0 tests

test result: ok. 0 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s

error: 2 targets failed:
    `--lib`
    `--test integ`
"""

# g++ -O1 -c calc.cpp && objdump -dC calc.o
OBJDUMP_DC = """\

calc.o:     file format elf64-x86-64


Disassembly of section .text:

0000000000000000 <compute(int, int)>:
   0:\t0f af fe             \timul   %esi,%edi
   3:\t8d 47 03             \tlea    0x3(%rdi),%eax
   6:\tc3                   \tret

0000000000000007 <run(int)>:
   7:\t8d 47 01             \tlea    0x1(%rdi),%eax
   a:\t0f af c7             \timul   %edi,%eax
   d:\t8d 44 00 06          \tlea    0x6(%rax,%rax,1),%eax
  11:\tc3                   \tret
"""

# readelf -s calc.o
READELF_S = """\

Symbol table '.symtab' contains 5 entries:
   Num:    Value          Size Type    Bind   Vis      Ndx Name
     0: 0000000000000000     0 NOTYPE  LOCAL  DEFAULT  UND\x20
     1: 0000000000000000     0 FILE    LOCAL  DEFAULT  ABS calc.cpp
     2: 0000000000000000     0 SECTION LOCAL  DEFAULT    1 .text
     3: 0000000000000000     7 FUNC    GLOBAL DEFAULT    1 _Z7computeii
     4: 0000000000000007    11 FUNC    GLOBAL DEFAULT    1 _Z3runi
"""

# two caught ValueErrors printed with traceback.print_exc()
PY_TRACEBACKS = """\
Traceback (most recent call last):
  File "/tmp/sb/py/app.py", line 13, in <module>
    f(arg)
  File "/tmp/sb/py/app.py", line 2, in parse_port
    return int(v)
           ^^^^^^
ValueError: invalid literal for int() with base 10: '80a'
Traceback (most recent call last):
  File "/tmp/sb/py/app.py", line 13, in <module>
    f(arg)
  File "/tmp/sb/py/app.py", line 7, in parse_ratio
    raise ValueError(f"ratio out of range: {r}")
ValueError: ratio out of range: 1.5
"""

# ---- Documented layouts --------------------------------------------------------------------------------

# npm run typecheck: tsc --noEmit (pretty diagnostics, each with its code frame; tsc 5 closes with a per-file
# table), then npm's own failure lines.
TSC = "$ npm run typecheck\n\n> shop@1.0.0 typecheck\n> tsc --noEmit\n\n" + "".join(
    f"src/{f}.ts:{n}:5 - error TS2322: Type 'string' is not assignable to type 'number'.\n\n"
    f"{n}     total = \"{n}\";\n       ~~~~~\n\n"
    for f, n in [("app", 10), ("app", 14), ("app", 22), ("util", 3), ("util", 8), ("cart", 41), ("cart", 57),
                 ("cart", 60)]
) + ("Found 8 errors in 3 files.\n\nErrors  Files\n     3  src/app.ts:10\n     2  src/util.ts:3\n"
     "     3  src/cart.ts:41\n\nnpm ERR! code ELIFECYCLE\nnpm ERR! errno 2\nnpm ERR! shop@1.0.0 typecheck: `tsc --noEmit`\n"
     "npm ERR! Exit status 2\n")

ESLINT_FILES = [
    ("/home/dev/shop/src/index.js", [
        (3, 7, "error", "'config' is assigned a value but never used", "no-unused-vars"),
        (9, 12, "error", "Expected '===' and instead saw '=='", "eqeqeq"),
        (14, 1, "warning", "Unexpected console statement", "no-console"),
        (21, 5, "error", "'fetchUser' is not defined", "no-undef"),
        (30, 9, "error", "Expected '===' and instead saw '=='", "eqeqeq"),
        (33, 3, "warning", "Unexpected console statement", "no-console"),
        (40, 14, "error", "Missing semicolon", "semi"),
        (44, 2, "error", "Unreachable code", "no-unreachable"),
    ]),
    ("/home/dev/shop/src/cart.js", [
        (2, 10, "error", "'lodash' is defined but never used", "no-unused-vars"),
        (7, 3, "warning", "Unexpected console statement", "no-console"),
        (12, 18, "error", "Expected '===' and instead saw '!='", "eqeqeq"),
        (19, 1, "error", "'total' is already declared", "no-redeclare"),
        (25, 7, "warning", "Unexpected alert", "no-alert"),
        (31, 22, "error", "Missing semicolon", "semi"),
        (36, 4, "error", "'price' is not defined", "no-undef"),
    ]),
]

# eslint src (the default "stylish" report).
ESLINT = "$ eslint src\n\n" + "".join(
    path + "\n" + "".join(f"  {f'{line}:{col}':<6} {sev:<7}  {msg}  {rule}\n" for line, col, sev, msg, rule in rows)
    + "\n" for path, rows in ESLINT_FILES
) + ("\u2716 15 problems (11 errors, 4 warnings)\n"
     "  3 errors and 0 warnings potentially fixable with the `--fix` option.\n\n")

# jest: suites that log to the console, so the PASS lines stand apart from the totals.
JEST_CONSOLE = """\
$ jest
PASS src/cart.test.js
PASS src/price.test.js
  console.log
    loading fixtures from /home/dev/shop/fixtures

      at Object.log (src/fixtures.js:12:11)

PASS src/user.test.js

Test Suites: 3 passed, 3 total
Tests:       17 passed, 17 total
Snapshots:   0 total
Time:        2.481 s
Ran all test suites.
"""

# jest with a failing suite.
JEST_FAIL = """\
$ jest
PASS src/cart.test.js
FAIL src/math.test.js
  \u25cf math \u203a adds two numbers

    expect(received).toBe(expected) // Object.is equality

    Expected: 4
    Received: 5

      3 | test('adds two numbers', () => {
    > 4 |   expect(add(2, 2)).toBe(4);
        |                     ^
      5 | });

      at Object.toBe (src/math.test.js:4:21)

Test Suites: 1 failed, 1 passed, 2 total
Tests:       1 failed, 6 passed, 7 total
Snapshots:   0 total
Time:        1.204 s
Ran all test suites.
"""

# go test -v ./... (a failing test, and a table test with a failing subtest).
GO_TEST = """\
=== RUN   TestAdd
--- PASS: TestAdd (0.00s)
=== RUN   TestSub
    calc_test.go:10: got 3, want 2
--- FAIL: TestSub (0.00s)
=== RUN   TestNeg
=== RUN   TestNeg/negative
    calc_test.go:21: neg(-1) = 1, want -1
=== RUN   TestNeg/zero
--- FAIL: TestNeg (0.00s)
    --- FAIL: TestNeg/negative (0.00s)
    --- PASS: TestNeg/zero (0.00s)
=== RUN   TestMul
    calc_test.go:30: checking 3 cases
--- PASS: TestMul (0.00s)
FAIL
exit status 1
FAIL\texample.com/calc\t0.004s
"""

# bazel test //pkg:calc_test --test_output=errors (a gtest binary).
BAZEL_TEST = """\
$ bazel test //pkg:calc_test --test_output=errors
INFO: Analyzed target //pkg:calc_test (0 packages loaded, 0 targets configured).
INFO: Found 1 test target...
FAIL: //pkg:calc_test (see /home/dev/.cache/bazel/_bazel_dev/8f3a/execroot/_main/bazel-out/k8-fastbuild/testlogs/pkg/calc_test/test.log)
INFO: From Testing //pkg:calc_test:
==================== Test output for //pkg:calc_test:
Running main() from gmock_main.cc
[==========] Running 2 tests from 1 test suite.
[----------] Global test environment set-up.
[----------] 2 tests from Calc
[ RUN      ] Calc.Adds
pkg/calc_test.cc:8: Failure
Expected equality of these values:
  add(2, 2)
    Which is: 5
  4
[  FAILED  ] Calc.Adds (0 ms)
[ RUN      ] Calc.Subtracts
[       OK ] Calc.Subtracts (0 ms)
[----------] 2 tests from Calc (0 ms total)

[----------] Global test environment tear-down
[==========] 2 tests from 1 test suite ran. (0 ms total)
[  PASSED  ] 1 test.
[  FAILED  ] 1 test, listed below:
[  FAILED  ] Calc.Adds

 1 FAILED TEST
================================================================================
Target //pkg:calc_test up-to-date:
  bazel-bin/pkg/calc_test
INFO: Elapsed time: 2.112s, Critical Path: 1.87s
INFO: 4 processes: 2 internal, 2 linux-sandbox.
INFO: Build completed, 1 test FAILED, 4 total actions
//pkg:calc_test                                                          FAILED in 0.3s
  /home/dev/.cache/bazel/_bazel_dev/8f3a/execroot/_main/bazel-out/k8-fastbuild/testlogs/pkg/calc_test/test.log

Executed 1 out of 1 test: 1 test fails locally.
"""

# A CI job: ./gradlew build, then a coverage check step of its own.
GRADLE_THEN_COVERAGE = """\
$ ./gradlew build
> Task :app:compileJava
> Task :app:processResources
> Task :app:classes
> Task :app:jar
> Task :app:compileTestJava
> Task :app:test
> Task :app:check
> Task :app:build

BUILD SUCCESSFUL in 14s
8 actionable tasks: 8 executed
$ python3 ci/check_coverage.py app/build/reports/jacoco/test/jacocoTestReport.xml
Reading app/build/reports/jacoco/test/jacocoTestReport.xml
Total line coverage 68.3% is below the required minimum of 80%
Coverage check did not pass
"""

# dotnet run of a program installed under "Program Files (x86)".
DOTNET_FRAMES = """\
Unhandled exception. System.DivideByZeroException: Attempted to divide by zero.
   at Calc.Program.Divide(Int32 a, Int32 b) in C:\\Program Files (x86)\\Calc\\src\\Program.cs:line 12
   at Calc.Program.Sum(Int32[] values) in C:\\Program Files (x86)\\Calc\\src\\Program.cs:line 21
   at Calc.Program.Main(String[] args) in C:\\Program Files (x86)\\Calc\\src\\Program.cs:line 6
"""


def json_service_log():
    lines = []
    for i in range(15):
        severity, event = "info", f"order {1040 + i} shipped"
        if i == 7:
            severity, event = "error", "upstream timeout calling inventory"
        lines.append(f'{{"time":"2026-12-14T10:00:{i:02d}Z","severity":"{severity}","event":"{event}",'
                     f'"region":"eu-west-1"}}')
    return "\n".join(lines) + "\n"


# A JSON service log of 15 lines whose only error is in the middle.
JSON_LOG = json_service_log()

# go test -json ./... (a failing test's output events).
GO_TEST_JSON = "".join(
    line + "\n" for line in [
        '{"Time":"2026-12-14T10:00:00Z","Action":"start","Package":"example.com/calc"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"run","Package":"example.com/calc","Test":"TestAdd"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Test":"TestAdd","Output":"=== RUN   TestAdd\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Test":"TestAdd","Output":"--- PASS: TestAdd (0.00s)\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"pass","Package":"example.com/calc","Test":"TestAdd","Elapsed":0}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"run","Package":"example.com/calc","Test":"TestSub"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Test":"TestSub","Output":"=== RUN   TestSub\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Test":"TestSub","Output":"    calc_test.go:10: got 3, want 2\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Test":"TestSub","Output":"--- FAIL: TestSub (0.00s)\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"fail","Package":"example.com/calc","Test":"TestSub","Elapsed":0}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Output":"FAIL\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Output":"FAIL\\texample.com/calc\\t0.004s\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"fail","Package":"example.com/calc","Elapsed":0.004}',
    ])

# go test -json ./... where one package does not build.
GO_TEST_JSON_BUILD_FAILED = "".join(
    line + "\n" for line in [
        '{"Time":"2026-12-14T10:00:00Z","Action":"start","Package":"example.com/calc"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Output":"# example.com/calc\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Output":"./calc.go:3:2: undefined: foo\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"output","Package":"example.com/calc","Output":"FAIL\\texample.com/calc [build failed]\\n"}',
        '{"Time":"2026-12-14T10:00:00Z","Action":"fail","Package":"example.com/calc","Elapsed":0}',
        '{"Time":"2026-12-14T10:00:01Z","Action":"start","Package":"example.com/shop"}',
        '{"Time":"2026-12-14T10:00:01Z","Action":"run","Package":"example.com/shop","Test":"TestCart"}',
        '{"Time":"2026-12-14T10:00:01Z","Action":"output","Package":"example.com/shop","Test":"TestCart","Output":"=== RUN   TestCart\\n"}',
        '{"Time":"2026-12-14T10:00:01Z","Action":"output","Package":"example.com/shop","Test":"TestCart","Output":"--- PASS: TestCart (0.00s)\\n"}',
        '{"Time":"2026-12-14T10:00:01Z","Action":"pass","Package":"example.com/shop","Test":"TestCart","Elapsed":0}',
        '{"Time":"2026-12-14T10:00:01Z","Action":"output","Package":"example.com/shop","Output":"ok  \\texample.com/shop\\t0.002s\\n"}',
        '{"Time":"2026-12-14T10:00:01Z","Action":"pass","Package":"example.com/shop","Elapsed":0.002}',
    ])
