#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "plugin_test_support.hpp"
#include "plugins/ci_log_plugin/types.hpp"
#include "time_limit.hpp"

namespace {

using namespace ql::plugins::ci_log_plugin;
using std::nullopt;
using std::optional;
using std::string;

// ---- Step recognition ----------------------------------------------------------------------------------

TEST(CiStepRecognition, ParseStepNameRules) {
  const string run119 = "Run " + string(115, 'x');  // 119 bytes
  const string run120 = "Run " + string(116, 'x');
  struct Case {
    string line;
    optional<string> name;
  };
  const Case cases[] = {
      {"::group::Run actions/checkout@v4", "Run actions/checkout@v4"},  // rule 1 keeps its "Run "
      {"  ##[group]Build  ", "Build"},
      {"##[section]Starting: Initialize job", "Initialize job"},
      {"##[section]Finishing: Initialize job", "Finishing: Initialize job"},
      {"[Pipeline] { (Deploy))", "Deploy"},
      {"section_start:1700000000:build_script", "section_start:1700000000:build_script"},
      {"section_start:1700000000:build_script[collapsed=true]", "build_script"},
      {"section_start:1700000000:prep]  Preparing env", "Preparing env"},
      {"##teamcity[blockOpened name='Compile sources']", "Compile sources"},
      {"##teamcity[blockOpened name='']", "step"},
      {"##teamcity[compilationStarted compiler='javac']", "compile javac"},
      {"##teamcity[compilationStarted]", "compile"},
      {"travis_fold:start:install", "install"},
      {"log ### Step: lint", "lint"},
      {"[ci] step: unit tests", "unit tests"},
      {"x [RUDI-ZI] STEP deploy", "deploy"},
      {">>> [package] building", "package"},
      {">>> [package building", nullopt},
      {"Run Run npm test", "npm test"},
      {run119, run119.substr(4, 61) + "..."},
      {run120, nullopt},
      {"--- :rocket: Deploy", nullopt},  // diff header or YAML start outside Buildkite
      {"+++ b/src/main.c", nullopt},
      {"::group::[]", "step"},
      {"plain output", nullopt},
      {"", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_step_name(c.line), c.name) << c.line;
}

TEST(CiStepRecognition, BuildkiteHeadersOnlyInBuildkiteLogs) {
  const StepRules bk{true};
  EXPECT_EQ(parse_step_name("--- :rocket: Deploy", bk), optional<string>("rocket: Deploy"));
  EXPECT_EQ(parse_step_name("+++ Tests", bk), optional<string>("Tests"));
  EXPECT_EQ(parse_step_name("--- :rocket: Deploy"), nullopt);
}

TEST(CiStepRecognition, IsStepEnd) {
  const std::pair<string, bool> cases[] = {
      {"::endgroup::", true},         {"  ::endgroup::  ", true},   {"::endgroup:: more", false},
      {"[Pipeline] }", true},         {"[Pipeline] } // stage", false}, {"section_end:1700:build", true},
      {"##[endgroup]", true},         {"travis_fold:end:install", true}, {"##teamcity[blockClosed name='x']", true},
      {"##teamcity[compilationFinished]", true}, {"##[section]Finishing: x", true}, {"section_end:", true},
      {"##[endgroup", false},         {"", false},
  };
  for (const auto& [line, end] : cases) EXPECT_EQ(is_step_end(line), end) << line;
}

TEST(CiStepRecognition, CleanStepNameAndTruncate) {
  const string seventy(70, 'n');
  const string sixty_four(64, 'm');
  const std::pair<string, string> cases[] = {
      {"  \"'[build]'\":", "build"},
      {"a    b\t\tc", "a b c"},
      {"name :", "name "},  // the trim runs before the character-set strip
      {"[]", "step"},
      {"", "step"},
      {seventy, seventy.substr(0, 61) + "..."},
      {sixty_four, sixty_four},
  };
  for (const auto& [raw, name] : cases) EXPECT_EQ(clean_step_name(raw), name) << raw;
  // Characters, not bytes: 70 two-byte letters keep 61 of them.
  string wide;
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(truncate(wide), wide.substr(0, 122) + "...");
  string wide64;
  for (int i = 0; i < 64; ++i) wide64 += "\xc3\xa9";
  EXPECT_EQ(truncate(wide64), wide64);
}

TEST(CiStepRecognition, ExtractServiceValue) {
  EXPECT_EQ(extract_service_value("##teamcity[message text='boom' status='ERROR']", "text"),
            optional<std::string_view>("boom"));
  EXPECT_EQ(extract_service_value("x name=''", "name"), optional<std::string_view>(""));
  EXPECT_EQ(extract_service_value("x name='open", "name"), nullopt);
  EXPECT_EQ(extract_service_value("x other='v'", "name"), nullopt);
}

TEST(CiStepRecognition, SkinMarkers) {
  const std::pair<string, bool> cases[] = {
      {"::warning::x", true}, {"##[ERROR]x", true},          {"FINISHED: SUCCESS", true},
      {"Runner Image: ubuntu", true}, {"  [Pipeline] sh", true}, {"BuildKite-Agent 3", true},
      {"", false},             {"npm test", false},            {"-- Finished: no", false},
  };
  for (const auto& [line, marker] : cases) EXPECT_EQ(is_ci_skin_marker(line), marker) << line;
}

// ---- Summariser ----------------------------------------------------------------------------------------

TEST(CiLogSummary, DetectAndProvider) {
  CiLogPlugin plugin;
  auto yes = plugin.detect(ql::test::slice_of("[CI] step: build\ndone"));
  auto no = plugin.detect(ql::test::slice_of("hello world"));
  EXPECT_TRUE(yes.claims);
  EXPECT_FALSE(no.claims);
  // The runner's words inside other tools' lines are not its signs.
  for (const char* foreign : {"build [CI] done", "api-1 exited with code 3\ndb-1 exited with code 0",
                              ">>> [i * i for i in x]\n[1, 4, 9]",
                              "ActionView::Template::Error (undefined method `name'):"}) {
    EXPECT_FALSE(plugin.detect(ql::test::slice_of(foreign)).claims) << foreign;
  }
  EXPECT_FLOAT_EQ(yes.confidence, kConfidence);
  EXPECT_FLOAT_EQ(no.confidence, kConfidence);
  const std::pair<string, string> providers[] = {
      {"build [CI] done", "custom_ci"},
      {"section_start:1:x\n::group::y", "github_actions"},
      {"Running with gitlab-runner 16", "gitlab_ci"},
      {"[Pipeline] sh", "jenkins"},
      {"##teamcity[progressMessage 'x']", "teamcity"},
      // GitHub's raw logs write "##[group]" and "##[error]" as Azure Pipelines does; its runner's own
      // lines name it.
      {"##[group]Run javac -d out\n##[endgroup]\n##[error]Process completed with exit code 1.", "github_actions"},
      {"Current runner version: '2.321.0'\n##[group]Runner Image", "github_actions"},
      {"##[section]Starting: Build\n##[group]Bash\n##[error]Bash exited with code '1'.", "azure_pipelines"},
      {"nothing at all", "ci"},
  };
  for (const auto& [text, provider] : providers) EXPECT_EQ(detect_provider(text), provider) << text;
}

TEST(CiLogSummary, ParseCountBeforeKeyword) {
  EXPECT_EQ(parse_count_before_keyword("5 passed; 2 failed", "passed"), optional<uint64_t>(5));
  EXPECT_EQ(parse_count_before_keyword("5 passed; 2 failed", "failed"), optional<uint64_t>(2));
  EXPECT_EQ(parse_count_before_keyword("3 tests passed", "passed"), optional<uint64_t>(3));
  EXPECT_EQ(parse_count_before_keyword("7 99999999999999999999999 passed", "passed"), optional<uint64_t>(7));
  EXPECT_EQ(parse_count_before_keyword("none passed", "passed"), nullopt);
  EXPECT_EQ(parse_count_before_keyword("5 ok", "passed"), nullopt);
}

string group(const string& name, const string& body) { return "::group::" + name + "\n" + body + "::endgroup::\n"; }

TEST(CiLogSummary, ListsSixOfEightFailedSteps) {
  string log = "job start\n";
  for (int i = 1; i <= 8; ++i) log += group("step" + std::to_string(i), "Error: broke " + std::to_string(i) + "\n");
  const string s = compact_ci_log(log);
  EXPECT_NE(s.find("CI|SUMMARY|provider=github_actions status=failed steps=9 errors=8 "), string::npos) << s;
  EXPECT_NE(s.find("CI|STEP|n=step6 st=failed"), string::npos);
  EXPECT_EQ(s.find("n=step7"), string::npos);
  EXPECT_NE(s.find("\n… 2 more steps not shown\n"), string::npos) << s;  // the two failed steps left out
  EXPECT_NE(s.find("!CI|ERROR|s=step1 msg=broke 1"), string::npos) << s;
  EXPECT_EQ(s.find("msg=broke 2"), string::npos);  // only the first error is quoted
}

TEST(CiLogSummary, QuietLogListsFirstSixStepsOk) {
  string log;
  for (int i = 1; i <= 7; ++i) log += group("s" + std::to_string(i), "compiling\n");
  const string s = compact_ci_log(log);
  EXPECT_NE(s.find("status=success steps=7 errors=0"), string::npos) << s;
  EXPECT_NE(s.find("CI|STEP|n=s1 st=ok l=1 e=0 w=0"), string::npos);
  EXPECT_NE(s.find("CI|STEP|n=s6 st=ok"), string::npos);
  EXPECT_EQ(s.find("n=s7"), string::npos);
  EXPECT_EQ(s.find("not shown"), string::npos);  // steps= counts them; none of them failed
}

TEST(CiLogSummary, RepeatedHeaderContinuesItsStep) {
  const string s = compact_ci_log(group("build", "a\nb\n") + group("test", "c\n") + group("build", "d\n"));
  EXPECT_NE(s.find("steps=2 "), string::npos) << s;
  EXPECT_NE(s.find("CI|STEP|n=build st=ok l=3 "), string::npos) << s;
}

TEST(CiLogSummary, TestResultLine) {
  // Counts written after their words or with a verdict word first read the same.
  for (const char* line : {"test result: 3 passed 1 failed", "test result: FAILED. 3 passed; 1 failed; 0 ignored"}) {
    const string s = compact_ci_log(group("t", string(line) + "\n"));
    EXPECT_NE(s.find("CI|STEP|n=t st=failed l=1 e=0 w=0 t=3 f=1"), string::npos) << line << "\n=> " << s;
  }
  EXPECT_NE(compact_ci_log(group("t", "test result: ok. 5 passed; 0 failed\n")).find("n=t st=ok l=1 e=0 w=0 t=5 f=0"),
            string::npos);
  const string s = compact_ci_log(group("cargo", "running 4 tests\ntest result: FAILED. 3 passed; 1 failed; 0 ignored\n"));
  EXPECT_NE(s.find("CI|STEP|n=cargo st=failed l=2 e=0 w=0 t=3 f=1"), string::npos) << s;
  EXPECT_NE(s.find("errors=1 "), string::npos);
  EXPECT_NE(s.find("!CI|ERROR|s=cargo msg=test failed: passed=3 failed=1"), string::npos);
  EXPECT_NE(s.find("status=failed"), string::npos);
}

// The job status: a failure sticks until a final job verdict; zero-count lines set nothing.
TEST(CiLogSummary, StatusVerdicts) {
  struct Case {
    string log, status;
  };
  const Case cases[] = {
      {"::group::t\n##[error]Process completed with exit code 1.\nCache saved successfully\n::endgroup::\n", "failed"},
      {"[CI] run\nmake: exit code 2\nall steps ran\n", "failed"},
      {"[CI] run\nprocess ended, exit status 3\nsuccess banner\n", "failed"},
      {"[CI] run\n::error::it broke\n", "failed"},
      {"[CI] run\n10 passed, 0 failed\n", "success"},
      {"[CI] run\nstage failed\nretry went fine\nFinished: SUCCESS\n", "success"},
      {"[CI] run\nsuccess\nFinished: FAILURE\n", "failed"},
      {"[CI] run\nJob succeeded\n", "success"},
      {"[CI] run\nthe run was cancelled\n", "canceled"},
      {"[CI] run\nbuild unstable\n", "unstable"},
      {"[CI] run\nProcess completed with exit code 0.\n", "success"},
      {"[CI] run\nerror: oops\n", "failed"},  // unknown with errors
      {"[CI] run\nnothing\n", "success"},
  };
  for (const Case& c : cases) {
    const string s = compact_ci_log(c.log);
    EXPECT_NE(s.find(" status=" + c.status + " "), string::npos) << c.log << "\n=> " << s;
  }
  // A zero-count line is no error line.
  EXPECT_NE(compact_ci_log("[CI] run\n10 passed, 0 failed\n").find("errors=0 "), string::npos);
}

TEST(CiLogSummary, Counters) {
  struct Case {
    string line, counts;
  };
  const Case cases[] = {
      {"Restoring cache from key abc", "warn=0 art=0 cache=1 retry=0"},
      {"Cache hit for node_modules", "warn=0 art=0 cache=1 retry=0"},
      {"Uploading artifacts for job 5", "warn=0 art=1 cache=0 retry=0"},
      {"store_artifacts: dist/", "warn=0 art=1 cache=0 retry=0"},
      {"Re-running failed tests", "warn=0 art=0 cache=0 retry=1"},
      {"Retry attempt 2 of 3", "warn=0 art=0 cache=0 retry=1"},
      {"##[warning]Node 16 is deprecated", "warn=1 art=0 cache=0 retry=0"},
      {"WARN slow disk", "warn=1 art=0 cache=0 retry=0"},
      {"##teamcity[message text='x' status='WARNING']", "warn=1 art=0 cache=0 retry=0"},
      {"plain output line", "warn=0 art=0 cache=0 retry=0"},
  };
  for (const Case& c : cases) {
    const string s = compact_ci_log("[CI] run\n" + c.line + "\n");
    EXPECT_NE(s.find(c.counts), string::npos) << c.line << "\n=> " << s;
  }
}

TEST(CiLogSummary, ErrorQuotes) {
  const std::pair<string, string> cases[] = {
      {"::error file=src/a.js,line=3::Expected 1 to equal 2", "Expected 1 to equal 2"},
      {"::error::boom", "boom"},
      {"##[error]Process completed with exit code 1.", "Process completed with exit code 1."},
      {"Error: no match for std::vector<int>::push_back", "no match for std::vector<int>::push_back"},
      {"##teamcity[message text='compile broke' status='ERROR']", "compile broke"},
      {"Error:    spaced     out", "spaced out"},
      {"ErrError:or: joined", "Error: joined"},  // removal does not re-read what it joined
      {"ERROR: " + string(80, 'q'), string(80, 'q')},  // quoted whole
  };
  for (const auto& [line, msg] : cases) {
    const string s = compact_ci_log("[CI] run\n" + line + "\n");
    EXPECT_TRUE(s.ends_with("\n!CI|ERROR|s=job msg=" + msg)) << line << "\n=> " << s;
  }
}

TEST(CiLogSummary, ErrorsBeyondTheQuotedOneAreCounted) {
  string log = "::group::compile\n";
  for (int i = 1; i <= 5; ++i) log += "src/A.java:" + std::to_string(i) + ": error: cannot find symbol\n";
  log += "::endgroup::\n##[error]Process completed with exit code 1.\n";
  const string s = compact_ci_log(log);
  EXPECT_NE(s.find("errors=6 "), string::npos) << s;
  EXPECT_NE(s.find("\n!CI|ERROR|s=compile msg=src/A.java:1: error: cannot find symbol\n"), string::npos) << s;
  EXPECT_TRUE(s.ends_with("\n\u2026 5 more errors not shown")) << s;
  // One error: nothing to count.
  EXPECT_EQ(compact_ci_log("[CI] run\nError: one\n").find("more errors"), string::npos);
}

TEST(CiLogSummary, LongErrorLineIsQuotedInLinearTime) {
  string line = "::error::";
  for (int i = 0; i < 200000; ++i) line += "Error:";
  line += "tail";
  const auto start = std::chrono::steady_clock::now();
  const string s = compact_ci_log("[CI] run\n" + line + "\n");
  EXPECT_TRUE(s.ends_with("msg=tail")) << s.substr(s.size() - 40);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::seconds(2)));
}

TEST(CiLogSummary, EmptyAndBlankTexts) {
  EXPECT_EQ(compact_ci_log(""), "");
  EXPECT_EQ(compact_ci_log("  \n\n\t\n"), "  \n\n\t\n");
  CiLogPlugin plugin;
  EXPECT_EQ(ql::test::compress_single_text(plugin, "").text, "");
}

TEST(CiLogSummary, CompressKeepsFinalLineEndAndRawSignal) {
  CiLogPlugin plugin;
  string log = "::group::build\n";
  for (int i = 0; i < 20; ++i) log += "compiling unit " + std::to_string(i) + "\n";
  log += "::endgroup::\n";
  const string out = ql::test::compress_single_text(plugin, log).text;
  EXPECT_TRUE(out.starts_with("::group::build\nCI|SUMMARY|provider=github_actions status=success steps=1 ")) << out;
  EXPECT_TRUE(out.ends_with("w=0\n")) << out;
  const string no_end = log.substr(0, log.size() - 1);
  EXPECT_TRUE(ql::test::compress_single_text(plugin, no_end).text.ends_with("w=0"));
}

// ---- Skin ----------------------------------------------------------------------------------------------

TEST(CiSkin, Unwrap) {
  struct Case {
    string in;
    optional<string> out;
  };
  const Case cases[] = {
      {"", nullopt},
      {"plain\ntext\n", nullopt},
      {"2024-05-01T10:00:00.1234567Z ##[group]Build\n", "##[group]Build\n"},
      {"2024-05-01T10:00:00Z: not a stamp 2024-05-01T10:00:00Z later\n", nullopt},  // first Z before ':'
      {"2024-05-01 10:00:00 +0000 Z x\n", nullopt},  // no "T" in the 20 bytes before "Z"
      {"2024-05-01T10:00:00.12345678901234Z x\n", nullopt},  // T more than 20 bytes before Z
      {"202\xc3\xa9-05T1Z x\n", nullopt},                  // fifth byte inside a character
      {"[Pipeline] \n[Pipeline]\n", "\n[Pipeline]\n"},
      {"[Pipeline] sh\n2024-05-01T10:00:00Z [Pipeline] echo\r\nend", "sh\necho\r\nend"},
      {"[Pipeline] 2024-05-01T10:00:00Z x", "2024-05-01T10:00:00Z x"},  // a later pass takes the stamp
      // A CI runner's stamps go; any other text's stamps are its records' times and stay.
      {"a\n2024-05-01T10:00:00Z b\n\n", nullopt},
      // Line by line, so each parallel chunk reads the same: only a stamp before the runner's own frame line.
      {"a\n2024-05-01T10:00:00Z b\n2024-05-01T10:00:01Z ##[endgroup]\n", "a\n2024-05-01T10:00:00Z b\n##[endgroup]\n"},
      {"2024-05-01T10:00:00.1234567Z b: error: x\n", nullopt},
      {"2024-05-01T10:00:00Z ::1 - GET /\n", nullopt},  // an address, not a workflow command
      {"2024-05-01T10:00:00.1Z 0 [ERROR] [MY-010119] [Server] Aborting\n", nullopt},
      // A stamp ends at a 'Z' of its own line: one on a later line completes none.
      {"2024-05-01T10:00:00\nZ ##[group]x\n", nullopt},
      {"2024-05-01 10:00:00.1 UTC LOG: a\n2024-05-01 10:00:01.2 UTC LOG: b\n2024-05-01T10:00:02Z ##[group]c\n",
       "2024-05-01 10:00:00.1 UTC LOG: a\n2024-05-01 10:00:01.2 UTC LOG: b\n##[group]c\n"},
      {"2024-05-01T10:00:00 no zed\nplain line\n2024-05-01T10:00:02Z ##[group]c", "2024-05-01T10:00:00 no zed\nplain line\n##[group]c"},
  };
  for (const Case& c : cases) EXPECT_EQ(unwrap_ci_text(c.in), c.out) << c.in;
}

TEST(CiSkin, Peel) {
  EXPECT_EQ(peel_ci_document("::group::only one line"), nullopt);
  EXPECT_EQ(peel_ci_document("Started\n::group::a\n##[warning]w\n::endgroup::\n"), nullopt);

  auto p = peel_ci_document("::group::Build\nnpm ci\r\n\nnpm test\n::endgroup::\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->second, "npm ci\n\nnpm test\n");
  EXPECT_NE(p->first.find("CI|SUMMARY|provider=github_actions status=success steps=1 "), string::npos) << p->first;

  // A plain first line stays in the frame. The head sums up the whole log, so it does not contradict the
  // body it stands before, but quotes only the frame's errors: the body's are kept as written.
  p = peel_ci_document("tool says hi\n##[section]Starting: build\nerror: body only\nmore body");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->second, "error: body only\nmore body");
  EXPECT_TRUE(p->first.starts_with("tool says hi\nCI|SUMMARY|provider=azure_pipelines status=failed steps=2 errors=1 "))
      << p->first;
  EXPECT_EQ(p->first.find("!CI|ERROR|"), string::npos) << p->first;
  p = peel_ci_document("::group::Build\nerror: in body\n::error::in frame\nerror: body again\n::endgroup::\n");
  ASSERT_TRUE(p);
  EXPECT_NE(p->first.find("errors=3 "), string::npos) << p->first;
  EXPECT_TRUE(p->first.ends_with("\n!CI|ERROR|s=Build msg=in frame")) << p->first;

  // Diff headers and YAML starts stay in the body outside Buildkite logs.
  p = peel_ci_document("::group::diff\n--- a/x\n+++ b/x\n---\n::endgroup::");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->second, "--- a/x\n+++ b/x\n---");

  // A raw GitHub Actions log is peeled as it arrived: a frame line is known behind the runner's stamp, and
  // a tool line keeps its stamp in the body.
  p = peel_ci_document(
      "2024-05-01T08:30:00.1234567Z Current runner version: '2.316.0'\n"
      "2024-05-01T08:30:00.2234567Z ##[group]Run make\n"
      "2024-05-01T08:30:01.3234567Z a.c:2:40: error: expected ';'\n"
      "2024-05-01T08:30:01.4234567Z ##[endgroup]\n"
      "2024-05-01T08:30:01.5234567Z ##[error]Process completed with exit code 2.\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->second, "2024-05-01T08:30:01.3234567Z a.c:2:40: error: expected ';'\n");
  EXPECT_NE(p->first.find("CI|STEP|n=Run make st=failed l=1 e=1 "), string::npos) << p->first;
  EXPECT_TRUE(p->first.ends_with("\n!CI|ERROR|s=job msg=Process completed with exit code 2.")) << p->first;
}

TEST(CiSkin, PeeledHeadIsRedacted) {
  CiLogPlugin plugin;
  const string body = "npm ci\nnpm test\n";
  for (const string& frame_line : {"::group::Build key AKIAIOSFODNN7EXAMPLE", "::error::upload AKIAIOSFODNN7EXAMPLE"}) {
    auto p = plugin.peel_document(frame_line + "\n" + body + "::endgroup::\n");
    ASSERT_TRUE(p) << frame_line;
    EXPECT_EQ(p->first.find("AKIAIOSFODNN7EXAMPLE"), string::npos) << p->first;
    EXPECT_NE(p->first.find("[AWSID]"), string::npos) << p->first;
    EXPECT_EQ(p->second, body);
  }
}

TEST(CiLogSummary, SummaryIsRedacted) {
  CiLogPlugin plugin;
  string log = "::group::deploy\n";
  for (int i = 0; i < 10; ++i) log += "uploading part " + std::to_string(i) + "\n";
  log += "::error::rejected key AKIAIOSFODNN7EXAMPLE\n::endgroup::\n";
  const string out = ql::test::compress_single_text(plugin, log).text;
  EXPECT_EQ(out.find("AKIAIOSFODNN7EXAMPLE"), string::npos) << out;
  EXPECT_NE(out.find("!CI|ERROR|s=deploy msg=rejected key [AWSID]"), string::npos) << out;
}

// Only a CI runner's output is peeled: a short report the classifier may take for a CI log, without any line
// of a runner's own, gets no CI summary it never held.
TEST(CiSkin, TextsWithoutARunnersLinesAreNotPeeled) {
  CiLogPlugin plugin;
  for (const string text : {
           "Font directories:\n\t/usr/share/fonts\n/usr/share/fonts: caching, new cache contents: 0 fonts, 1 dirs\n"
           "/var/cache/fontconfig: cleaning cache directory\nfc-cache: succeeded\n",
           "build step: compile\nerror: job failed to link\nprocess completed with exit code 2 (see above)\n",
           "note ::group::inline\nbody\n"}) {
    EXPECT_EQ(plugin.peel_document(text), std::nullopt) << text;
  }
  const auto p = plugin.peel_document("2024-05-01T10:00:00.1234567Z ##[group]Run make\nmake: ok\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->second, "make: ok\n");
}

// The skin operations run outside any containment: no input may make them fail.
TEST(CiSkin, ArbitraryBytesNeverFail) {
  std::mt19937 rng(7);
  const string pieces[] = {"2024-", "T", "Z ", "Z", "[Pipeline] ", "::group::", "::endgroup::", "\n", "\r\n",
                           "\xc3", "\xa9", "\xff", "section_start:", ":", "]", "[", "'", "Run ", "##teamcity[blockOpened name='",
                           "test result:", "passed", "failed", "0", "9", " "};
  CiLogPlugin plugin;
  for (int round = 0; round < 3000; ++round) {
    string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    EXPECT_NO_THROW({
      (void)plugin.unwrap(text);
      (void)plugin.peel_document(text);
      (void)compact_ci_log(text);
    });
  }
}

}  // namespace
