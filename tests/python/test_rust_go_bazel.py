"""Cargo, rustc, go and Bazel output end to end through compress/decompress."""
import json
import pathlib
import sys

import pytest

import quenchlet

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
from make_rust_go_samples import cargo_workspace_log  # noqa: E402  (the token sample's generator)


def restore(text):
    return quenchlet.decompress(quenchlet.compress(text))


def compiling(n, start=0):
    return "".join(f"   Compiling crate{i} v0.1.{i} (/home/user/work/proj/crate{i})\n" for i in range(start, start + n))


def test_cargo_build_folds_to_two_lines():
    text = compiling(6) + "    Finished dev [unoptimized] target(s) in 1.2s\n"
    assert restore(text) == ("[CARGO] Compiling 6 crates (details suppressed)\n"
                             "[CARGO] Finished dev [unoptimized] target(s) in 1.2s\n")
    # Without a final line feed the result has none either.
    assert restore(text.rstrip("\n")) == ("[CARGO] Compiling 6 crates (details suppressed)\n"
                                          "[CARGO] Finished dev [unoptimized] target(s) in 1.2s")


def test_another_tools_compiling_lines_are_no_crates():
    # A Unity Editor log (written in its layout): its shader passes say "Compiling shader ..." at a line start.
    text = (pathlib.Path(__file__).resolve().parent / "fixtures" / "problem_outputs" / "unity_editor_written.log").read_text()
    restored = restore(text)
    shaders = [line for line in text.splitlines() if line.startswith("Compiling shader ")]
    assert len(shaders) == 12 and all(line in restored.splitlines() for line in shaders)
    assert "[CARGO]" not in restored


def test_cargo_test_run_summary_keeps_the_failed_test():
    text = ("running 12 tests\n" + "".join(f"test tests::case_{i} ... ok\n" for i in range(11))
            + "test tests::case_bad ... FAILED\n\nfailures:\n\n---- tests::case_bad stdout ----\n"
            "thread 'tests::case_bad' panicked at src/lib.rs:10:5\n")
    lines = restore(text).split("\n")
    assert lines[:3] == ["[TEST] Running 12 tests", "[TEST] 11 passed, 1 failed, 0 ignored (details below)",
                         "test tests::case_bad ... FAILED"]
    assert "thread 'tests::case_bad' panicked at src/lib.rs:10:5" in lines
    assert "test tests::case_3 ... ok" not in lines


def test_go_test_run_summary():
    text = ("=== RUN   TestA\n--- PASS: TestA (0.00s)\n=== RUN   TestB\n    b_test.go:10: boom\n"
            "--- FAIL: TestB (0.00s)\nFAIL\n")
    # The failure message stays under its test.
    assert restore(text) == "[GO TEST] 1 passed, 1 failed\n=== RUN   TestB\n    b_test.go:10: boom\n--- FAIL: TestB\n"


def rustc_error(code, message, path, line, label):
    return (f"error[{code}]: {message}\n  --> {path}:{line}:9\n   |\n{line} |     let total: u32 = items.len();\n"
            f"   |                      ^^^^^^^^^^^ {label}\n   |\n\n")


def test_repeated_error_codes_gain_statistics_and_keep_every_error():
    # One slice (under 2048 bytes): the statistics count the codes of a slice.
    text = (compiling(12)
            + rustc_error("E0308", "mismatched types", "/home/user/work/proj/src/main.rs", 12,
                          "expected `u32`, found `usize`")
            + rustc_error("E0425", "cannot find value `y` in this scope", "/home/user/work/proj/src/lib.rs", 30,
                          "help: a local variable with a similar name exists: `x`")
            + rustc_error("E0308", "mismatched types", "/home/user/work/proj/src/lib.rs", 44,
                          "expected `u32`, found `usize`")
            + "error: could not compile `proj` due to 3 previous errors\n"
            "For more information about an error, try `rustc --explain E0308`.\n")
    assert len(text) < 2048
    doc = json.loads(quenchlet.compress(text))
    assert "/home/user/work/proj/src" not in "".join(t.get("Text", "") for t in doc["tokens"])
    out = restore(text)
    lines = out.split("\n")
    assert ("[ERROR_STATS] error[E0308] occurred 2 times; error: could not compile `proj` due to 3 previous errors; "
            "For more information about an error, try `rustc --explain E0308`.") in lines
    assert "error[E0425]: cannot find value `y` in this scope" in lines
    # Locations come back with their paths; labelled caret lines stay, bare gutter lines go.
    assert "  --> /home/user/work/proj/src/lib.rs:30:9" in lines
    assert "   |                      ^^^^^^^^^^^ help: a local variable with a similar name exists: `x`" in lines
    assert "   |" not in lines
    assert out.startswith("[CARGO] Compiling 12 crates (details suppressed)\n")


GO_PANIC = """panic: runtime error: index out of range [5] with length 3

goroutine 1 [running]:
main.lookup(...)
\t/home/user/go/src/example.com/app/lookup.go:14
main.handler(0xc000012345, 0x3)
\t/home/user/go/src/example.com/app/handler.go:27 +0x1d
main.main()
\t/home/user/go/src/example.com/app/main.go:8 +0x2f
exit status 2
"""


@pytest.mark.parametrize("text", [
    GO_PANIC,
    GO_PANIC.rstrip("\n"),
    GO_PANIC.replace("\n", "\r\n"),
    # The main road: several paragraphs of traces.
    "\n".join([GO_PANIC.replace("lookup", f"lookup{i}") for i in range(12)]),
])
def test_go_panic_trace_round_trips(text):
    assert len(text) < 2048 or "lookup11" in text
    assert restore(text) == text


@pytest.mark.parametrize("text", [
    "service list\n  localhost:8080\ngoroutine  1 [running]:\n  db-primary.internal:5432",
    # Too little of the toolchain's shape for rust_go to claim it.
    "".join(f"step {i} of the start-up went fine\n" for i in range(12))
    + "listening on\n  localhost:8080\ngoroutine  7 [running]:\nready",
    "notes $P1 and\n\t$P2/x.go:3\n  --> $P3/main.rs:1:2\nend",
    "  --> not a location\n\t/home/user/project/some/where.go:12 +0x1f\r\nplain words",
])
def test_texts_rust_go_does_not_claim_round_trip(text):
    assert restore(text) == text


BAZEL_BUILD = """$ bazel build //app:bin
Loading: 0 packages loaded
Analyzing: target //app:bin (1 packages loaded, 0 targets configured)
INFO: Analyzed target //app:bin (12 packages loaded, 150 targets configured).
INFO: Found 1 target...
[12 / 30] Compiling app/main.cc; 1s linux-sandbox
[29 / 30] Linking app/bin; 0s linux-sandbox
Target //app:bin up-to-date:
  bazel-bin/app/bin
ERROR: /ws/app/BUILD:3:1: Linking of rule '//app:tool' failed (Exit 1)
INFO: Elapsed time: 12.345s, Critical Path: 8.90s
INFO: 30 processes: 10 internal, 20 linux-sandbox.
INFO: Build completed successfully, 30 total actions
"""


def test_bazel_build_keeps_its_telling_lines():
    lines = restore(BAZEL_BUILD).split("\n")
    assert lines[0] == "$ bazel build //app:bin"
    for kept in ["INFO: Analyzed target //app:bin (12 packages loaded, 150 targets configured).",
                 "Target //app:bin up-to-date:", "bazel-bin/app/bin",
                 "ERROR: /ws/app/BUILD:3:1: Linking of rule '//app:tool' failed (Exit 1)",
                 "INFO: Build completed successfully, 30 total actions"]:
        assert kept in lines
    assert not any(line.startswith(("Loading:", "[12 / 30]", "Analyzing:")) for line in lines)
    assert restore(BAZEL_BUILD).endswith("\n")


def test_bazel_version_output_with_a_build():
    text = ("$ bazel version\nBuild label: 7.1.0\nBuild target: @@//src/main/java/com/google/devtools/build/lib/"
            "bazel:BazelServer\nBuild time: Mon Mar 11 17:55:51 2024\n\n" + BAZEL_BUILD)
    lines = restore(text).split("\n")
    assert lines[0] == "$ bazel version"
    assert lines[1].startswith("VER 7.1.0 target=")
    assert "Target //app:bin up-to-date:" in lines
    assert "INFO: Build completed successfully, 30 total actions" in lines


def test_secret_in_a_cargo_test_run_stays_redacted():
    text = ("running 3 tests\ntest a ... ok\ntest b ... FAILED\ntest c ... ok\n\nfailures:\n\n---- b stdout ----\n"
            "thread 'b' panicked at src/lib.rs:3:5: upload with AKIAIOSFODNN7EXAMPLE refused\n")
    doc = quenchlet.compress(text)
    assert "AKIAIOSFODNN7EXAMPLE" not in doc
    assert "AKIAIOSFODNN7EXAMPLE" not in quenchlet.decompress(doc)


def test_cargo_workspace_log_compresses_and_keeps_its_failures():
    text = cargo_workspace_log(target_bytes=1 << 17)
    out = restore(text)
    assert len(out) < len(text) * 0.7
    for line in text.split("\n"):
        if line.startswith("error[E0") or (line.startswith("test ") and line.endswith("FAILED")):
            assert line in out


@pytest.mark.slow
def test_parallel_road_go_trace_round_trips():
    text = "\n".join([GO_PANIC.replace("lookup", f"lookup{i}") for i in range(4000)])
    assert len(text) >= 1 << 20
    assert restore(text) == text
