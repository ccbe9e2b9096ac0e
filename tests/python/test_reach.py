"""Each registry row meets its own tool's output through `compress`: real outputs (made with the tools on
a build machine, `aws s3 ls` against an S3 server on 127.0.0.1, `docker ps` and `kubectl get` against mock Docker and Kubernetes APIs on 127.0.0.1, psql, wget and curl against servers on
127.0.0.1, `aws cloudformation describe-stack-events` (as text, a table and JSON) and `aws logs filter-log-events`
(as JSON, and each event a line through `jq -c`) against a mock AWS server on 127.0.0.1, cargo's and nightly libtest's JSON
messages, a structlog application's log, READMEs, TOML
JavaScript files and C/C++ headers as packages install them, or written in the tool's documented layout where the tool was missing: protoc, the
Xcode steps, the IIS, nginx access and CI logs, the SARIF report, and the fixtures named "written") reach the plugin made for them, whole, and come
back as that plugin documents. Which plugin rewrote what is read from the debug audit trail, through the
module's test hook."""
import json
import os
import re
from pathlib import Path

import pytest

import quenchlet
from build_paths import with_paths_written_out

REACH = Path(__file__).resolve().parent / "fixtures" / "reach"


def read_whole(name):
    # Every byte as written: carriage returns inside a line are part of what a tool wrote.
    with open(REACH / name, encoding="utf-8", newline="") as f:
        return f.read()


def audited(text, tmp_path):
    path = tmp_path / "audit.jsonl"
    doc = quenchlet._compress_audited(text, str(path))
    event = json.loads(path.read_text().splitlines()[-1])
    return doc, {e["plugin_id"]: e for e in event["plugin_effects"]}


def reading(doc):
    """What a model reads: the token stream, then one key=value line per dictionary entry."""
    d = json.loads(doc)
    body = "".join(t.get("Text", t.get("DictRef", "")) if "Marker" not in t else t["Marker"]["value"]
                   for t in d["tokens"])
    entries = [f"{k}={v}" for m in d["dictionary"].values() for k, v in m.items() if not isinstance(v, dict)]
    return body + "\n".join(entries)


def exact(text, restored):
    return restored == text


def exact_without_escapes(text, restored):
    # Terminal escapes go before any plugin reads a slice; every other byte comes back.
    return restored == re.sub(r"\x1b\[[0-9;]*m", "", text)


def same_json(text, restored):
    return json.loads(restored) == json.loads(text)


def without_blanks_between_tags(text, restored):
    return restored == re.sub(r">\s+<", "><", text)


def summary(text, restored):
    # Lossy by design: the plugin's summary comes back, shorter than the input.
    return 0 < len(restored) < len(text)


def protoc_records(text, restored):
    # Lossy by design: a count line, then one record per diagnostic.
    return restored != text and "PROTOC: " in restored


ESCAPES = re.compile(r"\x1b\[[0-9;]*m")


def tsc_summary(text, restored):
    # Lossy by design: the counts of every diagnostic, the first five as written, a count of the rest.
    diagnostics = [line for line in ESCAPES.sub("", text).splitlines()
                   if re.search(r"(?:\(\d+,\d+\): | - )(?:error|warning) TS\d+", line)]
    errors = sum(1 for line in diagnostics if re.search(r"(?:\):| -) error TS", line))
    head = f"[TSC] {errors} errors, {len(diagnostics) - errors} warnings\n"
    return (restored.startswith(head) and all(line in restored for line in diagnostics[:5])
            and f"\u2026 {len(diagnostics) - 5} more diagnostics not shown" in restored)


def without_tags(text, restored):
    # Lossy by design: a framework's error page loses its tags; the text between them stays.
    return restored == re.sub(r"</?[A-Za-z!][^<>]*>", "", text)


def keeps_every_error(text, restored):
    # Lossy by design: repeated warnings fold into counts; every error's place and message stays.
    errors = [re.split(r"[:)] error: ", line, maxsplit=1) for line in text.splitlines() if "error: " in line]
    return len(restored) < len(text) and all(message in restored for _, message in errors)


def cargo_test_run(text, restored):
    # Lossy by design: passing tests go; every failed test and the run's counts stay.
    failed = [line for line in text.splitlines() if line.startswith("test ") and line.endswith(" FAILED")]
    passed, failures = re.search(r"test result: \w+\. (\d+) passed; (\d+) failed", text).groups()
    return (all(line in restored for line in failed) and len(failed) == int(failures)
            and f"{passed} passed, {failures} failed" in restored)


def squeezed_columns(text, restored):
    # Listings lose the runs of spaces that align their columns; every line and every other byte stays.
    return re.sub(" {2,}", " ", restored) == re.sub(" {2,}", " ", text)


def pruned_yaml(text, restored):
    # Lossy by design: a sequence keeps 50 items and says how many it cut; every mapping key stays.
    import yaml

    def keys(node):
        if isinstance(node, dict):
            return {k: keys(v) for k, v in node.items()}
        if isinstance(node, list):
            return [keys(v) for v in node[:1]]
        return None
    return (keys(yaml.safe_load(restored)) == keys(yaml.safe_load(text))
            and re.search(r"\.\.\. \d+ more elements truncated \.\.\.", restored) is not None)


def keeps_maven_errors(text, restored):
    # Lossy by design: Maven's progress lines may go; every "[ERROR]" line and the build's outcome stay.
    errors = [line for line in ESCAPES.sub("", text).splitlines() if line.startswith("[ERROR] ")]
    return len(restored) < len(text) and errors and all(line in restored for line in errors) and \
        "BUILD FAILURE" in restored


def terraform_summary(text, restored):
    # Lossy by design: the plan's totals, one line per resource change, every error with its cause.
    plain = ESCAPES.sub("", text)
    errors = [line for line in plain.splitlines() if line.lstrip("\u2502 ").startswith("Error: ")]
    changes = re.findall(r"^\s*# (\S+) (?:will|must) be ", plain, re.M)
    plan = re.search(r"Plan: (\d+) to add, (\d+) to change, (\d+) to destroy", plain)
    return (len(restored) < len(text) and restored.count("Error: ") == len(errors)
            and all(f" {address}\n" in restored for address in changes)
            and (plan is None or f"PLAN: +{plan[1]} ~{plan[2]} -{plan[3]}" in restored))


def db_records(text, restored):
    # Lossy by design: each line becomes one record; its time stamp, its pid and its message stay whole.
    lines, back = text.splitlines(), restored.splitlines()
    messages = [re.split(r"(?: [A-Z]+:\s+| [*#.-] )", line, maxsplit=1)[-1] for line in lines]
    heads = [re.match(r"(?:(\d+):[A-Z] )?(.*? \d\d:\d\d:\d\d(?:\.\d+)?(?: UTC)?) \[?(\d*)", line) for line in lines]
    return restored.count("\n") == text.count("\n") and len(back) == len(lines) and all(
        m in r and h[2] in r and (h[1] or h[3]) in r for m, h, r in zip(messages, heads, back))


SPRING_LINE = re.compile(r"^(\S+(?: \S+)?)\s+(INFO|DEBUG|WARN|ERROR) (\d+) --- ((?:\[[^\]]*\] ?)+)\s+([\w.]+)\s+: ")


def keeps_spring_problems(text, restored):
    # Lossy by design: routine lines lose the layout's padding, yet keep their stamp, level, process number,
    # threads and logger, in that order; every WARN and ERROR line stays as written.
    lines, back = text.splitlines(), restored.splitlines()
    problems = [line for line in lines if re.search(r"^\S+(?: \S+)?\s+(?:WARN|ERROR) \d+ --- ", line)]
    heads = [(m, r) for m, r in zip(map(SPRING_LINE.match, lines), back) if m]
    kept = [m[2] in ("WARN", "ERROR") or (r.startswith(f"{m[1]} {m[2]} {m[3]} [")
                                          and re.sub(r"\[\s+", "[", m[4]).strip() in r and f" {m[5]}" in r)
            for m, r in heads]
    return (len(restored) < len(text) and len(back) == len(lines) and problems and heads and all(kept)
            and all(line in restored for line in problems))


def helm_summary(text, restored):
    # Lossy by design: the command, the release's fields on one line and every error item; the notes go.
    lines = text.splitlines()
    kept = [line.strip().lstrip("* ") for line in lines if line.startswith(("Error: ", "\t* ", "STATUS: "))]
    return len(restored) < len(text) and restored.startswith(lines[0] + "\n") and all(k in restored for k in kept)


def pulumi_summary(text, restored):
    # Lossy by design: the resource tree becomes one line per resource; every error stays.
    errors = [line.strip() for line in text.splitlines() if line.strip().startswith("error: ")]
    resources = re.findall(r"[\u251c\u2514]\u2500 (\S+)\s+(\S+)", text)
    return (len(restored) < len(text) and errors and all(line in restored for line in errors)
            and all(f"{kind} {name}" in restored for kind, name in resources))


SECTION = re.compile(r"^(?=(?:Previewing update|Updating) \()", re.M)


def pulumi_plan_summary(text, restored):
    # Lossy by design: one line per operation, every error, and for the preview and the update each (as
    # `pulumi up` writes both) one count line matching the totals Pulumi gives under "Resources:".
    sections, summaries = SECTION.split(text)[1:], SECTION.split(restored)[1:]
    if not sections or len(sections) != len(summaries):
        return False
    for section, summary in zip(sections, summaries):
        totals = dict(re.findall(r"^    ([+~-]|\+-) ?(\d+) (?:to |created|updated|deleted|replaced)", section, re.M))
        ops = re.search(r"^OPS: \+(\d+) ~(\d+) -(\d+)(?: \+-(\d+))?(?: failed=\d+)?$", summary, re.M)
        if ops is None or [n or "0" for n in ops.groups()] != [totals.get(s, "0") for s in ("+", "~", "-", "+-")]:
            return False
    errors = [line.strip() for line in text.splitlines() if line.strip().startswith("error: ")]
    return (len(restored) < len(text) and all(line in restored for line in errors)
            and all(f"{kind} {name}" in restored for kind, name in re.findall(r"[\u251c\u2514]\u2500 (\S+)\s+(\S+)", text)))


def ansible_summary(text, restored):
    # Lossy by design: passing results fold into one line per task; every host's failure stays as written,
    # each loop item's on its own line, and every recap row keeps its counts.
    plain = ESCAPES.sub("", text)
    failures = [line.rstrip() for line in plain.splitlines() if re.match(r"(?:fatal|failed|unreachable): \[", line)]
    recap = re.findall(r"^(\S+)\s+: (ok=.*?)\s*$", plain, re.M)
    return (len(restored) < len(text) and failures and recap and all(line in restored for line in failures)
            and all(f"{host} {re.sub(' +', ' ', counts)}" in restored for host, counts in recap))


ROW = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +\d+(?:\.\d+ [KMGTP]iB| Bytes)? +\S")


def squeezed_rows(text, restored):
    # Lossy by design: rows are squeezed to single spaces and counted, other lines follow them; none is lost.
    squeeze = lambda line: " ".join(line.split())
    rows = [squeeze(line) for line in text.splitlines() if ROW.match(line)]
    others = [squeeze(line) for line in text.splitlines() if line.strip() and not ROW.match(line)]
    back = [squeeze(line) for line in restored.splitlines() if line.strip()]
    return (back[1] == f"[LS] {len(rows)} entries" and sorted(back[:1] + back[2:]) == sorted(rows + others)
            and back[len(rows) + 1:] == others)


def same_toml(text, restored):
    # Lossy by design: comments go and keys are sorted; every table and value stays.
    import tomllib
    return restored != text and tomllib.loads(restored) == tomllib.loads(text)


def engine_assets(text, restored):
    # Lossy by design: a run of six or more asset-loading lines becomes its count; every other line stays.
    loading = lambda line: "Loading Object" in line or ("Loading " in line and ".uasset" in line)
    lines, expected, i = text.splitlines(), [], 0
    while i < len(lines):
        j = i
        while j < len(lines) and loading(lines[j]):
            j += 1
        if j - i > 5:
            expected.append(f"[ENGINE_ASSETS: {j - i} objects loaded]")
            i = j
        else:
            expected.append(lines[i])
            i += 1
    return len(expected) < len(lines) and restored.splitlines() == expected


def without_one_line_comments(text, restored):
    # Lossy by design: one-line HTML comments go; every other byte, code samples included, stays.
    return restored != text and restored == re.sub(r"<!--.*?-->", "", text)


def keeps_gradle_problems(text, restored):
    # Lossy by design: task lines become one count line; failed tasks, compiler diagnostics, the failure's
    # cause and the build's outcome stay.
    kept = [line.strip() for line in text.splitlines()
            if line.startswith(("w: ", "e: ", "BUILD ", "* What went wrong:", "Execution failed")) or line.endswith(" FAILED")]
    return len(restored) < len(text) and "[GRADLE] tasks=" in restored and kept and all(k in restored for k in kept)


VERDICT = re.compile(r"^//\S+\s+(?:\(cached\) )?(?:PASSED|FAILED|TIMEOUT|FLAKY|NO STATUS)\b")


def keeps_bazel_verdicts(text, restored):
    # Lossy by design: progress goes; every test target's verdict, error, built target and the outcome stay.
    squeeze = lambda line: " ".join(line.split())
    kept = [squeeze(line) for line in text.splitlines()
            if VERDICT.match(line) or line.startswith(("ERROR: ", "INFO: Build completed", "Target "))]
    return len(restored) < len(text) and kept and all(k in restored for k in kept)


TAIL = re.compile(r"^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)\S* \S+ (.*)$")


def cloud_records(text, restored):
    # Lossy by design: a record line (the function runtime's own START, END, REPORT and log lines, problem
    # lines marked) becomes a record of its time to the second, its source cut short and its whole message;
    # every other line stays as written.
    back = restored.splitlines()
    records = [line.lstrip("!") for line in back if line.lstrip("!").startswith("$CL|REC|t=")]
    for line in text.splitlines():
        if line in back:
            continue
        m = TAIL.match(line)
        if not m or not any(r.startswith(f"$CL|REC|t={m[1]} {m[2]}|") and r.endswith(f"|msg={m[3]}") for r in records):
            return False
    return bool(records) and len(back) == len(text.splitlines()) + 1  # and one line naming the sources


STATUS = re.compile(r"\|\s+((?:CREATE|UPDATE|DELETE|IMPORT|ROLLBACK|REVIEW)_[A-Z_]*(?:IN_PROGRESS|COMPLETE|FAILED))\s+\|")


def stack_event_counts(text, restored):
    # Lossy by design: the table's columns are squeezed and one line counts the events of each status.
    counts = {}
    for status in STATUS.findall(text):
        counts[status] = counts.get(status, 0) + 1
    line = "EVENTS: " + " ".join(f"{k}={v}" for k, v in sorted(counts.items()))
    rows = [row for row in restored.splitlines() if row != line]
    return line in restored.splitlines() and squeezed_columns(text, "\n".join(rows) + "\n")


TRUNCATED = re.compile(r"^\.\.\. (\d+) lines truncated \.\.\.$")
FAILING = re.compile(r'"(?:level|event)":\s*"(?:error|failed)"|\bERROR\b')


def ndjson_lines(text, restored):
    # Lossy by design: the first and last five objects, every object reporting a problem in its place, and
    # between them the count of the lines left out, which adds up with the kept ones to the input's.
    lines, back = text.splitlines(), restored.splitlines()
    kept = [line for line in back if not TRUNCATED.match(line)]
    dropped = sum(int(m[1]) for m in map(TRUNCATED.match, back) if m)
    left = iter(lines)
    return (back[:5] == lines[:5] and back[-5:] == lines[-5:] and all(line in left for line in kept)
            and len(kept) + dropped == len(lines) and all(line in kept for line in lines if FAILING.search(line))
            and len(restored) < len(text))


def cloud_json_records(text, restored):
    # Lossy by design: one line naming the sources, then one record per event holding its whole message; the
    # command above a JSON document stays as written.
    try:
        events = [json.loads(line) for line in text.splitlines()]
    except ValueError:
        events = json.loads(text[text.index("{"):])["events"]
    back = restored[restored.index("$CL|META|"):].splitlines()
    return (f"records={len(events)}" in back[0] and len(back) == len(events) + 1 and restored.startswith(text[:text.index("{")])
            and all(r.split("|msg=", 1)[1] == e["message"].rstrip() for r, e in zip(back[1:], events)))


def json_stack_events(text, restored):
    # Lossy by design: each event one row of time, status, type and resource (its ids and ARNs left out),
    # and one line counting the events of each status.
    events = json.loads(text[text.index("{"):])["StackEvents"]
    counts = {}
    for e in events:
        counts[e["ResourceStatus"]] = counts.get(e["ResourceStatus"], 0) + 1
    back = restored.splitlines()
    rows = [" ".join(v for v in (e["Timestamp"], e["ResourceStatus"], e["ResourceType"], e["LogicalResourceId"],
                                 e.get("ResourceStatusReason", "")) if v) for e in events]
    line = "EVENTS: " + " ".join(f"{k}={v}" for k, v in sorted(counts.items()))
    return line in back and all(row in back for row in rows) and "arn:aws" not in restored


ASSET = re.compile(r"^(?:dist/\S+|\s+\S+\.(?:js|css|html))\s+[\d.,]+ (?:kB|KiB|bytes)\b")


def frontend_assets(text, restored):
    # Lossy by design: the asset table becomes one count line; every warning and error stays as written.
    assets = sum(1 for line in text.splitlines() if ASSET.match(line))
    problems = [line for line in text.splitlines() if line.startswith(("WARNING in ", "ERROR in ", "(!) "))]
    return (len(restored) < len(text) and f"[FRONTEND_ASSETS: {assets} items, " in restored
            and all(line in restored for line in problems))


# A statement as a client echoes it; not the tag a server answers with ("INSERT 0 40", "CREATE TABLE").
STATEMENT = re.compile(r"SELECT\s.*\bFROM\s|INSERT\s+INTO\s|UPDATE\s+\S+\s+SET\s|DELETE\s+FROM\s|CREATE\s+(?:TABLE|INDEX)\s+\S")


SIZED_TYPE = re.compile(r"(?i)\b(?:numeric|decimal|character varying|varchar|char|timestamp)\s*\(\s*\d+(?:\s*,\s*\d+)?\s*\)")


def masked_statements(text, restored):
    # Lossy by design: each statement keeps its shape with its string and number literals read as "?",
    # a schema's column type sizes as written; every other line (a client's result rows, its commands)
    # stays as written.
    def mask(line):
        line = re.sub(r"'(?:''|[^'\n])*'", "'?'", line)
        keep = SIZED_TYPE if re.match(r"(?i)\s*(?:CREATE|ALTER)\s", line) else re.compile(r"(?!)")
        parts, at = [], 0
        for m in keep.finditer(line):
            parts += [re.sub(r"\b\d+(?:\.\d+)?\b", "?", line[at:m.start()]), m.group()]
            at = m.end()
        return "".join(parts) + re.sub(r"\b\d+(?:\.\d+)?\b", "?", line[at:])
    lines, back = text.splitlines(), restored.splitlines()
    return (restored != text and len(lines) == len(back)
            and all(mask(a) == b if STATEMENT.match(a) else a == b for a, b in zip(lines, back)))


def final_states(text, restored):
    # Lossy by design: a line redrawn after carriage returns keeps only what the terminal shows last.
    lines = []
    for line in text.split("\n"):
        if "\r" in line:
            line = line.rsplit("\r", 1)[1].strip()
            if not line:
                continue
        lines.append(line)
    return restored != text and restored == "\n".join(lines)


def tidy(text):
    lines = []
    for line in text.splitlines():
        line = line.rstrip(" ")
        if not (line == "" and lines and lines[-1] == ""):
            lines.append(line)
    folded = []
    for line in lines:
        if folded and folded[-1][0] == line:
            folded[-1][1] += 1
        else:
            folded.append([line, 1])
    return "".join((line if n < 2 else f"{line} \u00d7{n}") + "\n" for line, n in folded)


def tidied(text, restored):
    # Lossy by design: trailing blanks go, a run of blank lines reads as one, a run of equal lines as one
    # line and its count; every other byte stays.
    return len(restored) < len(text) and tidy(restored) == tidy(text)


NINJA_STEP = re.compile(r"^\[\d+/\d+\] (?:Building CXX object|Building C object|Linking CXX static library) (\S+)$")


def objects_keyed(text, restored):
    # Lossy by design (excerpts go, warnings fold): every step of the build comes back, its object's or
    # target's directory under a key that the text's own "paths: " line defines.
    steps = [line for line in text.splitlines() if NINJA_STEP.match(line)]
    written_out = with_paths_written_out(restored).splitlines()
    block = [line for line in restored.splitlines() if line.startswith("paths: ")]
    return (len(block) == 1 and "CMakeFiles/" in block[0] and all(line in written_out for line in steps)
            and sum(1 for line in restored.splitlines() if NINJA_STEP.match(line) and "$P" in line) >= len(steps) // 2)


# fixture, plugin made for it, least share of the input's bytes it must read, what its round trip gives
ROWS = [
    ("gcc_diagnostics.txt", "gcc_log", 0.9, summary),
    ("ninja_build.txt", "gcc_log", 0.9, summary),
    ("make_build.txt", "gcc_log", 0.9, summary),
    # CMake's Ninja builds of 126 C and C++ files in five libraries: clean, with warnings, with errors (-k 0).
    ("ninja_cmake_clean.txt", "gcc_log", 0.9, objects_keyed),
    ("ninja_cmake_warnings.txt", "gcc_log", 0.9, objects_keyed),
    ("ninja_cmake_errors.txt", "gcc_log", 0.9, objects_keyed),
    ("git_diff.txt", "git_diff", 0.9, summary),
    ("git_show.txt", "git_diff", 0.8, summary),
    ("git_status_prompt.txt", "vcs", 0.9, exact),
    ("git_log_oneline_echoed.txt", "vcs", 0.9, exact),
    ("surefire_junit_500.xml", "artifact_summary", 0.9, summary),
    ("pytest_junit.xml", "artifact_summary", 0.9, summary),
    ("codeql.sarif", "artifact_summary", 0.9, summary),
    ("ip_addr.json", "json", 0.9, same_json),
    ("ip_link.json", "json", 0.9, same_json),
    ("pom.xml", "xml_html", 0.9, without_blanks_between_tags),
    ("pydoc_shlex.html", "xml_html", 0.9, without_blanks_between_tags),
    ("iis_w3c.log", "web_log", 0.9, summary),
    ("nginx_access.log", "web_log", 0.9, summary),
    ("nginx_access_repeated.log", "web_log", 0.9, summary),  # the same request many times a second
    ("gha_no_blank.log", "ci_log", 0.5, summary),
    ("gitlab_ci.log", "ci_log", 0.9, summary),
    ("java_stack_deep.txt", "java_stack", 0.9, summary),
    ("java_npe_deep.txt", "java_stack", 0.9, summary),
    ("python_traceback_deep.txt", "python_traceback", 0.9, exact),
    ("python_traceback_deep2.txt", "python_traceback", 0.9, exact),
    ("node_typeerror.txt", "node_error", 0.9, exact),
    ("node_rangeerror.txt", "node_error", 0.9, exact),
    ("protoc_errors.txt", "protobuf", 0.9, protoc_records),
    ("protoc_errors2.txt", "protobuf", 0.9, protoc_records),
    ("xcodebuild_steps.log", "xcode_log", 0.9, exact),
    ("xcodebuild_steps2.log", "xcode_log", 0.9, exact),
    ("pytest_quiet.txt", "pytest", 0.9, summary),
    ("pytest_session.txt", "pytest", 0.9, summary),
    ("cargo_build_errors.txt", "rust_go", 0.7, summary),
    ("mvn_offline.txt", "maven", 0.9, exact_without_escapes),  # its summary would read no shorter
    ("mvn_reactor_offline.txt", "maven", 0.9, keeps_maven_errors),
    ("tsc_plain.txt", "nodejs", 0.9, tsc_summary),
    ("tsc_pretty.txt", "nodejs", 0.7, tsc_summary),  # its terminal escapes go before the plugin reads it
    ("clang_no_caret.txt", "gcc_log", 0.9, keeps_every_error),
    ("clang_msvc_format.txt", "gcc_log", 0.9, keeps_every_error),
    ("clang_vi_format.txt", "gcc_log", 0.9, keeps_every_error),
    ("gcc_no_caret.txt", "gcc_log", 0.9, keeps_every_error),
    ("cargo_test.txt", "rust_go", 0.9, cargo_test_run),
    ("cargo_test_serial.txt", "rust_go", 0.9, cargo_test_run),
    ("shell_transcript.txt", "shell_session", 0.9, squeezed_columns),
    ("shell_transcript_root.txt", "shell_session", 0.9, squeezed_columns),
    ("protoc_nested.txt", "protobuf", 0.9, protoc_records),
    ("inventory.yaml", "yaml", 0.9, pruned_yaml),
    ("network_policy.yaml", "yaml", 0.9, pruned_yaml),
    # Shares of the bytes as written: the colour escapes go before the plugin reads the run.
    ("terraform_plan_color.txt", "terraform", 0.7, terraform_summary),
    ("terraform_apply_color.txt", "terraform", 0.7, terraform_summary),
    ("terraform_plan_nocolor.txt", "terraform", 0.9, terraform_summary),
    ("postgresql_connections.log", "db_log", 0.9, db_records),
    # A statement-logging server with the usual prefixes: "%u@%d", none, "%t [%p]: [%l-1] user=%u,db=%d".
    ("postgresql_user_db.log", "db_log", 0.9, db_records),
    ("postgresql_plain_prefix.log", "db_log", 0.9, db_records),
    ("postgresql_line_numbers.log", "db_log", 0.9, db_records),
    ("redis_server.log", "db_log", 0.9, db_records),
    ("syslog_written_ec2.log", "syslog", 0.9, exact),
    ("syslog_written_db.log", "syslog", 0.9, exact),
    # rsyslog 8.2302 with a short host name: names too short to key, so the lines stay as written.
    ("syslog_short_host.log", "syslog", 0.9, exact),
    # Repeated stack traces read as keys of the first copy: the plugin reads the rest.
    ("spring_boot_written_3x.log", "spring_boot", 0.7, keeps_spring_problems),
    ("spring_boot_written_2x.log", "spring_boot", 0.7, keeps_spring_problems),
    ("helm_upgrade_ok_written.txt", "helm", 0.9, helm_summary),
    ("helm_install_failed_written.txt", "helm", 0.9, helm_summary),
    # Charts whose notes run over blank lines, and a status with its resource tables.
    ("helm_install_notes_written.txt", "helm", 0.9, helm_summary),
    ("helm_status_resources_written.txt", "helm", 0.9, helm_summary),
    ("pulumi_up_tree.txt", "pulumi", 0.9, pulumi_summary),
    ("pulumi_up_written.txt", "pulumi", 0.7, pulumi_summary),
    # Previews: the plan's tree over blank lines, diagnostics, outputs and the "Resources:" totals.
    ("pulumi_preview_written.txt", "pulumi", 0.9, pulumi_plan_summary),
    ("pulumi_preview_failed_written.txt", "pulumi", 0.9, pulumi_plan_summary),
    ("pulumi_up_with_preview_written.txt", "pulumi", 0.9, pulumi_plan_summary),  # the preview, then the update
    # Without a terminal each step writes its start ("creating (0s)") and then its end: one operation.
    ("pulumi_up_noninteractive_written.txt", "pulumi", 0.9, pulumi_plan_summary),
    # `--diff`: each resource's heading, its name on the "[urn=" line under it, its property changes dropped;
    # with `--show-replacement-steps` a replacement counts once, as Pulumi's totals do.
    ("pulumi_preview_diff_written.txt", "pulumi", 0.9, pulumi_plan_summary),
    ("pulumi_preview_diff_replacement_steps_written.txt", "pulumi", 0.9, pulumi_plan_summary),
    ("pulumi_preview_replacement_steps_written.txt", "pulumi", 0.9, pulumi_plan_summary),
    # Playbooks against local hosts and one closed ssh port: failing loop items, ignored errors, two plays.
    ("ansible_playbook_hosts.txt", "ansible", 0.9, ansible_summary),
    ("ansible_playbook_color.txt", "ansible", 0.7, ansible_summary),  # its colour escapes go first
    # Results written as YAML blocks under each failure: the blocks' lines stay with their failure.
    ("ansible_playbook_yaml_results.txt", "ansible", 0.9, ansible_summary),
    # nginx 1.22 on 127.0.0.1: missing files, permissions, refused and slow upstreams, rate limits, a reload.
    ("nginx_error_info.log", "web_log", 0.9, exact),
    ("nginx_error_warn.log", "web_log", 0.9, exact),
    # A Laravel application's error pages: Whoops (Laravel 5.5 on) and the Symfony page of earlier ones.
    ("whoops_error_page_written.html", "php_ruby", 0.9, without_tags),
    ("symfony_error_page_written.html", "php_ruby", 0.9, without_tags),
    # `aws s3 ls --recursive` of a local S3 server's buckets, in bytes and, with --summarize, for people.
    ("aws_s3_ls_recursive.txt", "ls_listing", 0.9, squeezed_rows),
    ("aws_s3_ls_human_summarize.txt", "ls_listing", 0.9, squeezed_rows),
    ("gyp_pyproject.toml", "toml_ini", 0.9, same_toml),
    ("tomlplusplus_example.toml", "toml_ini", 0.9, same_toml),
    # The path plugin after it would read more on its values: the TOML rewrite stands alone.
    ("urllib3_pyproject.toml", "toml_ini", 0.9, same_toml),
    ("unreal_cook_written.log", "unity_unreal", 0.9, exact),  # its paths read as keys
    ("unreal_server_written.log", "unity_unreal", 0.9, engine_assets),
    # READMEs of installed packages: one document, its YAML and shell samples left as written.
    ("ansible_cisco_ios_README.md", "markdown", 0.9, without_one_line_comments),
    ("clippy_README.md", "markdown", 0.9, without_one_line_comments),
    # CloudFormation stack events from the AWS CLI against a local mock server, as text and as a table.
    ("cloudformation_stack_events.txt", "cloudformation", 0.9, exact),
    # The table's first event row opens the plugin's slice: it stands as the anchor and counts with the rest.
    ("cloudformation_stack_events_table.txt", "cloudformation", 0.75, stack_event_counts),
    # `describe-stack-events --output json` against the mock server: the JSON document reaches the plugin.
    ("cloudformation_stack_events_billing.json", "cloudformation", 0.9, json_stack_events),
    ("cloudformation_stack_events_web.json", "cloudformation", 0.9, json_stack_events),  # its command echoed
    # `aws logs filter-log-events` of two Lambda functions' groups on the mock server, each event one line
    # (`jq -c '.events[]'`): the events are unwrapped to their time, stream and message (about two thirds of
    # their bytes) and reach the plugin as the runtime's records.
    ("cloudwatch_lambda_events.jsonl", "cloud_log", 0.55, cloud_json_records),
    ("cloudwatch_lambda_webhook_events.jsonl", "cloud_log", 0.55, cloud_json_records),
    ("cloudwatch_ecs_events.jsonl", "cloud_log", 0.55, cloud_json_records),  # an ECS service's task streams
    # The same command's own JSON output: one document whose "events" are the records.
    ("cloudwatch_filter_lambda.json", "cloud_log", 0.9, cloud_json_records),  # its command echoed
    ("cloudwatch_filter_ecs.json", "cloud_log", 0.9, cloud_json_records),
    # Newline-delimited JSON: `cargo build --message-format=json` of a workspace (warnings) and of a crate
    # with errors, nightly libtest's `--format json`, and a structlog application's log.
    ("cargo_build_json_workspace.txt", "ndjson", 0.9, ndjson_lines),
    ("cargo_build_json_errors.txt", "ndjson", 0.9, ndjson_lines),
    ("libtest_json_nightly.txt", "ndjson", 0.9, ndjson_lines),
    ("structlog_app.log", "ndjson", 0.9, ndjson_lines),
    ("docker_json_file_written.log", "ndjson", 0.9, ndjson_lines),  # a container's json-file log
    ("aws_logs_tail_lambda_written.txt", "cloud_log", 0.9, cloud_records),
    ("aws_logs_tail_worker_written.txt", "cloud_log", 0.9, cloud_records),
    ("aws_logs_tail_ecs_written.txt", "cloud_log", 0.9, cloud_records),  # an ECS service's task streams
    ("gradle_assemble_written.txt", "android_gradle", 0.9, keeps_gradle_problems),
    ("gradle_unit_tests_failed_written.txt", "android_gradle", 0.9, keeps_gradle_problems),
    # A test run whose verdicts include a time-out, a flaky test and one never run; and a build of one target.
    ("bazel_test_written.txt", "bazel", 0.9, keeps_bazel_verdicts),
    ("bazel_build_written.txt", "bazel", 0.9, keeps_bazel_verdicts),
    # Pod names read as keys; a classic `docker build` whose lines it leaves as written.
    ("kubectl_get_events_written.txt", "kubernetes_docker", 0.9, exact),
    ("docker_build_written.txt", "kubernetes_docker", 0.9, exact),
    # Pod listings of every namespace (also `-o wide`) and under `kubectl get all`: the name a deployment's
    # replicas share reads as one key, every row (crash loops, pull failures, pending pods) as written.
    ("kubectl_get_pods_all_namespaces_mock_api.txt", "kubernetes_docker", 0.9, exact),
    ("kubectl_get_pods_wide_mock_api.txt", "kubernetes_docker", 0.9, exact),
    ("kubectl_get_pods_mock_api.txt", "kubernetes_docker", 0.9, exact),
    ("kubectl_get_all_mock_api.txt", "kubernetes_docker", 0.9, exact),
    # Container listings as the Docker 28 client prints them: each identifier on one row only, left as written.
    ("docker_ps_all_local_daemon.txt", "kubernetes_docker", 0.9, exact),
    ("docker_ps_local_daemon.txt", "kubernetes_docker", 0.9, exact),
    # Deployments and services share no name between rows: claimed and left as written.
    ("kubectl_get_deploy_svc_mock_api.txt", "kubernetes_docker", 0.9, exact),
    ("vite_build_written.txt", "webpack_vite", 0.85, frontend_assets),
    ("webpack4_build_written.txt", "webpack_vite", 0.85, frontend_assets),
    # `sqlite3 .dump` of a small shop database, and a session run with -echo: statements and result rows.
    ("sqlite_dump.sql", "sql", 0.9, masked_statements),
    ("sqlite_echo_session.txt", "sql", 0.9, masked_statements),
    ("psql_echo_session.txt", "sql", 0.9, masked_statements),  # `psql -e` on 127.0.0.1, a foreign key refused
    # JavaScript compiled from TypeScript, as npm installs it: repeated long names read as keys. The code
    # plugin takes the parts that declare (a function, a const, an import); a block of bare statements
    # between blank lines is left to the plain-text clean-up.
    ("glob_commonjs_index.js", "smart_code", 0.9, exact),
    ("protobuf_descriptor_generated.js", "smart_code", 0.25, exact),
    # C and C++ headers as the system installs them: the declaring parts reach the code plugin; comment
    # blocks between blank lines go to the plain-text and path plugins, which read no more of them.
    ("glibc_string.h", "smart_code", 0.5, exact),
    ("libstdcxx_stl_vector.h", "smart_code", 0.2, exact),
    # Downloads from a server on 127.0.0.1 with the rate limited: each redraw of the bar or meter on one line.
    ("wget_progress.txt", "noise_filter", 0.85, final_states),
    ("curl_progress_meter.txt", "noise_filter", 0.9, final_states),
    # `pydoc` pages: trailing blanks after each class member's bar.
    ("pydoc_shlex.txt", "generic_text", 0.85, tidied),
    ("pydoc_pprint.txt", "generic_text", 0.85, tidied),
]


@pytest.mark.parametrize("name,plugin,share,round_trip", ROWS, ids=[r[0] for r in ROWS])
def test_each_output_reaches_its_plugin(name, plugin, share, round_trip, tmp_path):
    text = read_whole(name)
    assert 1024 <= len(text.encode()) <= 300 * 1024
    doc, effects = audited(text, tmp_path)
    assert plugin in effects, sorted(effects)
    effect = effects[plugin]
    assert effect["input_bytes"] >= share * len(text.encode()), effect
    # A lossy plugin here always rewrites; a lossless one may keep the text as written (a known
    # version-control command's output, or a rewrite that would read no shorter).
    assert effect["changed"] or round_trip in (exact, exact_without_escapes), effect
    assert round_trip(text, quenchlet.decompress(doc))


# Outputs holding test credentials (placeholder values, none real) and the values that must never come back.
REDACTED = [
    # A deploy script traced by `set -x`: exported keys, a database URL, bearer and basic credentials.
    ("shell_trace_secrets.txt", ["AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                 "test-token-0000-not-real-EXAMPLE", "example-password", "example-pass-",
                                 "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0ZXN0LXVzZXIifQ.c2lnbmF0dXJlLWV4YW1wbGU"]),
    # `curl -v` against a server on 127.0.0.1: a token header, a session cookie, a token in the query.
    ("curl_verbose_secrets.txt", ["ghp_EXAMPLE0000000000000000000000000000", "example-session-0000",
                                  "example-access-token-000"]),
]


@pytest.mark.parametrize("name,secrets", REDACTED, ids=[r[0] for r in REDACTED])
def test_each_secret_is_redacted_and_every_other_line_stays(name, secrets):
    text = read_whole(name)
    assert 1024 <= len(text.encode()) <= 300 * 1024 and all(secret in text for secret in secrets)
    doc = quenchlet.compress(text)
    restored = quenchlet.decompress(doc)
    assert not any(secret in doc or secret in restored for secret in secrets)
    # Lines redrawn after carriage returns may keep only what the terminal shows last.
    shown = lambda text: [s for s in (line.rsplit("\r", 1)[-1].strip() for line in text.split("\n")) if s]
    clean = [line for line in shown(text) if not any(secret in line for secret in secrets)]
    back = iter(shown(restored))
    assert all(line in back for line in clean)  # in their order
    assert len(reading(doc)) < len(text)


def test_fixtures_are_all_in_the_table():
    assert sorted(p.name for p in REACH.iterdir()) == sorted(r[0] for r in ROWS + REDACTED)


# Whole documents through compress: what a model reads of them, against their bytes.
@pytest.mark.parametrize("name,most", [
    ("surefire_junit_500.xml", 0.08), ("codeql.sarif", 0.10), ("gha_no_blank.log", 0.05), ("iis_w3c.log", 0.15),
    ("gitlab_ci.log", 0.10), ("tsc_pretty.txt", 0.05), ("xcodebuild_steps.log", 0.6), ("xcodebuild_steps2.log", 0.6),
    ("nginx_error_info.log", 0.6), ("nginx_error_warn.log", 0.45),
    ("whoops_error_page_written.html", 0.7), ("symfony_error_page_written.html", 0.4),
    ("protobuf_descriptor_generated.js", 0.9), ("sqlite_dump.sql", 0.6), ("wget_progress.txt", 0.2),
    ("curl_progress_meter.txt", 0.15),
    ("kubectl_get_pods_all_namespaces_mock_api.txt", 0.96), ("kubectl_get_pods_wide_mock_api.txt", 0.98),
    ("kubectl_get_pods_mock_api.txt", 0.96), ("kubectl_get_all_mock_api.txt", 0.96), ("pulumi_preview_diff_written.txt", 0.15),
    ("pulumi_preview_diff_replacement_steps_written.txt", 0.15),
])
def test_reports_and_logs_read_whole(name, most):
    text = read_whole(name)
    assert len(reading(quenchlet.compress(text))) <= most * len(text)


@pytest.mark.parametrize("name", ["aws_logs_tail_lambda_written.txt", "aws_logs_tail_worker_written.txt",
                                  "aws_logs_tail_ecs_written.txt"])
def test_a_log_tail_reaches_the_cloud_plugin_without_its_command(name, tmp_path):
    # A function runtime's START, END and REPORT lines carry request ids and a container's stream its task id
    # (hex runs): they are the cloud plugin's records, not noise, also when the command that fetched them was
    # not captured.
    text = read_whole(name).split("\n", 1)[1]
    doc, effects = audited(text, tmp_path)
    assert "noise_filter" not in effects and effects["cloud_log"]["input_bytes"] >= 0.9 * len(text.encode())
    assert cloud_records(text, quenchlet.decompress(doc))


def test_a_stack_description_stays_with_the_json_plugins(tmp_path):
    # `describe-stacks --output json` holds stack statuses but no events: the CloudFormation summary leaves it.
    stacks = [{"StackId": f"arn:aws:cloudformation:us-east-1:123456789012:stack/app-{i}/5cd1ef92-b92b-4811-ae23-c7ae7a1f32{i:02d}",
               "StackName": f"app-{i}", "CreationTime": "2026-12-15T00:19:04.629218Z", "StackStatus": "UPDATE_COMPLETE",
               "Outputs": [{"OutputKey": "BucketName", "OutputValue": f"app-{i}-assets"}]} for i in range(20)]
    text = json.dumps({"Stacks": stacks}, indent=4) + "\n"
    doc, effects = audited(text, tmp_path)
    assert "cloudformation" not in effects and effects["json"]["changed"]
    assert same_json(text, quenchlet.decompress(doc))


def test_a_repeated_row_keeps_the_w3c_fields_state(tmp_path):
    text = (REACH / "iis_w3c.log").read_text()
    doc, effects = audited(text, tmp_path)
    assert effects["web_log"]["input_bytes"] >= len(text.encode()) - 1  # all but the last line end
    rows = [line for line in text.splitlines() if not line.startswith("#")]
    assert f"records={len(rows)}|" in quenchlet.decompress(doc)


@pytest.mark.parametrize("prompt", ["", "$ ", "dev@box:~/repo$ ", "PS C:\\repo> "])
def test_a_large_echoed_status_comes_back_exactly(prompt, tmp_path):
    files = "".join(f"\tmodified:   src/module{i % 40}/component_{i}/index.ts\n" for i in range(2000))
    text = (f"{prompt}git status\nOn branch main\nChanges not staged for commit:\n"
            "  (use \"git add <file>...\" to update what will be committed)\n\n" + files +
            "\nno changes added to commit (use \"git add\" and/or \"git commit -a\")\n")
    assert len(text) > 80 * 1024
    doc, effects = audited(text, tmp_path)
    assert effects["vcs"]["input_bytes"] >= 0.99 * len(text)
    assert quenchlet.decompress(doc) == text


@pytest.mark.parametrize("command", ["", "git diff HEAD~40\n", "$ git diff HEAD~40\n", "dev@box:~/repo$ git show\n"])
def test_a_diff_with_blank_context_lines_and_repeats_reaches_the_diff_plugin_whole(command, tmp_path):
    # The command that printed it, echoed right above, reaches the plugin with the diff.
    hunk = "".join(f" line {i}\n" if i % 5 else " \n" for i in range(40))
    text = command + "".join(f"diff --git a/f{k}.txt b/f{k}.txt\nindex 1234567..89abcde 100644\n--- a/f{k}.txt\n+++ b/f{k}.txt\n"
                   f"@@ -1,41 +1,41 @@\n-old\n+new\n{hunk}" for k in range(60))
    doc, effects = audited(text, tmp_path)
    assert effects["git_diff"]["input_bytes"] >= len(text) - 1  # all but the last line end
    assert effects["git_diff"]["invocation_count"] == 1


def test_the_path_plugin_keys_no_closing_tag_of_a_document(tmp_path):
    text = (REACH / "pom.xml").read_text()
    doc = json.loads(quenchlet.compress(text))
    assert not any("<$P" in t.get("Text", "") for t in doc["tokens"])
    assert len(reading(json.dumps(doc))) < len(text)


def body_lines(text):
    return "".join(t.get("Text", "") for t in json.loads(quenchlet.compress(text))["tokens"]).splitlines()


@pytest.mark.parametrize("name", ["ninja_build.txt", "make_build.txt"])
def test_one_summary_per_build_run_at_its_end(name):
    text = (REACH / name).read_text()
    lines = [line for line in body_lines(text) if not line.startswith("paths: ")]
    summaries = [i for i, line in enumerate(lines) if line.startswith("[SUMMARY]")]
    assert summaries == [len(lines) - 1]
    warnings = sum(1 for line in text.splitlines() if ": warning: " in line)
    assert f" {warnings} warnings" in lines[-1]


def test_the_path_plugin_keys_nothing_inside_another_plugins_records():
    text = (REACH / "nginx_access.log").read_text()
    records = [line for line in body_lines(text) if line.startswith("$W|")]
    assert records and not any("$P" in line for line in records)


SVN_LOG = "".join(f"{'-' * 72}\nr{r} | dev{r % 3} | 2024-03-{1 + r % 28:02d} 10:{r % 60:02d}:00 +0000 (Fri, 01 Mar 2024) | 1 line\n\n"
                  f"Fix handler {r}: Resources and Outputs of the stack template\n" for r in range(160, 100, -1)) + "-" * 72 + "\n"
BZR_LOG = "".join(f"{'-' * 60}\nrevno: {r}\ncommitter: Dev {r % 3} <dev{r % 3}@example.com>\nbranch nick: trunk\n"
                  f"timestamp: Fri 2024-03-01 10:{r % 60:02d}:00 +0000\nmessage:\n  Update the Resources section {r}\n"
                  for r in range(90, 40, -1))
SQL_LOG = "".join(f"{i:07x} SELECT the rows from table t{i} where id = {i}\n" for i in range(120))


@pytest.mark.parametrize("text", [
    "$ git log --oneline\n" + SQL_LOG[:1500], "$ git log --oneline\n" + SQL_LOG,
    "dev@box:~/repo$ svn log\n" + SVN_LOG, SVN_LOG, "$ bzr log\n" + BZR_LOG, BZR_LOG,
], ids=["echoed git log, short road", "echoed git log", "prompted svn log", "svn log", "echoed bzr log", "bzr log"])
def test_version_control_logs_come_back_whole(text):
    # Commit messages that read like SQL or a stack template keep every byte.
    assert quenchlet.decompress(quenchlet.compress(text)) == text


def test_a_configuration_document_its_plugin_reads_no_shorter_stays_sliced():
    # Multi-document manifests the YAML plugin leaves as written: their repeated lines are still keyed.
    text = "".join(f"---\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: service-{i}\n  labels:\n"
                   f"    tier: backend\n\nspec:\n  template:\n    spec:\n      containers:\n        - name: app\n"
                   f"          image: registry.example.com/team/service-{i}:1.{i}.0\n          resources:\n"
                   f"            limits:\n              cpu: 500m\n              memory: 512Mi\n" for i in range(20))
    assert len(reading(quenchlet.compress(text))) <= 0.6 * len(text)
    assert quenchlet.decompress(quenchlet.compress(text)) == text


def test_a_ci_job_summary_counts_the_failed_steps_it_does_not_list():
    text = "".join(f"::group::Step {k}\nrunning check {k}\n::error::check {k} broke\n::endgroup::\n" for k in range(9))
    text += "##[error]Process completed with exit code 1.\n"
    restored = quenchlet.decompress(quenchlet.compress(text))
    assert "status=failed steps=10 errors=10 " in restored
    assert restored.count("CI|STEP|") == 6 and "\u2026 4 more steps not shown" in restored


def test_a_cargo_test_run_whose_failures_repeat_backtraces_keeps_them_keyed():
    # Held whole, six copies of the same frames would read in full; sliced, the repeats read as keys.
    text = (REACH.parent / "problem_outputs" / "cargo_test_backtrace.txt").read_text()
    doc = quenchlet.compress(text)
    assert len(reading(doc)) <= 0.55 * len(text)
    assert cargo_test_run(text, quenchlet.decompress(doc))


def test_terraform_diagnostics_without_its_command_reach_its_summary(tmp_path):
    # `terraform validate -no-color`: no command line and no plan, only the diagnostics in the tool's layout.
    text = (REACH.parent / "problem_outputs" / "terraform_validate_bare.txt").read_text()
    doc, effects = audited(text, tmp_path)
    assert effects["terraform"]["input_bytes"] >= 0.9 * len(text)
    restored = quenchlet.decompress(doc)
    causes = [line.strip() for line in text.splitlines() if line.startswith("Error:") or " on main.tf line " in line]
    assert len(causes) >= 8 and all(cause in restored for cause in causes)


LISTING = ("NAME                    READY   STATUS    RESTARTS   AGE\n"
           "shop-db-postgresql-0    0/1     Pending   0          12s\n\nwarning: the volume claim is not bound yet\n")
STAMPED = ("2026-12-14T21:43:02.118Z INFO  orders-api listening on :8080\n"
           "2026-12-14T21:43:05.407Z ERROR orders-api connection refused: shop-db-postgresql:5432\n"
           "  retrying in 5s\n")


@pytest.mark.parametrize("after", ["$ kubectl get pods -n shop\n" + LISTING, "+ kubectl get pods -n shop\n" + LISTING,
                                   "\n" + LISTING, "\n" + STAMPED],
                         ids=["prompt", "traced by set -x", "a listing without its command", "a service's log"])
def test_a_release_reaches_its_summary_through_its_notes_and_the_next_command_stays(after, tmp_path):
    # The notes are the chart's free text, blank lines and all: they end where the next command stands, or
    # where another tool's output opens when nothing was echoed.
    release = (REACH / "helm_install_notes_written.txt").read_text()
    doc, effects = audited(release + after, tmp_path)
    assert effects["helm"]["input_bytes"] >= len(release.encode()) - 1
    assert effects["helm"]["invocation_count"] == 1
    restored = quenchlet.decompress(doc)
    assert restored.endswith("\n" + after) and restored.count("NAME: shop-db") == 1


def test_each_failed_item_keeps_the_output_written_under_it():
    text = (REACH / "ansible_playbook_yaml_results.txt").read_text()
    restored = quenchlet.decompress(quenchlet.compress(text))
    stderr = [line.strip() for line in text.splitlines() if line.strip().startswith("dpkg-query: package ")]
    assert len(stderr) >= 6 and all(restored.count(line) == text.count(line) for line in stderr)


@pytest.mark.parametrize("name", ["dotnet_build_failed_written.txt", "dotnet_build_warnings_written.txt"])
def test_a_dotnet_build_keeps_its_paths_keyed(name, tmp_path):
    # `dotnet build` in its console layout: compiler lines as the compiler writes them give the .NET
    # plugin nothing to rewrite, failing build or not; the path plugin keys their source and project paths,
    # and the summary after "Build FAILED." or "Build succeeded." repeats each diagnostic, read as keys.
    text = (REACH.parent / "problem_outputs" / name).read_text()
    doc, effects = audited(text, tmp_path)
    assert "dotnet" not in effects and effects["smart_path"]["input_bytes"] >= 0.45 * len(text)
    assert len(reading(doc)) <= 0.9 * len(text)
    assert quenchlet.decompress(doc) == text


NGINX_HEAD = "2026/12/14 10:00:{:02d} [error] 4242#4242: *{} "


@pytest.mark.parametrize("message", [
    'open() "/srv/www/a.png" failed (2: No such file or directory), client: 10.0.0.1, server: shop.example.test, '
    'request: "GET /a.png HTTP/1.1", host: "shop.example.test"',
    "limiting requests, excess: 1.9 by zone \"one\", client: 10.0.0.1, server: shop.example.test",
    'no live upstreams, client: 10.0.0.1, server: , request: "GET /api/$M1 HTTP/1.1", upstream: "http://backend/api"',
    'upstream timed out, client: 10.0.0.1, server: shop.example.test, request: "GET /c HTTP/1.1", host: "a"b"',
    "client 10.0.0.1 closed keepalive connection",
], ids=["full context", "no request", "empty server, literal key", "quoted host", "bare message"])
@pytest.mark.parametrize("end", ["\n", "\r\n"])
def test_nginx_error_lines_come_back_with_their_ids(message, end, tmp_path):
    # The lines are keyed, not cut down: time, level, process, thread and connection ids all come back.
    text = "".join(NGINX_HEAD.format(i % 60, 100 + i) + message + end for i in range(40))
    doc, effects = audited(text, tmp_path)
    assert effects["web_log"]["changed"] and effects["web_log"]["input_bytes"] >= 0.95 * len(text)
    assert quenchlet.decompress(doc) == text
    assert len(reading(doc)) < 0.7 * len(text)


def crlf_round(name):
    text = read_whole(name).replace("\r\n", "\n")
    crlf = text.replace("\n", "\r\n")
    return text, quenchlet.decompress(quenchlet.compress(text)), crlf, quenchlet.decompress(quenchlet.compress(crlf))


@pytest.mark.parametrize("name", sorted(r[0] for r in ROWS + REDACTED))
def test_a_crlf_copy_comes_back_exactly_wherever_the_lf_form_does(name):
    text, back, crlf, crlf_back = crlf_round(name)
    if back == text:
        assert crlf_back == crlf


@pytest.mark.parametrize("name", ["git_diff.txt", "git_show.txt", "gcc_diagnostics.txt", "ninja_build.txt",
                                  "clang_msvc_format.txt", "mvn_reactor_offline.txt", "pytest_session.txt",
                                  "surefire_junit_500.xml", "tsc_pretty.txt", "gradle_assemble_written.txt",
                                  "webpack4_build_written.txt", "aws_s3_ls_recursive.txt"])
def test_a_shortened_crlf_output_keeps_its_line_ends(name):
    # The lines a summary keeps, and the lines it writes, end as the output's own lines do.
    text, back, crlf, crlf_back = crlf_round(name)
    assert back != text
    assert crlf_back == back.replace("\n", "\r\n")


@pytest.mark.parametrize("name", sorted(r[0] for r in ROWS + REDACTED))
def test_a_crlf_copy_keeps_every_line_end_and_reads_as_short(name):
    # Lossless or a summary, every plugin's rewrite of a CRLF copy ends each line it keeps or writes in CRLF
    # and reads no more than the LF form but for the carriage returns.
    text = read_whole(name).replace("\r\n", "\n")
    crlf = text.replace("\n", "\r\n")
    lf_doc, crlf_doc = quenchlet.compress(text), quenchlet.compress(crlf)
    back = quenchlet.decompress(lf_doc)
    assert quenchlet.decompress(crlf_doc) == back.replace("\n", "\r\n")
    assert len(reading(crlf_doc)) <= len(reading(lf_doc)) + reading(lf_doc).count("\n")


def ended_lines(text):
    return re.findall(r"([^\n]*?)(\r\n|\n)", text)


def both_line_ends(name):
    """The output as gathered from Windows and Unix tools: every third line ends in LF, the others in CRLF."""
    lines = read_whole(name).replace("\r\n", "\n").split("\n")
    return "".join(line + ("\r\n" if i % 3 else "\n") for i, line in enumerate(lines[:-1])) + lines[-1]


@pytest.mark.parametrize("name", sorted(r[0] for r in ROWS + REDACTED))
def test_a_copy_with_both_line_ends_comes_back_exactly_wherever_the_lf_form_does(name):
    # Two equal lines that end differently are two lines: neither a fold nor a reference joins them.
    text = read_whole(name).replace("\r\n", "\n")
    if quenchlet.decompress(quenchlet.compress(text)) == text:
        mixed = both_line_ends(name)
        assert quenchlet.decompress(quenchlet.compress(mixed)) == mixed


LISTING = "".join(f"  line {i} of a listing, as the tool printed it\n" for i in range(80))
ARGUMENT = "\t\t\t\t\t  std::declval<pointer>(),"


@pytest.mark.parametrize("ends", [["\r\n", "\n"], ["\n", "\r\n"], ["\r\n", "\n", "\r\n", "\n"]],
                         ids=["CRLF then LF", "LF then CRLF", "alternating"])
def test_repeated_lines_with_different_line_ends_come_back_exactly(ends):
    # A header edited on Windows and on Unix: copies of one line next to each other, each ended otherwise.
    text = LISTING + "".join(ARGUMENT + end for end in ends) + LISTING
    assert quenchlet.decompress(quenchlet.compress(text)) == text


@pytest.mark.parametrize("name", ["gcc_diagnostics.txt", "clang_msvc_format.txt", "tsc_plain.txt",
                                  "terraform_plan_nocolor.txt", "pulumi_preview_written.txt",
                                  "ansible_playbook_hosts.txt", "bazel_test_written.txt", "gyp_pyproject.toml",
                                  "structlog_app.log", "libtest_json_nightly.txt", "docker_json_file_written.log",
                                  # rewrites that keep some carriage returns, write records or key paths
                                  "ninja_build.txt", "ninja_cmake_clean.txt", "ninja_cmake_warnings.txt",
                                  "ninja_cmake_errors.txt", "cargo_test.txt", "cargo_test_serial.txt",
                                  "java_stack_deep.txt", "mvn_reactor_offline.txt",
                                  "pulumi_up_with_preview_written.txt",
                                  "pulumi_preview_replacement_steps_written.txt", "tomlplusplus_example.toml",
                                  "inventory.yaml", "network_policy.yaml"])
def test_lines_kept_from_a_text_with_both_line_ends_keep_their_own(name):
    # A line the rewrite keeps as written (one the text holds once) ends as it did there.
    mixed = both_line_ends(name)
    source = ended_lines(mixed)
    copies = {}
    for content, _ in source:
        copies[content] = copies.get(content, 0) + 1
    end_of = {content: end for content, end in source if copies[content] == 1 and content.strip()}
    kept = [(content, end) for content, end in ended_lines(quenchlet.decompress(quenchlet.compress(mixed)))
            if content in end_of]
    assert len(kept) >= 2
    assert [content for content, end in kept if end != end_of[content]] == []
