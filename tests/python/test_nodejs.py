"""JavaScript toolchain output through compress: install, tsc, ESLint, webpack, Jest and Vitest summaries."""
import json

import pytest

import quenchlet


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def lines_of(text):
    return text.split("\n")


def npm_install(deprecations):
    warns = "".join(f"npm WARN deprecated pkg{i}@1.0.{i}: this package is no longer supported\n"
                    for i in range(deprecations))
    return ("$ npm install\n" + warns + "\nadded 120 packages in 3s\n\n"
            "14 packages are looking for funding\n  run `npm fund` for details\n")


def test_npm_install_drops_two_deprecations_and_counts_three():
    out = round_trip(npm_install(2))
    assert lines_of(out) == ["$ npm install", "added 120 packages in 3s", ""]
    out = round_trip(npm_install(3))
    assert lines_of(out) == ["$ npm install", "[NPM] 3 deprecation warnings suppressed", "added 120 packages in 3s", ""]


def test_npm_install_keeps_the_vulnerability_verdict_and_what_follows():
    text = npm_install(4) + "found 0 vulnerabilities\nnpm run build finished\n"
    out = round_trip(text)
    assert lines_of(out)[1:5] == ["[NPM] 4 deprecation warnings suppressed", "added 120 packages in 3s",
                                  "found 0 vulnerabilities", "npm run build finished"]


YARN = (
    "yarn install v1.22.19\n"
    "[1/4] Resolving packages...\n"
    "warning react-scripts > jest > jsdom@16.7.0: deprecated\n"
    "[2/4] Fetching packages...\n"
    "[3/4] Linking dependencies...\n"
    "[4/4] Building fresh packages...\n"
    "success Saved lockfile.\n"
    "Done in 12.31s.\n"
)


def test_yarn_install_becomes_counts_and_its_done_line():
    assert lines_of(round_trip(YARN)) == ["[YARN] install warnings=1 steps=4", "Done in 12.31s.", ""]


def test_pnpm_install_keeps_packages_last_progress_and_done():
    text = ("pnpm install\n WARN  deprecated request@2.88.2: request has been deprecated\n"
            "Packages: +312\n" + "".join(f"Progress: resolved {i}, reused {i}, downloaded 0, added {i}\n"
                                          for i in (100, 200, 312)) + "Done in 4.2s\n")
    assert lines_of(round_trip(text)) == [
        "pnpm install", "[PNPM] install deprecated=1 Packages: +312",
        "Progress: resolved 312, reused 312, downloaded 0, added 312", "Done in 4.2s", ""]


TSC = (
    "> tsc --noEmit\n"
    "src/app.ts:10:5 - error TS2322: Type 'string' is not assignable to type 'number'.\n"
    "\n"
    "10     count = 'x';\n"
    "       ~~~~~\n"
    "\n"
    "src/util.ts:3:1 - error TS2304: Cannot find name 'foo'.\n"
    "\n"
    "3 foo();\n"
    "  ~~~\n"
    "\n"
    "Found 2 errors in 2 files.\n"
)


def test_tsc_diagnostics_lose_their_code_frames():
    assert lines_of(round_trip(TSC)) == [
        "> tsc --noEmit", "[TSC] 2 errors, 0 warnings",
        "src/app.ts:10:5 - error TS2322: Type 'string' is not assignable to type 'number'.",
        "src/util.ts:3:1 - error TS2304: Cannot find name 'foo'.", ""]


def eslint_report():
    problems = ([("error", "'x' is defined but never used", "no-unused-vars")] * 5 +
                [("error", "Expected '===' and instead saw '=='", "eqeqeq")] * 3 +
                [("warning", "Unexpected console statement", "no-console")] * 4)
    body = "".join(f"  {i + 1}:{i + 3}  {sev}  {msg}  {rule}\n" for i, (sev, msg, rule) in enumerate(problems))
    return ("$ eslint src\n\n/home/dev/app/src/index.js\n" + body +
            "\n\u2716 12 problems (8 errors, 4 warnings)\n")


def test_eslint_report_of_twelve_problems():
    out = lines_of(round_trip(eslint_report()))
    assert out[:4] == ["$ eslint src", "", "[ESLINT] 12 problems (8 errors, 4 warnings)",
                       "[ESLINT] Top errors: no-unused-vars (5), eqeqeq (3)"]
    assert out[4] == "/home/dev/app/src/index.js"
    assert out[5:8] == ["  1:3  error  'x' is defined but never used  no-unused-vars",
                        "  2:4  error  'x' is defined but never used  no-unused-vars",
                        "  3:5  error  'x' is defined but never used  no-unused-vars"]
    # Four problem lines shown under the file line: the other eight are counted.
    assert out[9:] == ["\u2026 8 more problems not shown", ""]


JEST = (
    "$ jest\n"
    "PASS src/a.test.js\n"
    "PASS src/b.test.js\n"
    "\n"
    "Test Suites: 2 passed, 2 total\n"
    "Tests:       10 passed, 10 total\n"
    "Snapshots:   0 total\n"
    "Time:        1.5 s\n"
    "\n"
    "Ran all test suites.\n"
)


def test_jest_run_becomes_one_line():
    assert lines_of(round_trip(JEST)) == ["$ jest", "[JEST] Tests: 10 passed, 0 failed, 0 skipped (10 total, 1.5)", ""]


VITEST = (
    "$ vitest run\n"
    " \u2713 src/a.test.ts (3 tests) 5ms\n"
    " \u2717 src/b.test.ts (2 tests | 1 failed) 7ms\n"
    "\n"
    " FAIL  src/b.test.ts > sum > adds\n"
    "AssertionError: expected 3 to be 4\n"
    "\n"
    " Test Files  1 failed | 1 passed (2)\n"
    "      Tests  4 passed | 1 failed (5)\n"
    "   Duration  412ms\n"
)


def test_vitest_run_lists_failures_with_details():
    assert lines_of(round_trip(VITEST)) == [
        "$ vitest run", "[VITEST] Tests: 4 passed, 1 failed (5 total, 412ms)",
        "[VITEST] Failed: src/b.test.ts (see details below)",
        " FAIL  src/b.test.ts > sum > adds", "AssertionError: expected 3 to be 4", "", ""]


WEBPACK5 = (
    "$ webpack --mode production\n"
    "asset main.js 14.2 KiB [emitted] [minimized] (name: main)\n"
    "asset vendor.js 120 KiB [emitted] [minimized] (name: vendor)\n"
    "asset extra.js 2 KiB [emitted]\n"
    "  12 modules\n"
    "webpack 5.88.0 compiled successfully in 1500ms\n"
)


def test_webpack_report_counts_modules_and_names_two_assets():
    assert lines_of(round_trip(WEBPACK5)) == [
        "$ webpack --mode production", "[WEBPACK] Built 12 modules in 1.500s (details suppressed)",
        "[WEBPACK] Main assets: main.js (14.2), vendor.js (120)", ""]


@pytest.mark.parametrize("text", [
    "npm notice: nothing to do here\r\nsee node_modules for details\r\nlast line without an end",
    "npm ci\n$M1 and \\$P2 literal text\nnode_modules/.bin/tsc\n",
    "yarn run lint\n\nwarning no summary follows\nDone\n",
])
def test_text_no_stage_takes_comes_back_unchanged(text):
    assert round_trip(text) == text


def test_main_road_keeps_final_line_state_and_surrounding_lines():
    filler = "".join(f"npm info step {i}: running lifecycle hook for package-{i}\n" for i in range(60))
    install = "".join(f"npm WARN deprecated pkg{i}@1.0.{i}: no longer supported\n" for i in range(3))
    install += "added 120 packages in 3s\nfound 0 vulnerabilities\n"
    jest = "PASS src/a.test.js\nPASS src/b.test.js\nTests:       10 passed, 10 total\nTime:        1.5 s"
    text = filler + install + filler.replace("step", "stage") + jest
    assert len(text) > 2048
    out = round_trip(text)
    assert out == (filler + "[NPM] 3 deprecation warnings suppressed\nadded 120 packages in 3s\nfound 0 vulnerabilities\n"
                   + filler.replace("step", "stage") + "[JEST] Tests: 10 passed, 0 failed, 0 skipped (10 total, 1.5)")


def test_vite_build_marks_give_no_test_summary():
    text = ("> vite build\nvite v5.0.0 building for production...\n\u2713 42 modules transformed.\n"
            "\u2713 built in 1.23s\nnpm run preview to check the output\n")
    assert "[VITEST]" not in round_trip(text)



def plugins_that_rewrote(text, tmp_path):
    audit = tmp_path / "audit.jsonl"
    quenchlet._compress_audited(text, str(audit))
    return {e["plugin_id"] for e in json.loads(audit.read_text().splitlines()[-1])["plugin_effects"]}


@pytest.mark.parametrize("step", ["Building CXX object src/core/CMakeFiles/core.dir/parser_{i}.cpp.o",
                                  "Linking CXX executable bin/tool_{i}",
                                  "Building C object lib/json/CMakeFiles/json.dir/table_{i}.c.o"])
def test_a_ninja_step_is_no_yarn_step(step, tmp_path):
    """yarn's "[1/4] Resolving packages" shape is no claim on a build's "[N/M] Building ..." lines."""
    text = "".join(f"[{i}/400] {step.format(i=i)}\n" for i in range(1, 401))
    assert "nodejs" not in plugins_that_rewrote(text, tmp_path)
    out = round_trip(text)
    assert all(f"[{i}/400] " in out for i in range(1, 401))


@pytest.mark.parametrize("line", ["[1/4] Resolving packages...", "[2/4] \U0001f69a  Fetching packages...",
                                  "[3/4] Linking dependencies...", "[4/4] Building fresh packages..."])
def test_yarn_steps_still_claim(line, tmp_path):
    text = "warning react-scripts > jest > jsdom@16.7.0: deprecated\n" + line + "\nsuccess Saved lockfile.\n"
    assert "nodejs" in plugins_that_rewrote(text, tmp_path)
