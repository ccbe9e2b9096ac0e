"""Test reports end to end: pytest runs, JUnit XML reports and SARIF logs summarised, and what must come back."""
import json
import time

import pytest

import quenchlet
from report_samples import junit_report, pytest_verbose, sarif_log


def doc_of(text):
    return json.loads(quenchlet.compress(text))


def token_text(doc):
    return "".join(t.get("Text", "") for t in doc["tokens"])


def summary_of(text):
    """The document's text, and that decompress gives exactly that text back (a summary restores as itself)."""
    doc = doc_of(text)
    restored = quenchlet.decompress(json.dumps(doc))
    assert restored == token_text(doc)
    return restored


QUIET_RUN = """============================= test session starts ==============================
platform linux -- Python 3.11.2, pytest-7.4.0, pluggy-1.3.0
rootdir: /home/dev/proj
collected 3 items

tests/test_a.py .F.                                                      [100%]

=================================== FAILURES ===================================
___________________________________ test_two ___________________________________

    def test_two():
>       assert 1 == 2
E       assert 1 == 2

tests/test_a.py:5: AssertionError
=================== 1 failed, 2 passed, 3 warnings in 0.12s ===================
"""

VERBOSE_RUN = """============================= test session starts ==============================
platform linux -- Python 3.11.2, pytest-7.4.0, pluggy-1.3.0 -- /usr/bin/python3
collected 3 items

tests/test_a.py::test_one PASSED                                         [ 33%]
tests/test_a.py::test_two FAILED                                         [ 66%]
tests/test_a.py::test_three PASSED                                       [100%]

=========================== short test summary info ============================
FAILED tests/test_a.py::test_two - assert 1 == 2
========================= 1 failed, 7 passed in 0.12s ==========================
"""

JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites>
  <testsuite name="calc" tests="3" failures="1" errors="0" skipped="1" time="0.500">
    <testcase classname="CalcTest" name="adds" time="0.100"/>
    <testcase classname="CalcTest" name="divides" time="0.200">
      <failure message="expected 2 but was 3" type="AssertionError">at CalcTest.divides(CalcTest.java:12)</failure>
    </testcase>
    <testcase classname="CalcTest" name="rounds" time="0.050"><skipped message="flaky on CI"/></testcase>
  </testsuite>
</testsuites>
"""

SARIF = json.dumps({
    "$schema": "https://json.schemastore.org/sarif-2.1.0.json",
    "version": "2.1.0",
    "runs": [{
        "tool": {"driver": {"name": "eslint"}},
        "results": [
            {"ruleId": "no-undef", "level": "error", "message": {"text": "'x' is not defined."},
             "locations": [{"physicalLocation": {"artifactLocation": {"uri": "src/app.js"},
                                                 "region": {"startLine": 3}}}]},
            {"ruleId": "no-unused-vars", "level": "warning", "message": {"text": "'y' is unused."},
             "locations": [{"physicalLocation": {"artifactLocation": {"uri": "src/util.js"},
                                                 "region": {"startLine": 9}}}]},
        ],
    }],
}, indent=1) + "\n"


def test_quiet_pytest_run_takes_counts_from_its_summary_line():
    assert len(QUIET_RUN.encode()) < 2048
    out = summary_of(QUIET_RUN)
    assert "PYTEST: passed=2 failed=1 skipped=0 errors=0 xfail=0 xpass=0\n" in out
    assert "reruns" not in out


def test_verbose_pytest_run_counts_result_lines_and_lists_failures():
    out = summary_of(VERBOSE_RUN)
    assert "PYTEST: passed=2 failed=1 skipped=0 errors=0 xfail=0 xpass=0\n" in out
    assert "FAILED tests/test_a.py::test_two\n" in out
    assert "FAILED tests/test_a.py::test_two - assert 1 == 2\n" in out


PARAMETRIZED_RUN = """============================= test session starts ==============================
platform linux -- Python 3.11.2, pytest-7.4.0, pluggy-1.3.0 -- /usr/bin/python3
collected 5 items

tests/test_p.py::test_parse[plain] PASSED                                [ 20%]
tests/test_p.py::test_parse[two words] PASSED                            [ 40%]
tests/test_p.py::test_parse[a b\\nc] SKIPPED (no parser)                [ 60%]
tests/test_p.py::test_parse[x FAILED y] FAILED                           [ 80%]
tests/test_p.py::test_parse[last one] XFAIL                              [100%]

=========================== short test summary info ============================
FAILED tests/test_p.py::test_parse[x FAILED y] - assert 1 == 2
=================== 1 failed, 2 passed, 1 skipped, 1 xfailed in 0.12s ===================
"""


def test_parametrized_ids_with_spaces_are_counted():
    out = summary_of(PARAMETRIZED_RUN)
    assert "PYTEST: passed=2 failed=1 skipped=1 errors=0 xfail=1 xpass=0\n" in out
    assert "FAILED tests/test_p.py::test_parse[x FAILED y]\n" in out


BRACKETED_RUN = """============================= test session starts ==============================
platform linux -- Python 3.11.7, pytest-9.0.3, pluggy-1.6.0 -- /usr/bin/python3
collecting ... collected 6 items

test_maven.py::test_milestones[[INFO] BUILD FAILURE] PASSED              [ 16%]
test_maven.py::test_milestones[[INFO]  T E S T S] PASSED                 [ 33%]
test_ci_log.py::test_round_trips[1-[Pipeline]\\n[pipeline] lower case\\n] PASSED [ 50%]
test_ci_log.py::test_look_alikes[3-[T+5ms] [Pipeline] the converter's form\\n] FAILED [ 66%]
test_nodejs.py::test_yarn_steps[[1/4] Resolving packages...] SKIPPED (no yarn) [ 83%]
test_nodejs.py::test_yarn_steps[[2/4] Fetching packages...] PASSED        [100%]

=========================== short test summary info ============================
FAILED test_ci_log.py::test_look_alikes[3-[T+5ms] [Pipeline] the converter's form\\n] - assert 1 == 2
=================== 1 failed, 4 passed, 1 skipped in 0.12s ===================
"""


def test_parametrized_ids_holding_brackets_are_counted():
    # Parameters that open brackets of their own ("[[INFO] ...]"), the first word of the id ending in "]".
    out = summary_of(BRACKETED_RUN)
    assert "\ncollected 6 items\n" in out  # a verbose run's "collecting ... collected" line
    assert "PYTEST: passed=4 failed=1 skipped=1 errors=0 xfail=0 xpass=0\n" in out
    assert "FAILED test_ci_log.py::test_look_alikes[3-[T+5ms] [Pipeline] the converter's form\\n]\n" in out


def test_pytest_path_tokens_restore_to_the_test_file():
    run = VERBOSE_RUN.replace("tests/test_a.py", "tests/integration/payments/test_refunds.py")
    doc = doc_of(run)
    # Each path is named once: written in place, no key.
    assert not doc["dictionary"]["paths"]
    assert "FAILED tests/integration/payments/test_refunds.py::test_two\n" in quenchlet.decompress(json.dumps(doc))


def test_junit_suite_summary():
    assert len(JUNIT.encode()) < 2048
    out = summary_of(JUNIT)
    lines = out.splitlines()
    assert lines[0] == '<?xml version="1.0" encoding="UTF-8"?>'
    assert lines[1] == "JUNIT|SUMMARY|suites=1 tests=3 failures=1 errors=0 skipped=1 time=0.500s"
    assert lines[2] == ("!JUNIT|FAIL|suite=calc test=CalcTest::divides time=0.200s msg=expected 2 but was 3 "
                        "at CalcTest.divides(CalcTest.java:12)")
    assert lines[3] == "JUNIT|SKIP|sample=CalcTest::rounds reason=flaky on CI"
    assert lines[4] == "JUNIT|SLOW|test=CalcTest::divides time=0.200s"


def test_junit_without_failures_attribute_still_counts_the_failure():
    out = summary_of(JUNIT.replace(' failures="1"', ""))
    assert "JUNIT|SUMMARY|suites=1 tests=3 failures=1 errors=0 skipped=1 time=0.500s" in out


def test_junit_written_by_pytest_gets_the_junit_summary():
    report = JUNIT.replace('name="calc"', 'name="pytest"').replace("CalcTest", "tests.test_calc")
    out = summary_of(report)
    assert "JUNIT|SUMMARY|suites=1 tests=3 failures=1" in out
    assert "!JUNIT|FAIL|suite=pytest test=tests.test_calc::divides" in out


def test_sarif_log_summary():
    assert len(SARIF.encode()) < 2048
    out = summary_of(SARIF)
    lines = out.splitlines()
    assert lines[0] == "{"
    assert lines[1] == "SARIF|SUMMARY|runs=1 results=2 error=1 warning=1 note=0 none=0 tools=eslint"
    assert lines[2] == "!SARIF|RESULT|level=error rule=no-undef loc=src/app.js:3 msg='x' is not defined."
    assert lines[3] == "!SARIF|RESULT|level=warning rule=no-unused-vars loc=src/util.js:9 msg='y' is unused."
    assert lines[4] == "SARIF|RULES|no-undef=1,no-unused-vars=1"


@pytest.mark.parametrize("text", [
    JUNIT.replace("</testcase>\n", "</testsuite>\n", 1),      # mismatched end tag
    JUNIT.replace("<skipped", "<skipped a='1' a='2'", 1),    # duplicate attribute
    JUNIT[:-40],                                              # cut inside a tag
    "eslint report follows\n" + SARIF,                        # not one JSON document
    SARIF.replace('"runs": [', '"runs": {"x": [', 1),         # runs that is no array (and broken)
], ids=["mismatch", "duplicate-attribute", "cut-in-tag", "text-before-sarif", "broken-json"])
def test_unreadable_reports_come_back_unchanged(text):
    assert quenchlet.decompress(quenchlet.compress(text)) == text


def test_nested_entity_bomb_is_cheap_and_not_expanded():
    entities = ['<!ENTITY lol "lol">'] + [
        f'<!ENTITY lol{i} "{("&lol;" if i == 1 else f"&lol{i - 1};") * 10}">' for i in range(1, 10)]
    dtd = '<?xml version="1.0"?>\n<!DOCTYPE lolz [' + "".join(entities) + "]>\n"
    for body in ('<testsuite tests="1"><testcase name="a"><failure>boom &lol9;</failure></testcase></testsuite>\n',
                 '<testsuite tests="1"><testcase name="&lol9;"/></testsuite>\n'):
        start = time.perf_counter()
        text = dtd + body
        doc = quenchlet.compress(text)
        assert time.perf_counter() - start < 0.5
        assert "lollollol" not in doc
        restored = quenchlet.decompress(doc)
        assert restored == text or "JUNIT|SUMMARY|" in restored


def test_reports_on_the_main_road_round_trip_or_summarise():
    """Texts of 2048 bytes and more are cut into paragraph slices; what is not summarised comes back."""
    for text in (junit_report(cases=60, failing=2), sarif_log(results=12)):
        assert len(text.encode()) >= 2048
        doc = doc_of(text)
        restored = quenchlet.decompress(json.dumps(doc))
        assert restored == text or "|SUMMARY|" in restored


def test_verbose_pytest_run_on_the_main_road():
    run = pytest_verbose(passing=120, failing=3)
    assert len(run.encode()) >= 2048
    out = quenchlet.decompress(quenchlet.compress(run))
    assert "PYTEST: passed=" in out
    assert out.count("\nFAILED ") >= 3


@pytest.mark.parametrize("text", [
    JUNIT.replace("expected 2 but was 3", "login failed for key AKIAIOSFODNN7EXAMPLE"),
    SARIF.replace("'x' is not defined.", "hard-coded key AKIAIOSFODNN7EXAMPLE"),
    VERBOSE_RUN.replace("assert 1 == 2", "assert key == 'AKIAIOSFODNN7EXAMPLE'"),
], ids=["junit", "sarif", "pytest"])
def test_secrets_in_summaries_are_redacted(text):
    doc = quenchlet.compress(text)
    assert "AKIAIOSFODNN7EXAMPLE" not in doc
    assert "AKIAIOSFODNN7EXAMPLE" not in quenchlet.decompress(doc)


@pytest.mark.slow
def test_large_pytest_run_on_the_parallel_road_is_summarised_the_same_every_time():
    run = pytest_verbose(passing=14000, failing=40)
    assert len(run.encode()) >= 1 << 20
    first = quenchlet.compress(run)

    def without_timing(doc):  # the one field that measures the run rather than the input
        doc = json.loads(doc)
        doc["metadata"].pop("processing_time_ms")
        return doc

    assert without_timing(quenchlet.compress(run)) == without_timing(first)
    out = quenchlet.decompress(first)
    assert "PYTEST: passed=" in out
    assert len(out) < len(run) // 4


def test_junit_report_without_repeated_lines_is_summarised_on_the_main_road():
    """One paragraph slice (no blank line, no line repeated): the whole report reaches the summariser."""
    cases = "\n".join(f'    <testcase classname="pkg.mod{i % 7}" name="test_{i}" time="0.0{i % 10}"/>'
                      for i in range(300))
    report = ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n'
              '  <testsuite name="go-tests" tests="300" failures="0" time="4.2">\n'
              f"{cases}\n  </testsuite>\n</testsuites>\n")
    assert len(report.encode()) >= 2048
    out = summary_of(report)
    assert out == ('<?xml version="1.0" encoding="UTF-8"?>\n'
                   "JUNIT|SUMMARY|suites=1 tests=300 failures=0 errors=0 skipped=0 time=4.200s\n")
