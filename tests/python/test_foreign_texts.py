"""Texts of other tools through the full registry: a plugin that rewrites lossily claims only its own tool's
output, so every line of these comes back (keyed paths resolve on restore).

The fixtures are real outputs made on a Linux machine (find, ls -la, git log, dpkg -l, a Python console fed
through a pipe, make, git ls-files, pytest --junitxml, cargo clippy, grep, /var/log/dpkg.log, /proc files,
ps aux, env | sort, ip addr, df -h, mount, pip list, apt-cache policy, fontconfig's log, TSVs from git log
and sqlite3, a CSV from find, lsblk, lscpu, uname -a, free -h, ss -tln, netstat -tln) and files found there
(Python modules, a Makefile, a Dockerfile, nginx.conf), or written in the documented layout of a tool that
was not at hand (syslog, journalctl, docker compose, a Rails log, a crontab, a passwd file of service
accounts, systemctl list-units), or written here in the shape of this machine's files (a C++ header, a shell
script, a prompt setting, a Markdown page, release notes)."""
import re
from pathlib import Path

import pytest

import quenchlet

FIXTURES = Path(__file__).parent / "fixtures" / "foreign"


def restore(text):
    return quenchlet.decompress(quenchlet.compress(text))


def read(name):
    return (FIXTURES / name).read_text(encoding="utf-8")


# fixture -> the plugin that used to claim it and cut it (empty: kept as a plain foreign text)
WHOLE = {
    "find_usr_include.txt": "",
    "ls_la.txt": "",
    "git_log_oneline.txt": "",
    "git_log_stat.txt": "",
    "syslog.txt": "",
    "dpkg_l.txt": "",
    "py_repl.txt": "ci_log: '>>> [' read as a step header",
    "docker_compose.txt": "ci_log: 'exited with code'",
    "json_service_log.txt": "kubernetes_docker: a JSON log with \"message\" and a hex id kept only the message",
    "markdown.md": "gcc_log: a table under 'warning: 2 suites failed' folded as excerpt lines",
    "markdown_help.md": "smart_path: a table rule after 'help:' dropped as a gutter line",
    "Java.java": "",
    "protoc_paths.txt": "protobuf: 'protoc' inside 'cs-protocol.h'",
    "grep_include.txt": "protobuf: 'protoc' inside a header name",
    "rails_log.txt": "ci_log: '::error' inside ActionView::Template::Error",
    "git_log_sql.txt": "sql: numbers and quoted words of commit messages masked",
    "db_json_log.txt": "db_log: {\"level\",\"msg\"} read as a MongoDB record",
    "junit_report.xml": "pytest: paragraphs of a JUnit report",
    "make_then_ls_files.txt": "gcc_log: a git ls-files list after a make log read as ar members",
    "find_boto_data.txt": "cloudformation: a listing naming cloudformation",
    "diff_status_words.txt": "cloudformation: a diff holding stack status words",
    "printenv_step.txt": "android_gradle: a printenv step folded to an empty key list",
    "docstring.txt": "yaml: indented key: value lines written back at the margin",
    "indented_keys.txt": "yaml: indented key: value lines written back at the margin",
    "app_log.txt": "terraform 'plan:', nodejs 'invite'/'majesty'/'WARN ... deprecated'",
    "bare_words.txt": "terraform 'plan:', nodejs 'vite'/'jest' in prose and 'WARN  deprecated' lines",
    "gcc_log_with_table.txt": "gcc_log: a table under 'warning: 2 suites failed' folded as excerpt lines",
    "git_log_tool_words.txt": "helm, ansible, pulumi, bazel, terraform, ci_log words quoted in commit messages",
    "auth_log.txt": "protobuf: 'protocol' in sshd lines",
    "service_log.txt": "generic_text: leading clock times masked as '[T] '",
    "dpkg_log.txt": "generic_text: leading clock times masked as '[T] '",
    "journal_short.txt": "",
    "git_log.tsv": "",
    "sqlite_pragmas.tsv": "generic_text: tabs between columns turned into one blank",
    "empty_fields.tsv": "generic_text: a trailing tab (an empty last field) trimmed",
    "headers.csv": "",
    "ps_aux.txt": "",
    "env_sort.txt": "",
    "ip_addr.txt": "",
    "df_h.txt": "",
    "mount.txt": "",
    "pip_list.txt": "",
    "apt_policy.txt": "",
    "cpuinfo.txt": "yaml: 'key<TAB>: value' rows rewritten as 'key: value', the tabs gone",
    "meminfo.txt": "yaml: the column alignment of /proc/meminfo collapsed to one blank",
    "proc_status.txt": "yaml: tab-separated values rewritten as quoted '\\t' escapes",
    "fontconfig_log.txt": "ci_log: a CI|SUMMARY and a CI|STEP line that the log never held inserted",
    "proc_interrupts.txt": "gcc_log: IRQ rows read as disassembly, '$ASM' in place of the IRQ number",
    "ring_buffer.hpp": "json: an empty '{ }' body of C++ code written back as '$JSON|{}' at the margin",
    "probe_devices.sh": "vcs: a shell line '! [ -d $dev ]' read as cvs status, '$VCS cvs' put in and tabs cut",
    "install_page.md": "vcs: a Markdown code block opening with 'git clone' read as git's output, '$VCS git' put in",
    "release_notes.txt": "vcs: 'Git' opening prose read as a git command, '$VCS git' put in and indentation cut",
    "bash_prompt.sh": "ANSI stripping: colour codes written out as '\\033[01;32m' taken for codes that lost their ESC",
    "python_decimal.py": "toml_ini: a module's constants read as TOML, comments dropped and names sorted",
    "python_stat.py": "toml_ini: aligned 'NAME  = 0' constants read as TOML and sorted",
    "lzma_examples.mk": "",
    "pyenv_test.dockerfile": "",
    "nginx.conf": "",
    "crontab.txt": "",
    "passwd.txt": "",
    "systemctl_units.txt": "",
    "lsblk.txt": "",
    "lscpu.txt": "",
    "uname_a.txt": "",
    "free_h.txt": "",
    "ss_tln.txt": "",
    "netstat_tln.txt": "",
}

# Foreign texts another plugin still changes, and how: each is expected to come back whole once mended.
KNOWN_LOSS = {
}

# Texts whose ISO "...Z " stamps the CI skin still takes off: every other change is checked line by line.
STAMPED = {"app_log.txt"}

# Texts whose trailing blanks the fallback's clean-up may trim where that reads shorter (ss pads its last
# column): the blanks and nothing else may go.
TRIMMED = {"ss_tln.txt"}


@pytest.mark.parametrize("name", sorted(WHOLE))
def test_foreign_text_comes_back_whole(name):
    text = read(name)
    restored = restore(text)
    if name in STAMPED and restored != text:
        pytest.xfail("the CI skin takes ISO stamps off every text")
    if name in KNOWN_LOSS and restored != text:
        pytest.xfail(KNOWN_LOSS[name])
    if name in TRIMMED and restored != text:
        text = "\n".join(line.rstrip(" ") for line in text.split("\n"))
    assert restored.split("\n") == text.split("\n"), WHOLE[name]


STAMP = re.compile(r"^\d{4}-\d\d-\d\d[T ][0-9:.,]+Z? ")


@pytest.mark.parametrize("name", ["app_log.txt", "service_log.txt"])
def test_stamped_log_keeps_its_lines_apart_from_stamps(name):
    # The CI skin's stamp removal aside, no tool's summary stands in for the log's lines: every line's
    # text after its stamp comes back, in order.
    text = read(name)
    restored = restore(text)
    at = 0
    for line in text.splitlines():
        body = STAMP.sub("", line)
        found = restored.find(body, at)
        assert found >= 0, line
        at = found + len(body)
    for record in ("PLAN:", "[PNPM]", "[JEST]", "[VITE]"):
        assert record not in restored


def test_table_after_a_rustc_help_line_comes_back():
    text = read("rustc_help_table.txt")
    restored = restore(text).split("\n")
    assert "|--------|--------|" in restored and "| a      | b      |" in restored


@pytest.mark.parametrize("name", ["rustc_error.txt", "clippy_warnings.txt"])
def test_rustc_paragraphs_are_not_read_as_gcc(name):
    # The gutter rule may drop rustc's bare "|" lines; every line with words on it comes back, labels of
    # the caret lines included, and nothing is folded into gcc records.
    text = read(name)
    restored = restore(text)
    for line in text.splitlines():
        if any(c.isalnum() for c in line):
            assert line in restored.split("\n"), line
    assert "[DIAG]" not in restored and "$GCC" not in restored


def test_cloudformation_events_past_the_cap_are_counted():
    events = "".join(f"2026-12-14T10:{i // 60:02d}:{i % 60:02d}Z  CREATE_IN_PROGRESS  AWS::S3::Bucket  b{i}\n"
                     for i in range(95))
    text = "$ aws cloudformation describe-stack-events --stack-name shop\n" + events
    lines = restore(text).split("\n")
    assert "EVENTS: CREATE_IN_PROGRESS=95" in lines
    assert "\u2026 15 more events not shown" in lines
