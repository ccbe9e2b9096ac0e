"""Summaries and unwrapped records of real tool output through the full registry: every problem line a
summary stands for comes back or is counted in a "… N more <kind> not shown" line, each summary's counts
equal its input's, and a line unwrapped from its envelope keeps its time, level and source.

The outputs under fixtures/problem_outputs were made on a Linux machine: terraform 1.11 (terraform_data
resources, a failing local-exec provisioner), pytest 9, javac 17, ansible-core (three local hosts), nginx
1.22 and redis 7.0 on 127.0.0.1. The GitHub Actions frame around the javac run, the Helm and Pulumi runs,
the .NET builds and the cloud exports are written in those tools' documented layouts."""
import json
import pathlib
import re

import pytest

import quenchlet

FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "problem_outputs"
ANSI = re.compile(r"\x1b\[[0-9;]*m")
MORE = re.compile(r"^\u2026 (\d+) more (\w[\w ]*?) not shown$", re.M)


def fixture(name):
    return (FIXTURES / name).read_text(encoding="utf-8")


def restore(text):
    return quenchlet.decompress(quenchlet.compress(text))


def squeezed(text):
    return re.sub(r"\s+", " ", ANSI.sub("", text)).strip()


def more_counts(restored):
    counts = {}
    for n, kind in MORE.findall(restored):
        counts[kind] = counts.get(kind, 0) + int(n)
    return counts


def missing(lines, restored):
    flat = squeezed(restored)
    return [line for line in lines if squeezed(line) not in flat]


# ---- summaries: problem lines kept or counted -------------------------------------------------------------

PROBLEM = re.compile(r"error|fail|fatal|exception|panic|timeout|not found", re.I)

RUNNER_STAMP = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+Z ")

# Real outputs whose problem lines a summary quotes as written (or that no summary takes, on the road their
# size gives them): each line reporting a problem comes back, or a "… N more" line counts it. (A CI
# runner's own time stamps are its frame, not the line's.) The outputs a summary restates in its own
# records have their own tests below.
AS_WRITTEN = ["github_actions_javac_raw.txt",
              "terraform_apply_failed.txt", "terraform_apply_failed_short.txt", "terraform_plan_errors.txt",
              "helm_install_two_errors.txt", "nginx_access.log", "nginx_access_timed.log", "nginx_error.log",
              "ansible_playbook_failed.txt"]


@pytest.mark.parametrize("name", AS_WRITTEN)
def test_every_problem_line_comes_back_or_is_counted(name):
    text = fixture(name)
    out = restore(text)
    problems = [RUNNER_STAMP.sub("", line) for line in ANSI.sub("", text).split("\n") if PROBLEM.search(line)]
    # A line Terraform wrapped inside its box reads the same without the box.
    problems = [line.strip(" \u2502\u2577\u2575") for line in problems]
    if name.startswith("ansible"):  # the recap's counters are squeezed into one RECAP line
        problems = [line for line in problems if not re.match(r"^\S+\s+: ok=", line)]
    gone = missing(problems, out)
    assert len(gone) <= sum(more_counts(out).values()), gone[:5]


def failing_tests(text):
    """Distinct (kind, test) of pytest's short summary: FAILED and ERROR lines."""
    return {(m.group(1), m.group(2)) for m in re.finditer(r"^(FAILED|ERROR) (\S+)", text, re.M)}


@pytest.mark.parametrize("name", ["pytest_27_failures.txt", "pytest_27_failures_verbose.txt"])
def test_pytest_names_each_failing_test_or_counts_it(name):
    # Long runs, on the main road: whatever part a summary takes, each failing test is named or counted.
    text = fixture(name)
    out = restore(text)
    tests = failing_tests(text)
    assert len(tests) == 29
    named = {t for t in tests if t[1].split("::")[-1] in out}
    left = tests - named
    counts = more_counts(out)
    assert counts.get("failures", 0) >= len([t for t in left if t[0] == "FAILED"])
    assert counts.get("errors", 0) >= len([t for t in left if t[0] == "ERROR"])


def test_pytest_names_twelve_failures_and_counts_the_rest():
    text = fixture("pytest_27_failures_short.txt")
    out = restore(text)
    assert "PYTEST: passed=3 failed=27 skipped=0 errors=2 xfail=0 xpass=0" in out
    tests = failing_tests(text)
    named = {t for t in tests if re.search(r"(^|\s)" + re.escape(t[1]) + r"(\s|$)", out, re.M)}
    assert len(named) == 12
    left = tests - named
    assert more_counts(out) == {"failures": len([t for t in left if t[0] == "FAILED"]),
                                "errors": len([t for t in left if t[0] == "ERROR"])} == {"failures": 15, "errors": 2}


@pytest.mark.parametrize("name", ["pytest_q_tracebacks_first.txt", "pytest_tracebacks_first.txt"])
def test_pytest_names_failing_tests_whose_tracebacks_come_first(name):
    # Tracebacks print above the short summary: the lines naming the tests still find room in the summary.
    text = fixture(name)
    out = restore(text)
    assert "PYTEST: passed=33 failed=3 skipped=1 errors=1 xfail=1 xpass=1" in out
    tests = failing_tests(text)
    assert len(tests) == 4
    assert missing([f"{kind} {test}" for kind, test in tests if kind == "FAILED"], out) == []
    assert "ERROR at setup of test_err" in out
    assert more_counts(out) == {}


def test_a_summary_takes_only_its_own_command_from_a_transcript():
    # An interactive session: ls, a failing cargo build, pytest, a failing make. The pytest summary stands
    # for the pytest run alone; the other commands' output comes back as it was written.
    text = fixture("shell_transcript_ls_cargo_pytest_make.txt")
    out = restore(text)
    assert "PYTEST: passed=33 failed=3 skipped=1 errors=1 xfail=1 xpass=1" in out
    blocks = re.split(r"(?m)^(?=\S*\$ )", text)
    others = [b for b in blocks if b and "pytest" not in b.split("\n", 1)[0]]
    assert [b.split("\n", 1)[0].split("$ ", 1)[1] for b in others] == [
        "cd /work/audit54/crate1", "ls -la", "cargo build --offline", "make -C ../cproj"]
    for block in others:
        assert block in out


def test_a_summary_takes_only_the_fenced_output_of_a_bug_report():
    # A Markdown report quoting a pytest run: the writer's text around the fence comes back as written.
    text = fixture("bug_report_with_pytest_output.md")
    out = restore(text)
    assert "PYTEST: passed=8 failed=2 skipped=0 errors=0 xfail=0 xpass=0" in out
    head, fenced, tail = text.split("```\n")
    assert out.startswith(head + "```\n$ python -m pytest -q tests/test_orders.py\n")
    assert out.endswith("```\n" + tail)
    assert missing([line for line in fenced.split("\n") if line.startswith("FAILED ")], out) == []


def test_pytest_keeps_the_error_section_headers():
    # Only failures in the short summary (-rf): the setup errors are named by the ERRORS section's headers.
    out = restore(fixture("pytest_setup_errors.txt"))
    assert "ERROR at setup of test_conn" in out and "ERROR at setup of test_pool" in out
    assert "PYTEST: passed=0 failed=1 skipped=0 errors=2" in out


@pytest.mark.parametrize("name", ["terraform_apply_failed_short.txt", "terraform_plan_errors.txt"])
def test_terraform_keeps_each_error_with_its_cause(name):
    text = fixture(name)
    out = restore(text)
    assert "PLAN:" in out or "$ terraform plan" in out  # the summary, not the text kept as it was
    clean = ANSI.sub("", text)
    cause = [line.strip(" \u2502") for line in clean.split("\n")
             if re.search(r"Error:|^\W*(with |on main\.tf line)|not been declared|exit status 2", line)]
    assert len(cause) >= 3 and missing(cause, out) == []
    assert len(out) < len(text)


def test_helm_keeps_both_causes_of_its_error():
    text = fixture("helm_install_two_errors.txt")
    out = restore(text)
    causes = [line for line in text.split("\n") if "is invalid" in line or line.startswith("Error:")]
    assert len(causes) == 3 and missing(causes, out) == []
    assert len(out) < len(text)


def test_ansible_counts_every_host_result():
    text = fixture("ansible_loop_and_fatal.txt")
    out = restore(text)
    assert "TASK [Migrate] changed:web2 failed:db1" in out
    assert "TASK [Install packages] changed:db1[curl,pkg-web2],web2[curl] failed:web2[pkg-web2]\n" in out
    # Each host's failure, a failed loop item's too, comes back as written: its item, command and message.
    failures = [line for line in text.split("\n") if line.startswith(("fatal:", "failed:"))]
    assert len(failures) == 2 and all(line + "\n" in out for line in failures)
    assert "RECAP: db1 ok=1 changed=1 unreachable=0 failed=1" in out


def test_pulumi_reads_an_update_tree():
    text = fixture("pulumi_up_tree.txt")
    out = restore(text)
    # The run's own totals: 3 created, 1 updated, 1 deleted, 1 replaced, and the one step that failed.
    assert "OPS: +3 ~1 -1 +-1 failed=1" in out
    for op in ["A aws:s3:BucketV2 assets", "A aws:s3:BucketV2 logs", "M aws:iam:Role app-role",
               "R aws:ec2:Instance web", "D aws:sqs:Queue old-jobs", "A aws:lambda:Function resize",
               "A aws:rds:Instance db failed"]:
        assert op in out.split("\n")


def test_ci_log_quotes_one_error_whole_and_counts_the_others():
    text = fixture("github_actions_javac_short.txt")
    out = restore(text)
    errors = [line for line in text.split("\n") if ": error: " in line or line.startswith("##[error]")]
    summary = re.search(r"^CI\|SUMMARY\|provider=(\w+) status=(\w+) steps=\d+ errors=(\d+)", out, re.M)
    assert summary and summary.groups() == ("github_actions", "failed", str(len(errors)))
    assert out.count("CI|SUMMARY|") == 1
    assert "!CI|ERROR|s=job msg=src/main/java/com/acme/OrderService.java:13: error: cannot find symbol\n" in out
    assert more_counts(out) == {"errors": len(errors) - 1}


def test_ci_log_raw_github_log_loses_no_error():
    text = fixture("github_actions_javac_raw.txt")
    out = restore(text)
    if "CI|SUMMARY|" in out:
        assert "provider=github_actions" in out
    errors = [line.split("Z ", 1)[1] for line in text.split("\n") if ": error: " in line]
    assert len(missing(errors, out)) <= more_counts(out).get("errors", 0)


# ---- unwrapping keeps time, level and source ----------------------------------------------------------------

APP_LOG = "".join(
    f"2024-05-01T10:00:{i:02d}.{i * 37 % 1000:03d}Z {'ERROR' if i % 5 == 0 else 'INFO'} orders-api "
    f"request_id=req-{i:04d} processed order {1000 + i} in {i * 3 % 97} ms\n" for i in range(60))
MYSQL = ("2024-05-01T10:00:00.123456Z 0 [System] [MY-010116] [Server] /usr/sbin/mysqld (mysqld 8.0.36) starting\n"
         "2024-05-01T10:00:01.223456Z 0 [ERROR] [MY-010119] [Server] Aborting\n"
         "2024-05-01T10:00:02.323456Z 8 [Warning] [MY-010055] [Server] IP address could not be resolved\n")


@pytest.mark.parametrize("text", [APP_LOG, APP_LOG[:1500]], ids=["app log", "short app log"])
def test_iso_stamps_of_a_log_that_is_no_ci_job_stay(text):
    out = restore(text)
    stamps = re.findall(r"^(\d{4}-\d\d-\d\dT[\d:.]+Z) ", text, re.M)
    assert stamps and all(s in out for s in stamps)


def test_mysql_8_lines_reach_the_database_plugin_whole():
    doc = json.loads(quenchlet.compress(MYSQL))
    written = "".join(t.get("Text", "") for t in doc["tokens"])
    assert written.split("\n")[:3] == [
        # Its record, the stamp whole, would read no fewer tokens: the first line stays and frames the clocks.
        "2024-05-01T10:00:00.123456Z 0 [System] [MY-010116] [Server] /usr/sbin/mysqld (mysqld 8.0.36) starting",
        "!MY|10:00:01.223456|tid=0|ERROR|[MY-010119] [Server] Aborting",
        "!MY|10:00:02.323456|tid=8|Warning|[MY-010055] [Server] IP address could not be resolved"]


def gcp_lb(i):
    return json.dumps({
        "httpRequest": {"requestMethod": "GET", "requestUrl": f"https://shop.example.com/api/orders/{i}",
                        "requestSize": "412", "status": 502 if i % 7 == 3 else 200, "responseSize": str(900 + i),
                        "userAgent": "Mozilla/5.0 (X11; Linux x86_64)", "remoteIp": f"203.0.113.{i % 9}",
                        "latency": f"{0.05 + i % 4 * 1.25:.3f}s", "protocol": "HTTP/2.0"},
        "insertId": f"{i * 7919:x}", "logName": "projects/shop-prod/logs/requests",
        "resource": {"type": "http_load_balancer", "labels": {"forwarding_rule_name": "shop-fr"}},
        "severity": "WARNING" if i % 7 == 3 else "INFO", "timestamp": f"2024-05-01T10:00:{i:02d}.{i:06d}Z"},
        separators=(",", ":"))


def cloudflare(i):
    return json.dumps({
        "ClientIP": f"198.51.100.{i % 5}", "ClientRequestHost": "shop.example.com", "ClientRequestMethod": "POST",
        "ClientRequestURI": f"/api/cart/{i}", "ClientRequestProtocol": "HTTP/1.0", "EdgeResponseBytes": 1200 + i,
        "EdgeResponseStatus": 403 if i % 6 == 0 else 201, "EdgeStartTimestamp": f"2024-05-01T10:01:{i:02d}Z",
        "RayID": f"8f{i:06x}a1b2c3d4"}, separators=(",", ":"))


@pytest.mark.parametrize("make,fields", [
    (gcp_lb, lambda i: [f"2024-05-01T10:00:{i:02d}.{i:06d}Z", "http_load_balancer/shop-fr", "HTTP/2.0", f"bytes={900 + i}",
                        f"latency={0.05 + i % 4 * 1.25:.3f}s"]),
    (cloudflare, lambda i: [f"2024-05-01T10:01:{i:02d}Z", "HTTP/1.0", f"bytes={1200 + i}",
                            f"/api/cart/{i} {403 if i % 6 == 0 else 201}"]),
], ids=["gcp load balancer", "cloudflare"])
@pytest.mark.parametrize("count", [3, 40], ids=["short", "long"])
def test_request_records_keep_their_own_facts(make, fields, count):
    text = "".join(make(i) + "\n" for i in range(count))
    out = restore(text)
    assert ":0 - \"" not in out and " OK\n" not in out
    for i in range(count):
        for f in fields(i):
            assert f in out, (f, out[:600])


def test_gcp_export_keeps_severity_time_and_resource():
    import cloud_log_samples
    text, messages = cloud_log_samples.export("gcp", 6000)
    out = restore(text)
    for line, message in zip(text.split("\n"), messages):
        entry = json.loads(line)
        pod = entry["resource"]["labels"]["pod_name"]
        want = f"{entry['timestamp']} {entry['severity']} {entry['logName']} k8s_container/orders/{pod}/orders-api {message}"
        assert want in out


AWS_TAIL = """$ aws logs tail /aws/lambda/orders-api --since 10m
2024-05-01T10:00:00.123000+00:00 2024/05/01/[$LATEST]4f1c9e0b2a7d4c6e8f0a1b2c3d4e5f60 START RequestId: 3f1c2a3b-0000-4c5d-9e8f-123456789abc Version: $LATEST
2024-05-01T10:00:00.456000+00:00 2024/05/01/[$LATEST]4f1c9e0b2a7d4c6e8f0a1b2c3d4e5f60 [ERROR]\t2024-05-01T10:00:00.456Z\t3f1c2a3b-0000-4c5d-9e8f-123456789abc\tValueError: order total must be positive
2024-05-01T10:00:00.457000+00:00 2024/05/01/[$LATEST]4f1c9e0b2a7d4c6e8f0a1b2c3d4e5f60 Traceback (most recent call last):
2024-05-01T10:00:00.457000+00:00 2024/05/01/[$LATEST]4f1c9e0b2a7d4c6e8f0a1b2c3d4e5f60   File "/var/task/app.py", line 12, in handler
2024-05-01T10:00:00.458000+00:00 2024/05/01/[$LATEST]4f1c9e0b2a7d4c6e8f0a1b2c3d4e5f60 END RequestId: 3f1c2a3b-0000-4c5d-9e8f-123456789abc
[ERROR] 2024-05-01T10:00:01.002Z 7a2b3c4d-1111-4c5d-9e8f-123456789abc KeyError: 'sku'
"""


@pytest.mark.parametrize("copies", [1, 12], ids=["short", "long"])
def test_aws_logs_tail_errors_keep_time_stream_level_and_request_id(copies):
    head, body = AWS_TAIL.split("\n", 1)
    text = head + "\n" + body * copies
    out = restore(text)
    for line in text.split("\n"):
        if "[ERROR]" in line or "Traceback" in line:
            assert line in out


# ---- records written for one system only when they restore exactly -------------------------------------------

def test_redis_clean_start_and_stop_flags_no_error():
    text = fixture("redis_start_stop.log")
    doc = json.loads(quenchlet.compress(text))
    written = "".join(t.get("Text", "") for t in doc["tokens"])
    assert "REDIS|" in written and "!REDIS" not in written and "|ERR|" not in written
    out = quenchlet.decompress(json.dumps(doc))
    for line in text.split("\n")[:-1]:
        assert squeezed(line.split(" # ", 1)[-1].split(" * ", 1)[-1]) in squeezed(out)


def o200k_counter():
    """Counts o200k tokens with tiktoken and the o200k ranks kept beside the repository (skipped without them)."""
    tiktoken = pytest.importorskip("tiktoken")
    from tiktoken.load import load_tiktoken_bpe
    root = pathlib.Path(__file__).resolve().parents[2]
    ranks = next((p for p in (root.parent / "shared", root.parent.parent / "shared")
                  if (p / "tools" / "data" / "o200k_base.tiktoken").is_file()), None)
    if ranks is None:
        pytest.skip("no o200k ranks beside the repository")
    pat = "|".join([
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?""",
        r"""\p{N}{1,3}""", r""" ?[^\s\p{L}\p{N}]+[\r\n/]*""", r"""\s*[\r\n]+""", r"""\s+(?!\S)""", r"""\s+"""])
    enc = tiktoken.Encoding("o200k", pat_str=pat, special_tokens={},
                            mergeable_ranks=load_tiktoken_bpe(str(ranks / "tools" / "data" / "o200k_base.tiktoken")))
    return lambda text: len(enc.encode(text, disallowed_special=()))


def reading(doc):
    """What a model reads: the token stream, then one key=value line per dictionary entry."""
    body = "".join(t.get("Text", t.get("DictRef", "")) if "Marker" not in t else t["Marker"]["value"]
                   for t in doc["tokens"])
    entries = [f"{k}={v}" for m in doc["dictionary"].values() for k, v in m.items() if not isinstance(v, dict)]
    return body + ("\n\n" + "\n".join(entries) if entries else "")


def test_redis_start_and_stop_reads_no_longer_than_written():
    # Redis lines are short already: a record is written only where it reads fewer tokens than its line,
    # so a model reads no more of the document than of the log, counted in o200k tokens.
    count = o200k_counter()
    text = fixture("redis_start_stop.log")
    doc = json.loads(quenchlet.compress(text))
    assert count(reading(doc)) <= count(text)
    for line, written in zip(text.split("\n"), reading(doc).split("\n")):
        assert count(written) <= count(line), written


def test_nginx_error_log_comes_back_exactly():
    # Real nginx 1.22 error lines keep their process and connection ids: no record gives them back, so
    # every line stays as written.
    text = fixture("nginx_error.log")
    doc = json.loads(quenchlet.compress(text))
    written = "".join(t.get("Text", "") for t in doc["tokens"])
    assert "$W|A|" not in written and "$W|E|" not in written
    assert quenchlet.decompress(json.dumps(doc)) == text


@pytest.mark.parametrize("name", ["nginx_access.log", "nginx_access_timed.log"])
def test_nginx_access_logs_read_whole_as_their_summary(name):
    # Real nginx 1.22 access logs (HTTP/1.0 and HTTP/2.0 requests, a basic-auth user, $request_time after
    # the agent) reach the web-log summary as one log: its counts are those of every line.
    text = fixture(name)
    restored = quenchlet.decompress(quenchlet.compress(text))
    statuses = [re.search(r'" (\d{3}) ', line)[1] for line in text.splitlines()]
    head = restored.splitlines()[0]
    assert head.startswith(f"$W|SUMMARY|records={len(statuses)}|")
    for klass in "2345":
        assert f"|{klass}xx={sum(s.startswith(klass) for s in statuses)}|" in head
    assert len(restored) < len(text)


@pytest.mark.parametrize("name", sorted(p.name for p in FIXTURES.iterdir()))
def test_a_crlf_copy_keeps_every_line_end(name):
    # Windows tools (or unix2dos) end every line in CRLF: a summary's kept and written lines end so too,
    # and a lossless rewrite gives the copy back exactly.
    text = fixture(name).replace("\r\n", "\n")
    assert restore(text.replace("\n", "\r\n")) == restore(text).replace("\n", "\r\n")
