#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/android_gradle_plugin/types.hpp"

namespace ag = ql::plugins::android_gradle_plugin;
using ql::test::slice_of;

namespace {

std::string tasks(int n, std::string_view suffix = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += "> Task :app:step" + std::to_string(i) + std::string(suffix) + "\n";
  return s;
}

std::string warning(std::string_view pkg, int i, std::string_view type = "string") {
  return "warn: removing resource " + std::string(pkg) + ":" + std::string(type) + "/res_" + std::to_string(i) +
         " without default value.\n";
}

std::string env_lines(int n, int from = 0) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += "VAR_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST(GradleUniqueLines, FirstAppearanceKept) {
  ag::UniqueLines list;
  for (std::string_view t : {"a", "b", "a", "c", "b"}) list.push_unique(t);
  list.push("a");  // a direct push stands even when the text is there already
  list.push_unique("a");
  EXPECT_EQ(list.items(), (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(GradleResourceWarnings, Runs) {
  std::string six, five, alternating;
  for (int i = 0; i < 6; ++i) six += warning("com.acme", i, i % 2 ? "string" : "drawable");
  for (int i = 0; i < 5; ++i) five += warning("com.acme", i);
  for (int i = 0; i < 12; ++i) alternating += warning(i % 2 ? "com.a" : "com.b", i);
  EXPECT_EQ(ag::optimize_resource_warnings("x\n" + six + "y"),
            "x\n[RES_WARN_AGG: warn removing resource without default value; com.acme: [res_0, ..., res_5] (total 6)]\ny");
  EXPECT_EQ(ag::optimize_resource_warnings(five), five);
  EXPECT_EQ(ag::optimize_resource_warnings(alternating), alternating);
  EXPECT_EQ(ag::optimize_resource_warnings(""), "");
  // A stamp or a log tag before the warning does not matter; the record closes the text as it ended.
  std::string stamped;
  for (int i = 0; i < 6; ++i) stamped += "12:00:0" + std::to_string(i) + " W/aapt: " + warning("com.acme", i);
  stamped.pop_back();
  EXPECT_EQ(ag::optimize_resource_warnings(stamped),
            "[RES_WARN_AGG: warn removing resource without default value; com.acme: [res_0, ..., res_5] (total 6)]");
  // A run of another package right after a short run starts its own run.
  const std::string two_runs = warning("com.a", 0) + six;
  EXPECT_EQ(ag::optimize_resource_warnings(two_runs),
            warning("com.a", 0) +
                "[RES_WARN_AGG: warn removing resource without default value; com.acme: [res_0, ..., res_5] (total 6)]\n");
}

TEST(GradleEnvironment, Blocks) {
  const std::string keyed = "JOB_NAME=app\n" + env_lines(7) + "BUILD_NUMBER=42\n";
  EXPECT_EQ(ag::optimize_jenkins_env("start\n" + keyed + "end\n"),
            "start\n[ENV_BLOCK: 9 vars (key_info: JOB_NAME=app, BUILD_NUMBER=42)]\nend\n");
  EXPECT_EQ(ag::optimize_jenkins_env("start\n" + env_lines(8) + "end"), "start\n" + env_lines(8) + "end");
  EXPECT_EQ(ag::optimize_jenkins_env(env_lines(9)),
            "[ENV_BLOCK: 9 vars (key_info: VAR_0=v0, VAR_1=v1, VAR_2=v2, VAR_3=v3, VAR_4=v4, VAR_5=v5, VAR_6=v6, "
            "VAR_7=v7, VAR_8=v8)]\n");
  // A block holding none of the key variables (a `printenv` step) stays as written.
  EXPECT_EQ(ag::optimize_jenkins_env("x\n" + env_lines(9)), "x\n" + env_lines(9));
  // A lower-case name ends a block: two blocks of five stay.
  const std::string split = env_lines(5) + "lower_case=1\n" + env_lines(5, 5);
  EXPECT_EQ(ag::optimize_jenkins_env(split), split);
  EXPECT_EQ(ag::optimize_jenkins_env(""), "");
}

TEST(GradleCondenser, FewTasksStayUnchanged) {
  const std::string text = "start\n" + tasks(4) + "> Task :app:x FAILED\nBUILD FAILED\n";
  EXPECT_NE(ag::optimize_generic_gradle(text), text);  // five task lines
  const std::string four = "start\n" + tasks(3) + "> Task :app:x FAILED\nBUILD FAILED\n";
  EXPECT_EQ(ag::optimize_generic_gradle(four), four);
}

TEST(GradleCondenser, SummaryTable) {
  struct Case {
    std::string text, summary;
  };
  const std::vector<Case> cases = {
      {tasks(3) + tasks(2, " UP-TO-DATE"), "[GRADLE] tasks=5 executed=3 up_to_date=2"},
      {tasks(1) + tasks(1, " FROM-CACHE") + tasks(1, " SKIPPED") + tasks(1, " NO-SOURCE") + tasks(1, " FAILED"),
       "[GRADLE] tasks=5 executed=1 from_cache=1 skipped=1 no_source=1 failed=1"},
      // The actionable-tasks line overrides the four counts; no-source and failed stay from the task lines.
      {tasks(2, " FROM-CACHE") + tasks(2, " NO-SOURCE") + tasks(1) + "7 actionable tasks: 4 executed, 3 up-to-date\n",
       "[GRADLE] tasks=7 executed=4 up_to_date=3 no_source=2"},
      // A count that does not read: the next line gives the summary.
      {tasks(5) + "1 actionable tasks: 99999999999999999999999 executed\n9 actionable tasks: 9 executed\n",
       "[GRADLE] tasks=9 executed=9"},
      {tasks(5) + "Note: actionable tasks: none\n", "[GRADLE] tasks=0 executed=0"},
  };
  for (const Case& c : cases) {
    const std::string out = ag::optimize_generic_gradle("begin\n" + c.text);
    EXPECT_NE(out.find("\n" + c.summary + "\n"), std::string::npos) << out;
  }
}

TEST(GradleCondenser, OutputOrder) {
  const std::string text =
      "  Configure project :app  \n"
      "Download https://repo/x.jar\n"
      "BUILD noted early\n" +
      tasks(4) +
      "> Task :app:compileDebugKotlin FAILED\n"
      "e: /w/Main.kt: (3, 5): Unresolved reference: foo\n"
      "progress 50%\n"
      "\n"
      "FAILURE: Build failed with an exception.\n"
      "* What went wrong:\n"
      "BUILD noted early\n"
      "Caused by: java.lang.IllegalStateException: boom\n"
      "BUILD FAILED in 3s";
  EXPECT_EQ(ag::optimize_generic_gradle(text),
            "Configure project :app\n"
            "BUILD noted early\n"
            "[GRADLE] tasks=5 executed=4 failed=1\n"
            "[GRADLE] downloads=1\n"
            "> Task :app:compileDebugKotlin FAILED\n"
            "e: /w/Main.kt: (3, 5): Unresolved reference: foo\n"
            "FAILURE: Build failed with an exception.\n"
            "* What went wrong:\n"
            "Caused by: java.lang.IllegalStateException: boom\n"
            "BUILD FAILED in 3s");
  // What follows Gradle's result and its task count is the next step's output: it stays as written.
  const std::string coverage = "  Total line coverage 68.3% is below the required minimum of 80%\n\nCoverage check did not pass\n";
  EXPECT_EQ(ag::optimize_generic_gradle(tasks(5) + "progress\nBUILD SUCCESSFUL in 4s\n5 actionable tasks: 5 executed\n" + coverage),
            "> Task :app:step0\n[GRADLE] tasks=5 executed=5\nBUILD SUCCESSFUL in 4s\n5 actionable tasks: 5 executed\n" +
                coverage);
  // A build that starts with a task has that task as its only context line.
  const std::string out = ag::optimize_generic_gradle(tasks(5) + "BUILD SUCCESSFUL\n");
  EXPECT_EQ(out, "> Task :app:step0\n[GRADLE] tasks=5 executed=5\nBUILD SUCCESSFUL\n");
}

TEST(GradleCondenser, SelectionTests) {
  struct Case {
    std::string_view line;
    bool diagnostic, ci;
  };
  const std::vector<Case> cases = {
      {"warning: unchecked", true, false},
      {"at com.acme.Foo.bar(Foo.java:3)", true, false},
      {"Expected 3 but got 4", true, false},
      {"Run ./gradlew test", false, true},
      {"Starting 12 tests on Pixel_6(AVD)", false, true},
      {"Starting the daemon", false, false},
      {"> Task :app:x FAILED", false, true},
      {"3 tests failed", false, true},
      {"plain progress", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ag::is_diagnostic_detail(c.line), c.diagnostic) << c.line;
    EXPECT_EQ(ag::is_ci_gradle_signal(c.line), c.ci) << c.line;
  }
}

TEST(GradlePlugin, DetectAndGuard) {
  const ag::AndroidGradlePlugin plugin(ql::plugins::privacy_plugin::PrivacyPlugin::base());
  struct Case {
    std::string text;
    bool claims;
  };
  const std::vector<Case> cases = {
      {"> Task :app:build", true},
      {"see android docs", false},
      {"gradle and android named in prose\nmore prose", false},
      {"./gradlew build", true},
      {"Run ./gradlew test", true},
      {"Gradle 8.5", false},
      {"> Task :app:build\npassword = \"hunter2hunter2\"\n", false},
  };
  for (const Case& c : cases) {
    const auto d = plugin.detect(slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    EXPECT_FLOAT_EQ(d.confidence, 0.8f) << c.text;
  }
  // Nothing to change: the text comes back as it was, final line end or not.
  for (std::string text : {std::string("> Task :app:a\nsome gradle output\n"), std::string("gradle\r\nx")}) {
    EXPECT_EQ(ql::test::compress_single_text(plugin, text).text, text);
  }
  // A condensed text longer than the input gives the input back.
  const std::string short_env = "A=1\nB=2\nC=3\nD=4\nE=5\nF=6\nG=7\nH=8\nI=9\n";
  EXPECT_EQ(ag::condense_gradle_text(short_env), short_env);
  EXPECT_EQ(plugin.decompress("[GRADLE] tasks=5 executed=5", {}), "[GRADLE] tasks=5 executed=5");
}

// Random mixes of Gradle line forms: never a throw, the same output every time, never longer than the input,
// and the final line end kept.
TEST(GradlePlugin, RandomMixes) {
  const std::vector<std::string> pool = {
      "> Task :app:a", "> Task :app:b UP-TO-DATE", "  > Task :lib:c FAILED", "> Task :x NO-SOURCE", "BUILD FAILED in 2s",
      "3 actionable tasks: 2 executed, 1 up-to-date", "x actionable tasks:", "Download https://r/a.jar", "JOB_NAME=j",
      "BUILD_NUMBER=4", "VAR_X=1", "lower=1", "warn: removing resource com.a:string/s1 without default value.",
      "warn: removing resource com.b:id/s2 without default value.", "e: Foo.kt: error", "* What went wrong:", "",
      "  ", "progress \r 10%", "\xff\xfe", "Starting 3 tests on emulator"};
  const ag::AndroidGradlePlugin plugin(ql::plugins::privacy_plugin::PrivacyPlugin::base());
  std::mt19937 rng(9);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 80);
    for (int k = 0; k < n; ++k) text += pool[rng() % pool.size()] + "\n";
    if (rng() % 2 && !text.empty()) text.pop_back();
    const std::string a = ql::test::compress_single_text(plugin, text).text;
    EXPECT_EQ(a, ql::test::compress_single_text(plugin, text).text);
    EXPECT_LE(a.size(), text.size());
    EXPECT_EQ(a.ends_with('\n'), text.ends_with('\n')) << text;
  }
}
