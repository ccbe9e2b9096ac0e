"""Generated test-report samples: a verbose pytest run, a JUnit XML report and a SARIF log."""
import json


def pytest_verbose(passing=500, failing=5):
    """A verbose pytest run: header, one result line per test, failure sections, short summary."""
    total = passing + failing
    lines = [
        "============================= test session starts ==============================",
        "platform linux -- Python 3.11.4, pytest-7.4.3, pluggy-1.3.0 -- /usr/bin/python3",
        "cachedir: .pytest_cache",
        "rootdir: /home/runner/work/shop/shop",
        "configfile: pyproject.toml",
        "plugins: cov-4.1.0, xdist-3.3.1",
        f"collected {total} items",
        "",
    ]
    failed = []
    modules = ["tests/unit/test_orders.py", "tests/unit/test_billing.py", "tests/integration/test_checkout_flow.py",
               "tests/unit/test_inventory.py", "tests/api/test_endpoints.py"]
    for i in range(total):
        module = modules[i % len(modules)]
        name = f"test_case_{i:03d}_handles_input"
        status = "FAILED" if i % (total // failing) == 7 and len(failed) < failing else "PASSED"
        if status == "FAILED":
            failed.append((module, name, i))
        pct = (i + 1) * 100 // total
        lines.append(f"{module}::{name} {status}{' ' * max(1, 60 - len(module) - len(name))}[{pct:3d}%]")
    lines += ["", "=================================== FAILURES ==================================="]
    for module, name, i in failed:
        lines += [
            f"_____________________________ {name} _____________________________",
            "",
            "    def " + name + "():",
            f"        order = make_order(items={i % 7 + 1})",
            "        total = compute_total(order)",
            f">       assert total == {i * 3}",
            f"E       assert {i * 3 + 1} == {i * 3}",
            f"E        +  where {i * 3 + 1} = compute_total(Order(id={i}))",
            "",
            f"{module}:{40 + i % 30}: AssertionError",
        ]
    lines += ["=========================== short test summary info ============================"]
    for module, name, i in failed:
        lines.append(f"FAILED {module}::{name} - assert {i * 3 + 1} == {i * 3}")
    lines.append(f"======================== {len(failed)} failed, {total - len(failed)} passed in 12.34s "
                 "========================")
    return "\n".join(lines) + "\n"


def junit_report(cases=500, failing=5, pytest_written=False):
    """A JUnit XML report of one suite; the failing cases carry a message and a stack trace."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<testsuites>"]
    name = "pytest" if pytest_written else "com.example.shop.OrderServiceTest"
    out.append(f'  <testsuite name="{name}" tests="{cases}" failures="{failing}" errors="0" skipped="0" '
               f'time="{cases * 0.013:.3f}" timestamp="2024-05-01T10:00:00" hostname="build-agent-7">')
    step = cases // failing
    for i in range(cases):
        cls = f"com.example.shop.OrderServiceTest{i % 9}"
        if i % step == 3:
            out.append(f'    <testcase name="computesTotal{i}" classname="{cls}" time="0.{i % 97:03d}">')
            out.append(f'      <failure message="expected:&lt;{i}&gt; but was:&lt;{i + 1}&gt;" '
                       'type="org.opentest4j.AssertionFailedError">org.opentest4j.AssertionFailedError: '
                       f"expected: &lt;{i}&gt; but was: &lt;{i + 1}&gt;")
            out.append(f"\tat {cls}.computesTotal{i}({cls.rsplit('.', 1)[1]}.java:{40 + i % 50})")
            out.append("\tat java.base/java.lang.reflect.Method.invoke(Method.java:568)</failure>")
            out.append("    </testcase>")
        else:
            out.append(f'    <testcase name="computesTotal{i}" classname="{cls}" time="0.{i % 97:03d}"/>')
    out += ["  </testsuite>", "</testsuites>"]
    return "\n".join(out) + "\n"


def sarif_log(results=60):
    """A pretty-printed SARIF log of one run, shaped as a code scanner writes it: rule metadata in the
    driver, and per result its rule, message, location and fingerprints."""
    rules = ["py/unused-import", "py/sql-injection", "py/clear-text-logging", "py/empty-except", "py/weak-crypto"]
    levels = ["warning", "error", "note", "warning"]
    res = []
    for i in range(results):
        rule = i % len(rules)
        res.append({
            "ruleId": rules[rule],
            "ruleIndex": rule,
            "level": levels[i % len(levels)],
            "message": {"text": f"Finding number {i} in module {i % 11}: review this code path."},
            "locations": [{"physicalLocation": {
                "artifactLocation": {"uri": f"src/shop/module_{i % 11}.py", "uriBaseId": "%SRCROOT%", "index": i % 11},
                "region": {"startLine": 10 + i, "startColumn": 5, "endColumn": 30}}}],
            "partialFingerprints": {"primaryLocationLineHash": f"{i * 7919:016x}:1",
                                    "primaryLocationStartColumnFingerprint": str(i % 4)},
        })
    doc = {
        "$schema": "https://json.schemastore.org/sarif-2.1.0.json",
        "version": "2.1.0",
        "runs": [{
            "tool": {"driver": {
                "name": "CodeQL", "organization": "GitHub", "semanticVersion": "2.15.0",
                "rules": [{"id": r, "name": r.split("/")[1],
                           "shortDescription": {"text": f"Check {r}"},
                           "fullDescription": {"text": f"Finds code that {r.split('/')[1].replace('-', ' ')} affects."},
                           "defaultConfiguration": {"enabled": True, "level": "warning"},
                           "properties": {"tags": ["security", "maintainability"], "precision": "high"}}
                          for r in rules]}},
            "invocations": [{"executionSuccessful": True, "toolExecutionNotifications": []}],
            "results": res,
        }],
    }
    return json.dumps(doc, indent=2) + "\n"
