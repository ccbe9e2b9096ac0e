"""Gradle and Android builds through compress: task summary, failures kept, resource and environment blocks folded."""
import pytest

import quenchlet


def round_trip(text):
    return quenchlet.decompress(quenchlet.compress(text))


def lines_of(text):
    return text.split("\n")


HEAD = "Run ./gradlew assembleDebug --stacktrace\nStarting a Gradle Daemon (subsequent builds will be faster)\n"


def tasks(names, suffix=""):
    return "".join(f"> Task :app:{n}{suffix}\n" for n in names)


def test_task_summary_counts_up_to_date_tasks():
    text = (HEAD + tasks(["preBuild", "preDebugBuild"], " UP-TO-DATE") +
            tasks(["compileDebugKotlin", "mergeDebugResources", "packageDebug"]) +
            "\nBUILD SUCCESSFUL in 12s\n5 actionable tasks: 3 executed, 2 up-to-date\n")
    out = round_trip(text)
    ls = lines_of(out)
    assert "[GRADLE] tasks=5 executed=3 up_to_date=2" in ls
    assert "BUILD SUCCESSFUL in 12s" in ls
    assert "> Task :app:packageDebug" not in out
    assert out.endswith("\n")
    assert not round_trip(text.rstrip("\n")).endswith("\n")


def test_failed_compile_keeps_the_failure():
    text = (HEAD + tasks(["preBuild", "preDebugBuild", "generateDebugBuildConfig", "processDebugResources"]) +
            "> Task :app:compileDebugJavaWithJavac FAILED\n"
            "/home/ci/app/src/main/java/com/acme/Foo.java:12: error: cannot find symbol\n"
            "        Bar bar = new Bar();\n"
            "        ^\n"
            "  symbol:   class Bar\n"
            "1 error\n"
            "\n"
            "FAILURE: Build failed with an exception.\n"
            "\n"
            "* What went wrong:\n"
            "Execution failed for task ':app:compileDebugJavaWithJavac'.\n"
            "> Compilation failed; see the compiler error output for details.\n"
            "\n"
            "* Try:\n"
            "> Run with --info or --debug option to get more log output.\n"
            "\n"
            "BUILD FAILED in 9s\n"
            "5 actionable tasks: 5 executed\n")
    out = round_trip(text)
    ls = lines_of(out)
    for kept in ["> Task :app:compileDebugJavaWithJavac FAILED",
                 "/home/ci/app/src/main/java/com/acme/Foo.java:12: error: cannot find symbol",
                 "* What went wrong:", "> Compilation failed; see the compiler error output for details.",
                 "BUILD FAILED in 9s", "FAILURE: Build failed with an exception."]:
        assert kept in ls, kept
    assert ls.index("[GRADLE] tasks=5 executed=5 failed=1") < ls.index("> Task :app:compileDebugJavaWithJavac FAILED")
    assert ls.index("FAILURE: Build failed with an exception.") < ls.index("* What went wrong:")
    assert "> Task :app:preBuild" not in ls


def test_six_resource_warnings_fold():
    warnings = "".join(f"warn: removing resource com.acme.app:string/label_{i} without default value.\n"
                       for i in range(6))
    text = "> Task :app:mergeDebugResources\n" + warnings + "android resources merged\n"
    out = round_trip(text)
    assert ("[RES_WARN_AGG: warn removing resource without default value; com.acme.app: "
            "[label_0, ..., label_5] (total 6)]") in lines_of(out)
    assert "label_3" not in out
    assert lines_of(out)[-2] == "android resources merged"


def test_nine_environment_lines_fold():
    env = ("JOB_NAME=acme-android\nBUILD_NUMBER=42\nNODE_NAME=agent-3\nEXECUTOR_NUMBER=1\nJAVA_OPTS=-Xmx2g\n"
           "GRADLE_USER_HOME=gradle-cache\nCI=true\nHOME=ci-home\nLANG=C.UTF-8\n")
    # No "/" in the text: the path plugin outranks this one on text holding one.
    text = "Started by timer\n" + env + "Running gradlew on android\n"
    out = round_trip(text)
    assert lines_of(out) == ["Started by timer",
                             "[ENV_BLOCK: 9 vars (key_info: JOB_NAME=acme-android, BUILD_NUMBER=42)]",
                             "Running gradlew on android", ""]


def test_android_ci_build_on_the_main_road():
    env = "".join(f"VAR_{i}=value-{i}\n" for i in range(20)) + "JOB_NAME=acme\nBUILD_NUMBER=7\n"
    body = "".join(f"> Task :lib{i % 9}:task{i}{' UP-TO-DATE' if i % 3 == 0 else ''}\n" for i in range(300))
    text = (HEAD + env + "\n" + body + "> Task :app:testDebugUnitTest FAILED\n\nFAILURE: Build failed with an exception.\n"
            "\nBUILD FAILED in 1m 2s\n300 actionable tasks: 200 executed, 100 up-to-date\n")
    assert len(text) > 4096
    out = round_trip(text)
    assert len(out) < len(text) / 5
    assert "> Task :app:testDebugUnitTest FAILED" in out
    assert "BUILD FAILED in 1m 2s" in out


def test_secrets_in_a_build_stay_redacted():
    # Paragraphs this plugin claims come first, so that it is the one tried first on the paragraph holding
    # the secret, which it would hand back as it is (fewer than five tasks).
    para = HEAD + "".join(f"> Task :app:step{i}\n" for i in range(6)) + "BUILD SUCCESSFUL in 2s\n"
    text = (para + "\n") * 10 + '> Task :app:publish\npassword = "hunter2hunter2"\n\n' + para
    out = round_trip(text)
    assert "hunter2hunter2" not in out
