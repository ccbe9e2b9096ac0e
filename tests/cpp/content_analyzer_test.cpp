#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/content_analyzer/types.hpp"

using namespace ql::core::content_analyzer;
using ql::core::content_classifier::category_name;
using ql::core::text_slicer::Slice;
using ql::core::utils::CowText;

namespace {

std::vector<std::string> names(PluginNames p) { return {p.begin(), p.end()}; }

std::vector<std::string> slice_candidates(const std::string& text) {
  Slice slice;
  slice.text = CowText::borrowed(text);
  return names(ContentAnalyzer{}.candidate_plugins_for_slice(slice));
}

std::string repeat_line(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

const std::vector<std::string> kToml = {"toml_ini"};
const std::vector<std::string> kNone = {};

}  // namespace

TEST(TomlIniSniff, Cases) {
  struct Case {
    std::string text;
    bool claimed;
  } cases[] = {
      {"[package]\nname = \"x\"\n", true},
      {"a = 1\nb = 2\n", false},
      {"a = 1\nb = 2\nc = 3\n", true},
      {"# comment\n; comment\n[core]\n\tbare = false\n", true},
      {"[[bin]]\nname = \"x\"\n", false},         // "[bin" is no section name
      {"[my section]\nkey = 1\n", false},         // a space in the name; not a key line either
      {"my key = 3\nb = 1\nc = 2\n", true},       // spaces in a key are fine
      {"if (a = b)\nb = 1\nc = 2\n", false},      // "(" before the "="
      {"[a] # note\nb=1", true},                  // comment after the header; last line without LF
      {"[a] x\nb = 1\n", false},                  // text after the header
      {"[]\nb = 1\n", false},                     // empty name
      {"[a.b-c_d]\r\nkey = 1\r\n", true},          // CRLF line ends
      {"  [a]\n  b = 1\n", true},                 // leading white space is trimmed
      {"\u3000[a]\n\u00a0b = 1\n", true},         // including Unicode white space
      {"[a]\n= 1\n", false},                      // a key line starts with a name character
      {"[a]\nb\u00a0c = 1\n", true},              // Unicode white space inside the key
      {"", false},
      {repeat_line("x", 40) + "[a]\nb = 1\nc = 2\nd = 3\n", false},  // only the first 40 lines count
      {repeat_line("x", 38) + "[a]\nb = 1\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_toml_ini(c.text), c.claimed) << c.text;
    if (c.claimed) EXPECT_EQ(slice_candidates(c.text), kToml) << c.text;
  }
}

TEST(AnchoredRules, Cases) {
  using C = std::optional<Category>;
  struct Case {
    std::string text;
    C category;
  } cases[] = {
      {"error[E0308]: mismatched types", Category::cargo},
      {repeat_line("x", 11) + "error[E0308]: mismatched types\n", Category::cargo},  // line 12
      {repeat_line("x", 12) + "error[E0308]: mismatched types\n", std::nullopt},     // line 13
      {"error[E0308] mismatched types", std::nullopt},                               // no "]:"
      {"dotnet test MyProj.csproj", Category::dotnet},
      {"dotnet test", std::nullopt},  // the trailing space is part of the rule
      {"    Test run for /src/a/bin/a.dll (.NETCoreApp,Version=v8.0)", Category::dotnet},
      {"Test run for /src/a/bin/a.DLL", std::nullopt},
      {"test run for /src/a/bin/a.dll", std::nullopt},  // case-sensitive
      {"x\nerror[E0308]: mismatched types\n" + repeat_line("y", 6) + "dotnet test a.csproj\n", Category::dotnet},
      {repeat_line("x", 10) + "dotnet test a.csproj\n", std::nullopt},  // line 11
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(anchored_category(c.text), c.category) << c.text;
}

TEST(ContentAnalyzer, SliceCandidatesFromRulesAndClassifier) {
  struct Case {
    std::string text;
    std::vector<std::string> plugins;
  } cases[] = {
      {"error[E0308]: mismatched types", {"rust_go"}},
      {"dotnet test MyProj.csproj", {"dotnet"}},
      {"goroutine", kNone},               // golang at 0.3409 is below the threshold
      {"goroutine goroutine", {"rust_go"}},  // 0.8858
      {"hello world", kNone},             // generic_text
      {"", kNone},
      {"npm install\nyarn add left-pad\npnpm lockfile updated", {"nodejs", "node_error"}},
      {"a = 1\nb = 2\ngoroutine goroutine", {"rust_go"}},  // two keys: the classifier decides
  };
  for (const auto& c : cases) EXPECT_EQ(slice_candidates(c.text), c.plugins) << c.text;
  EXPECT_EQ(names(ContentAnalyzer{}.bayesian_fallback("[package]\nname = \"x\"\n")).size(), 0u)
      << "the sniff is not part of the fallback";
}

// A slice's lines are read once for the TOML/INI sniff and the anchored rules together: the answer is the
// sniff's, else the fallback's, wherever the rules' lines stand among the sniff's.
TEST(ContentAnalyzer, SliceCandidatesAsSniffThenFallback) {
  const std::string cargo = "error[E0308]: mismatched types\n";
  const std::string dotnet = "  dotnet test a.csproj\n";
  const std::vector<std::string> texts = {
      cargo,
      repeat_line("x", 11) + cargo,
      repeat_line("x", 12) + cargo,
      repeat_line("x", 9) + dotnet + "x\n" + cargo,  // dotnet on line 10, cargo on line 12
      repeat_line("x", 10) + dotnet + cargo,         // dotnet on line 11 counts no more
      cargo + repeat_line("x", 8) + dotnet,          // dotnet on line 10 still wins over cargo
      cargo + repeat_line("x", 9) + dotnet,
      "Test run for /src/a/bin/a.dll\n" + cargo,
      "a = 1\nb = 2\n" + cargo + "goroutine goroutine\n",
      "a = 1\nb = 2\n" + cargo + "c = 3\n",            // the sniff settles it after the rule's line
      repeat_line("# x", 30) + "[s]\nk = v\n" + cargo,  // a section and a key past the rules' lines
      repeat_line("# x", 39) + "[s]\nk = v\n" + dotnet,
      cargo + repeat_line("a = 1", 3),
      "; c\n" + dotnet + "b = 2\n",
      "",
  };
  const ContentAnalyzer analyzer;
  for (const std::string& text : texts) {
    const auto expected = looks_like_toml_ini(text) ? kToml : names(analyzer.bayesian_fallback(text));
    EXPECT_EQ(slice_candidates(text), expected) << text;
  }
}

TEST(ContentAnalyzer, DocumentCategoryAndSkin) {
  ContentAnalyzer analyzer;
  struct Case {
    std::string text;
    std::optional<Category> category;
    std::optional<Category> skin;
  } cases[] = {
      {"goroutine", std::nullopt, std::nullopt},
      {"goroutine goroutine", Category::golang, std::nullopt},
      {"hello world", std::nullopt, std::nullopt},
      {"[package]\nname = \"x\"\nversion = \"1\"\n", std::nullopt, std::nullopt},  // no sniff here
      {"error[E0308]: mismatched types", Category::cargo, std::nullopt},
      {"Jan 13 10:00:01 host sshd[123]: Accepted publickey for admin\n"
       "Jan 13 10:00:02 host kernel: eth0 link up\nJan 13 10:00:03 host cron[9]: started",
       Category::syslog, Category::syslog},
      {"GET /index.html HTTP/1.1 200 mozilla\nPOST /api/v1/orders HTTP/1.1 201 curl", Category::web_log,
       std::nullopt},
      {"gitlab runner pipeline job succeeded\nsection_start:checkout artifacts upload", Category::ci_log,
       Category::ci_log},
      {"cloudwatch loggroup logstream requestid lambda", Category::cloud_log, Category::cloud_log},
  };
  for (const auto& c : cases) {
    auto category = analyzer.document_category(c.text);
    EXPECT_EQ(category, c.category) << c.text << " -> "
                                    << (category ? category_name(*category) : std::string_view("none"));
    EXPECT_EQ(analyzer.document_skin(c.text), c.skin) << c.text;
  }
  EXPECT_EQ(kMinConfidence, 0.4f);
}

namespace {

// A memo answers only for a text of its own bytes: whatever it held before, every answer is the one
// given without it.
TEST(ContentAnalyzerMemo, AnswersAsWithoutItForEveryTextWhateverItHeld) {
  const std::vector<std::string> texts = {
      "Jan 15 10:30:00 web1 sshd[1234]: Accepted publickey for deploy\nJan 15 10:30:01 web1 systemd[1]: Started",
      "GET /index.html HTTP/1.1 200 mozilla\nPOST /api/v1/orders HTTP/1.1 201 curl",
      "cloudwatch loggroup logstream requestid lambda",
      "cloudwatch loggroup logstream requestid lambdb",
      "[package]\nname = \"x\"\nversion = \"1\"\n",
      "error[E0308]: mismatched types\n --> src/main.rs:2:5",
      "",
  };
  const ContentAnalyzer analyzer;
  for (const std::string& first : texts) {
    for (const std::string& second : texts) {
      ClassMemo memo;
      EXPECT_EQ(analyzer.document_skin(first, &memo), analyzer.document_skin(first)) << first;
      Slice slice;
      slice.text = CowText::borrowed(second);
      EXPECT_EQ(names(analyzer.candidate_plugins_for_slice(slice, &memo)),
                names(analyzer.candidate_plugins_for_slice(slice)))
          << first << " | " << second;
      EXPECT_EQ(analyzer.document_category(second, &memo), analyzer.document_category(second)) << second;
    }
  }
}

}  // namespace
