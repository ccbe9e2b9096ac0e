"""Maven build logs through compress: downloads, javac diagnostics, surefire sections and the build summary fold."""
import re

import pytest

import quenchlet


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


HEAD = (
    "[INFO] Scanning for projects...\n"
    "[INFO] \n"
    "[INFO] ------------------------< com.acme:core >-------------------------\n"
    "[INFO] Building core 1.0.0-SNAPSHOT\n"
    "[INFO] --------------------------------[ jar ]---------------------------------\n"
)

TAIL_FAILURE = (
    "[INFO] ------------------------------------------------------------------------\n"
    "[INFO] BUILD FAILURE\n"
    "[INFO] ------------------------------------------------------------------------\n"
    "[INFO] Total time:  3.2 s\n"
    "[INFO] Finished at: 2026-12-14T10:00:00Z\n"
)

TAIL_SUCCESS = TAIL_FAILURE.replace("BUILD FAILURE", "BUILD SUCCESS")


def download(i, verb="Downloading"):
    return (f"[INFO] {verb} from central: https://repo.maven.apache.org/maven2/org/acme/lib{i}/1.{i}/"
            f"lib{i}-1.{i}.pom\n")


def lines_of(text):
    return text.split("\n")


def test_download_run_folds_with_blank_and_info_lines():
    body = download(1) + "\n" + "[INFO] resolving more\n" + download(2, "Downloaded") + download(3)
    out = round_trip(HEAD + body + "[INFO] Compiling 3 source files to /w/target/classes\n" + TAIL_SUCCESS)
    assert "[MAVEN] Resolving 3 dependencies (details suppressed)" in lines_of(out)
    assert "repo.maven.apache.org" not in out
    assert "[INFO] resolving more" not in out
    assert "[INFO] Compiling 3 source files to /w/target/classes" in lines_of(out)


@pytest.mark.parametrize("stop", [
    "[INFO] BUILD FAILURE",
    "[INFO] Reactor Summary for parent 1.0:",
    "[INFO] core ............................................... FAILURE [  1.234 s]",
    "[INFO]  T E S T S",
    "[INFO] Tests run: 3, Failures: 0, Errors: 0, Skipped: 0",
    "[INFO] 1 error",
])
def test_download_run_leaves_milestones_in_place(stop):
    body = download(1) + download(2) + stop + "\n" + download(3) + download(4) + download(5)
    out = round_trip(HEAD + body + "[INFO] Compiling 3 source files to /w/target/classes\n" + TAIL_FAILURE)
    assert stop in lines_of(out)


def test_javac_warnings_group_by_message_in_first_appearance_order():
    warnings = (
        "[WARNING] /w/src/main/java/com/acme/B.java:[20,5] unchecked call to add(E)\n"
        "[INFO] between\n"
        "[WARNING] /w/src/main/java/com/acme/A.java:[10,3] [deprecation] old() in Foo has been deprecated\n"
        "[WARNING] /w/src/main/java/com/acme/C.java:[30,7] unchecked call to add(E)\n"
        "[WARNING] Some plugin said something\n"
    )
    out = round_trip(HEAD + warnings + TAIL_SUCCESS)
    got = [l for l in lines_of(out) if l.startswith("[JAVAC]") or l.startswith("[WARNING]")]
    assert got == [
        "[JAVAC] Warning: unchecked call to add(E) in /w/src/main/java/com/acme/B.java:20:5 "
        "(1 similar warnings suppressed)",
        "[JAVAC] Warning: [deprecation] old() in Foo has been deprecated in /w/src/main/java/com/acme/A.java:10:3",
        "[WARNING] Some plugin said something",
    ]


def test_javac_error_with_continuations_and_build_failure_survives():
    errors = (
        "[ERROR] COMPILATION ERROR : \n"
        "[INFO] -------------------------------------------------------------\n"
        "[ERROR] /w/src/main/java/com/acme/Foo.java:[12,8] cannot find symbol\n"
        "  symbol:   class Bar\n"
        "  location: class com.acme.Foo\n"
        "[INFO] 1 error\n"
        "[INFO] BUILD FAILURE\n"
        "[INFO] -------------------------------------------------------------\n"
        "[INFO] Total time:  3.2 s\n"
    )
    out = round_trip(HEAD + errors)
    ls = lines_of(out)
    # The [JAVAC] line and its joined continuations read no shorter than what they stand for: kept as written.
    i = ls.index("[ERROR] /w/src/main/java/com/acme/Foo.java:[12,8] cannot find symbol")
    assert ls[i + 1] == "  symbol:   class Bar"
    assert "[INFO] BUILD FAILURE" in ls
    assert "[INFO] 1 error" in ls
    assert "[ERROR] COMPILATION ERROR : " in ls


SUREFIRE = (
    "[INFO] --- maven-surefire-plugin:3.0.0:test (default-test) @ core ---\n"
    "[INFO] -------------------------------------------------------\n"
    "[INFO]  T E S T S\n"
    "[INFO] -------------------------------------------------------\n"
    "[INFO] Running com.acme.core.ParserTest\n"
    "[INFO] Tests run: 5, Failures: 0, Errors: 0, Skipped: 0, Time elapsed: 0.12 s - in com.acme.core.ParserTest\n"
    "[INFO] Running com.acme.core.LexerTest\n"
    "[INFO] Tests run: 7, Failures: 1, Errors: 0, Skipped: 0, Time elapsed: 0.05 s - in com.acme.core.LexerTest\n"
    "[INFO] \n"
    "[INFO] Results:\n"
    "[INFO] \n"
    "[INFO] Tests run: 12, Failures: 1, Errors: 0, Skipped: 0\n"
)


def test_surefire_section_folds_to_totals():
    out = round_trip(HEAD + SUREFIRE + TAIL_FAILURE)
    ls = lines_of(out)
    assert "[JUNIT] Tests run: 12, Failures: 1, Errors: 0, Skipped: 0" in ls
    assert "Running com.acme" not in out


def test_build_summary_example():
    text = (HEAD + "[INFO] Compiling 42 source files to /w/target/classes\n" + SUREFIRE + TAIL_FAILURE)[:-1]
    out = round_trip(text)
    assert lines_of(out)[-1] == "[MAVEN] BUILD FAILURE: 42 classes compiled, 12 tests (1 failed) (3.2 s)"
    assert not out.endswith("\n")
    assert lines_of(round_trip(text + "\n"))[-2:] == [
        "[MAVEN] BUILD FAILURE: 42 classes compiled, 12 tests (1 failed) (3.2 s)", ""]


def test_summary_counts_errors_and_error_totals():
    section = SUREFIRE.replace("[INFO] Tests run: 12, Failures: 1, Errors: 0, Skipped: 0",
                               "[ERROR] Tests run: 12, Failures: 1, Errors: 2, Skipped: 0")
    out = round_trip(HEAD + section + TAIL_FAILURE)
    assert "[MAVEN] BUILD FAILURE, 12 tests (3 failed) (3.2 s)" in lines_of(out)


def test_short_text_is_unchanged():
    text = (HEAD + download(1) + download(2) + download(3))[:199]
    assert len(text) == 199
    assert round_trip(text) == text


@pytest.mark.parametrize("body", [
    SUREFIRE,
    "[INFO] Tests run: 3, Failures: 0, Errors: 0, Skipped: 0\n" * 3,
    download(1) + download(2) + download(3) + "[INFO] an error was logged somewhere\n",
])
def test_no_invented_errors_zero_line(body):
    text = HEAD + body + TAIL_SUCCESS
    out = round_trip(text)
    assert not any(l == "Errors: 0" for l in lines_of(out))
    if re.search("error|fatal|panic", text, re.I):
        assert re.search("error|fatal|panic", out, re.I)


def test_two_module_log_keeps_lines_between_test_sections():
    module_b = (
        "[INFO] --- maven-jar-plugin:3.3.0:jar (default-jar) @ core ---\n"
        "[INFO] Building jar: /w/core/target/core-1.0.jar\n"
        "[INFO] ------------------------< com.acme:app >-------------------------\n"
        "[INFO] Building app 1.0.0-SNAPSHOT\n"
        "Some plain output of module app\n"
    )
    out = round_trip(HEAD + SUREFIRE + module_b + SUREFIRE + TAIL_SUCCESS)
    ls = lines_of(out)
    assert ls.count("[JUNIT] Tests run: 12, Failures: 1, Errors: 0, Skipped: 0") == 2
    for line in module_b.splitlines():
        assert line in ls


def test_multi_module_build_on_the_main_road_keeps_its_milestones():
    modules = []
    for m in range(9):
        modules.append(HEAD.replace("core", f"mod{m}") + "".join(download(m * 10 + i) for i in range(6)) +
                       "[INFO] Compiling 12 source files to /w/target/classes\n" + SUREFIRE)
    text = "".join(modules) + TAIL_FAILURE
    assert len(text) > 2048
    out = round_trip(text)
    assert lines_of(out).count("[MAVEN] Resolving 6 dependencies (details suppressed)") == 9
    assert "repo.maven.apache.org" not in out
    assert "[INFO] BUILD FAILURE" in lines_of(out)
    assert sum(l.startswith("[INFO] Building mod") for l in lines_of(out)) == 9


@pytest.mark.slow
def test_large_build_on_the_parallel_road_keeps_milestones():
    modules = []
    for m in range(9):
        downloads = "".join(download(m * 2000 + i) for i in range(1100))
        modules.append(HEAD.replace("core", f"mod{m}") + downloads +
                       "[INFO] Compiling 12 source files to /w/target/classes\n" + SUREFIRE)
    text = "".join(modules) + TAIL_FAILURE
    assert len(text) >= 1 << 20
    out = round_trip(text)
    assert len(out) < len(text) / 10
    ls = lines_of(out)
    assert "[INFO] BUILD FAILURE" in ls
    assert sum(l.startswith("[INFO] Building mod") for l in ls) == 9


@pytest.mark.parametrize("secret", ['password = "hunter2hunter2"', "token: ghp_abcdefghijklmnopqrstuvwxyz0123456789"])
def test_secrets_in_a_build_stay_redacted(secret):
    # Paragraphs this plugin claims come first, so that it is the one tried first on the paragraph holding
    # the secret.
    para = HEAD + download(1) + download(2) + download(3) + "[WARNING] /w/A.java:[1,2] unchecked call\n"
    text = (para + "\n") * 10 + download(4) + f"[INFO] {secret}\n\n" + para
    out = round_trip(text)
    assert secret.split()[-1].strip('"') not in out
