#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/plugin_config_loader/command_words.hpp"

using namespace ql::core::plugin_config_loader;

namespace {

using Words = std::vector<std::string>;

// One "vcs" capability for git and svn; git has parse hints (-C takes a value, -c carries it inline).
RunRouteCapability vcs_capability() {
  RunRouteCapability c;
  c.name = "vcs";
  c.route.command_keywords = {"git", "svn"};
  c.run_parse_hints["git"] = RunParseHints{{"-C"}, {"-c"}};
  return c;
}

std::vector<RunRouteCapability> vcs_caps() {
  auto caps = std::vector<RunRouteCapability>{vcs_capability()};
  for (auto& b : builtin_run_route_capabilities()) caps.push_back(b);
  return caps;
}

std::optional<VcsCommandWords> parse_with(std::string_view line, const std::vector<RunRouteCapability>& caps) {
  auto words = split_command_line(line);
  if (!words) return std::nullopt;
  return parse_vcs_command_words_from_argv_with_caps(*words, caps);
}

std::optional<VcsCommandWords> parse(std::string_view line) { return parse_with(line, vcs_caps()); }

std::optional<VcsCommandWords> result(std::string keyword, Words words) {
  return VcsCommandWords{std::move(keyword), std::move(words)};
}

}  // namespace

TEST(CommandWords, ShellPromptLengthReadsEachPromptShape) {
  const std::string name64(64, 'a');
  const struct {
    std::string line;
    size_t prompt;
  } cases[] = {
      {"$ git status", 2},
      {"% make", 2},
      {"deploy@web01:~/src/app$ ls -la", 24},
      {"root@box# make install", 10},
      {"[deploy@web01 app]$ git log", 20},
      {"PS C:\\repo> git status", 12},
      {name64 + "@h$ x", 68},       // the longest user name a prompt has
      {"a" + name64 + "@h$ x", 0},  // one letter more
      {"x" + name64 + "@h$ x", 0},
      {"user@host:~$x", 0},  // no space after the sign
      {"a b@c$ x", 0},
      {"/usr/lib/node_modules/@types/node/index.d.ts", 0},
      {"see deploy@web01:~$ ls", 0},
      {"[deploy@web01 app] ls", 0},
      {"", 0},
      {"$", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_prompt_length(c.line), c.prompt) << c.line;
}

// The prompt read by hand agrees with the pattern on lines built from the prompt's own parts: names at and
// past 64 bytes, paths at and past 200, every blank the pattern's "\s" holds or not, signs, bytes past
// ASCII and missing pieces.
TEST(CommandWords, ShellPromptReadByHandAgreesWithThePattern) {
  const std::string names[] = {"", "u", "deploy-1.x_y", std::string(64, 'n'), std::string(65, 'n'), "a b", "\xC3\xA9"};
  const std::string paths[] = {"",  ":",   ":~/src", ":" + std::string(200, 'p'), ":" + std::string(201, 'p'),
                               ":a\vb", ":a\tb", ":a\x1F", ":a\xC2\xA0" "b", ":a\xC2\x85" "b", ":caf\xC3\xA9", ":x\xFF", ":a$b", ":a#b", ":a@b"};
  const std::string ends[] = {"$ ls", "# make", "$", "$x", "> x", " $ x", "$\t", "$  x", "\r$ x", "\f$ x", ""};
  size_t lines = 0;
  for (const std::string& user : names) {
    for (const std::string& host : names) {
      for (const std::string& path : paths) {
        for (const std::string& end : ends) {
          for (const std::string& line : {user + "@" + host + path + end, user + host + path + end}) {
            // A bare "$ " or "% " is the shortest prompt, read before any pattern.
            const bool bare = line.starts_with("$ ") || line.starts_with("% ");
            ASSERT_EQ(shell_prompt_length(line), bare ? 2 : shell_prompt_length_by_pattern(line)) << line;
            ++lines;
          }
        }
      }
    }
  }
  EXPECT_GT(lines, 10000u);
  EXPECT_EQ(shell_prompt_length("user@buildhost:~/proj$ make -j4"), 23u);
}

TEST(CommandWords, SplitsLikeAShell) {
  struct Case {
    std::string line;
    std::optional<Words> words;
  } cases[] = {
      {"git log -n 5", Words{"git", "log", "-n", "5"}},
      {"  \t git\u00a0status\u3000 ", Words{"git", "status"}},           // Unicode white space
      {R"(git commit --message="a b")", Words{"git", "commit", "--message=a b"}},
      {R"(a'b c'"d")", Words{"ab cd"}},                                   // quotes join neighbours
      {R"(x '' "" y)", Words{"x", "y"}},                                  // empty quoted words dropped
      {R"(a\ b)", Words{"a\\", "b"}},                                     // backslash outside quotes kept
      {R"('a\"b' 'it''s')", Words{"a\\\"b", "its"}},                      // single quotes keep everything
      {R"("q\"x" "b\\s" "n\t")", Words{"q\"x", "b\\s", "n\\t"}},          // \" and \\ only
      {R"("a\\" b)", Words{"a\\", "b"}},
      {"$ git status", Words{"$", "git", "status"}},
      {"NAME=v git status", Words{"NAME=v", "git", "status"}},
      {"x \xff y", Words{"x", "\xff", "y"}},                              // invalid bytes kept
      {R"(git commit -m "open)", std::nullopt},
      {R"(git 'open)", std::nullopt},
      {R"("a\")", std::nullopt},                                          // escaped quote leaves it open
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {R"("" '')", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

TEST(CommandWords, RouteKeyword) {
  struct Case {
    const char* word;
    const char* keyword;
  } cases[] = {
      {"git", "git"},
      {"/usr/bin/GIT.EXE", "git"},
      {"git.ps1", "git"},
      {"\"git\"", "git"},
      {"\"\"/opt/svn.CMD\"", "svn"},
      {"bin/hg/", "hg"},
      {"bin/hg/.", "hg"},
      {"./p4.bat", "p4"},
      {"tool.exe.exe", "tool.exe"},         // one extension removed
      {".exe", ""},
      {"exe", "exe"},
      {"git.sh", "git.sh"},
      {"C:\\Git\\bin\\git.exe", "c:\\git\\bin\\git"},  // backslash separates nothing
      {"", ""},
      {"/", "/"},
      {".", "."},
      {"\"..\"", "\"..\""},                 // no component: the whole word, quotes included
      {"a/..", "a/.."},
      {"\"/\"", "\"/\""},
  };
  for (const auto& c : cases) EXPECT_EQ(command_keyword_for_route(c.word), c.keyword) << c.word;
}

TEST(CommandWords, ParsesEchoedLines) {
  struct Case {
    std::string line;
    std::optional<VcsCommandWords> expected;
  } cases[] = {
      {"git log -n 5", result("git", {"log", "-n", "5"})},
      {"/usr/bin/GIT.EXE Status", result("git", {"status"})},
      {"git.ps1 status", result("git", {"status"})},
      {R"("git" status)", result("git", {"status"})},
      {"git -C /repo status", result("git", {"status"})},
      {"git -c /repo status", result("git", {"status"})},        // options compare without case
      {"git -cuser.name=x status", result("git", {"status"})},   // inline value
      {"svn -C /repo status", result("svn", {"/repo", "status"})},  // no hints for svn
      {"git --git-dir=/x log", result("git", {"log"})},
      {"git -- -x", result("git", {"-x"})},
      {"git --", std::nullopt},
      {"git", std::nullopt},
      {"git --no-pager", std::nullopt},
      {"git -C", std::nullopt},                                  // option value missing
      {R"(git commit -m "Fix Typo")", result("git", {"commit", "-m", "fix typo"})},
      {"SVN Update Trunk", result("svn", {"update", "trunk"})},
      {"git commit -m \"open", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"$ git status", std::nullopt},
      {"hg status", std::nullopt},
      {"C:\\Git\\bin\\git.exe status", std::nullopt},
      {"gits status", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.line), c.expected) << c.line;
}

TEST(CommandWords, OnlyEnabledNonFallbackVcsCapabilitiesQualify) {
  struct Case {
    const char* what;
    void (*change)(RunRouteCapability&);
    bool used;
  } cases[] = {
      {"named vcs", [](RunRouteCapability&) {}, true},
      {"route group vcs", [](RunRouteCapability& c) { c.name = "other"; c.route.route_group = "vcs"; }, true},
      {"group with other case", [](RunRouteCapability& c) { c.name = "VCS"; c.route.route_group = "Vcs"; }, false},
      {"disabled", [](RunRouteCapability& c) { c.enabled = false; }, false},
      {"fallback", [](RunRouteCapability& c) { c.is_fallback = true; }, false},
      {"no keywords", [](RunRouteCapability& c) { c.route.command_keywords.clear(); }, false},
      {"keyword in upper case", [](RunRouteCapability& c) { c.route.command_keywords = {"GIT"}; }, true},
  };
  for (const auto& c : cases) {
    auto cap = vcs_capability();
    c.change(cap);
    EXPECT_EQ(parse_with("git status", {cap}).has_value(), c.used) << c.what;
  }
}

TEST(CommandWords, FirstQualifyingCapabilityDecidesAlone) {
  auto strict = vcs_capability();
  strict.name = "first";
  strict.route.route_group = "vcs";
  strict.run_parse_hints["git"] = RunParseHints{{"-x"}, {}};
  auto loose = vcs_capability();

  // "-x status" consumes the subcommand under the first capability's hints; the second is not tried.
  EXPECT_EQ(parse_with("git -x status", {strict, loose}), std::nullopt);
  EXPECT_EQ(parse_with("git -x status", {loose, strict}), result("git", {"status"}));
  EXPECT_EQ(parse_with("git -x status log", {strict, loose}), result("git", {"log"}));

  // A capability not listing the tool word is passed over.
  auto svn_only = vcs_capability();
  svn_only.route.command_keywords = {"svn"};
  svn_only.run_parse_hints.clear();
  EXPECT_EQ(parse_with("git -C /r status", {svn_only, loose}), result("git", {"status"}));
}

TEST(CommandWords, InlinePrefixEqualToWholeWordDoesNotSkip) {
  auto cap = vcs_capability();
  cap.run_parse_hints["git"] = RunParseHints{{}, {"-c", "x"}};
  std::vector<std::string> args{"-c", "status"};
  // "-c" is not longer than the prefix, so it is an ordinary option.
  EXPECT_EQ(find_subcommand_index_for_route(cap, "git", args), 1u);
  args = {"X/y", "log"};  // a prefix need not look like an option
  EXPECT_EQ(find_subcommand_index_for_route(cap, "git", args), 1u);
  args = {"x", "log"};
  EXPECT_EQ(find_subcommand_index_for_route(cap, "git", args), 0u);
  args = {"", "log"};  // an empty word is the subcommand
  EXPECT_EQ(find_subcommand_index_for_route(cap, "git", args), 0u);
  // Hints are looked up under the exact keyword.
  args = {"-C", "/r", "log"};
  EXPECT_EQ(find_subcommand_index_for_route(cap, "GIT", args), 1u);
}

TEST(CommandWords, BuiltinCapabilityAloneNeverMatches) {
  const auto builtin = builtin_run_route_capabilities();
  for (const char* line : {"git status", "generic status", "svn log -v"}) {
    EXPECT_EQ(parse_with(line, builtin), std::nullopt) << line;
  }
}

TEST(CommandWords, ShippedVcsCapabilityReadsCommandLines) {
  // The shipped "vcs" capability knows the tool words and skips git's -C value.
  auto git = parse_vcs_command_words_from_line("git -C /srv/app blame src/app.py");
  ASSERT_TRUE(git.has_value());
  EXPECT_EQ(git->keyword, "git");
  EXPECT_EQ(git->words, (std::vector<std::string>{"blame", "src/app.py"}));
  EXPECT_EQ(parse_vcs_command_words_from_line("generic status"), std::nullopt);
}

// The look at the first word alone turns a line away only when the split and the parse would find no
// command in it; a quote in the first word leaves the answer to them.
TEST(CommandWords, FirstWordLookTurnsAwayOnlyWhatTheParseFindsNothingIn) {
  const auto caps = vcs_caps();
  struct Case {
    std::string line;
    bool may_name;
  };
  const std::vector<Case> cases = {
      {"git status", true},
      {"  /usr/bin/GIT.exe log -1", true},
      {"\"git\" status", true},
      {"'svn' log", true},
      {"\xE3\x80\x80git status", true},  // an ideographic space before the word
      {"git\xC2\xA0status", true},        // a no-break space after it
      {"git\tlog", true},
      {"git\xC2\x85log", true},            // a next-line character after it
      {"caf\xC3\xA9 git status", false},  // a word with a letter past ASCII
      {"git\xC3\xA9 status", false},
      {" \t ", true},
      {"A road's arena goes back after each slice", false},
      {"gitx status", false},
      {"The 'quoted' word", false},
      {"make -j2 'unclosed", false},
      {"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_word_may_name_vcs_tool(c.line, caps), c.may_name) << c.line;
    if (!first_word_may_name_vcs_tool(c.line, caps)) EXPECT_EQ(parse_with(c.line, caps), std::nullopt) << c.line;
  }
  EXPECT_TRUE(parse_with("\xE3\x80\x80git status", caps).has_value());
}

// The command test cuts the first word at any blank byte (space, tab, carriage return, form feed,
// vertical tab) and answers what the full parse of the line does, whether it reads the words in place or
// splits the line.
TEST(CommandWords, CommandTestAgreesWithTheParseAtEveryBlank) {
  struct Case {
    std::string line;
    bool command;
  };
  const std::vector<Case> cases = {
      {"git status", true},    {"git\tstatus", true},  {"git\rstatus", true}, {"git\fstatus", true},
      {"git\vstatus", true},   {"svn log -v", true},   {"gitstatus", false},  {"make -j2 all", false},
      {"git", false},          {"", false},            {"status git", false}, {"git.exe\tlog", true},
      // Words read in place or split: paths, quotes, case, extensions, options, many words, other bytes.
      {"/usr/bin/git status", true}, {"\"git\" status", true}, {"GIT status", true},
      {"Git.EXE log", true},   {"svn.cmd up", true},   {"cvs up", true},      {"cat /etc/hostname", false},
      {"git -C dir status", true}, {"git -C", false},  {"git --git-dir=x log", true}, {"git -- status", true},
      {"git --", false},       {"hg -R repo log", true}, {"gh", false},     {"gerrit.bat ls", true},
      {"git a b c d e f g h i j k l m n o p q r", true}, {"git st\xC3\xA4tus", true}, {"git log a\\b", true},
      {"git 'log", false},     {"glab\x1fmr list", false}, {"git\x1cstatus", false}, {".exe log", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_vcs_command(c.line), c.command) << c.line;
    EXPECT_EQ(is_vcs_command(c.line), parse_vcs_command_words_from_line(c.line).has_value()) << c.line;
  }
  // The first word is what opens the line up to a blank: none before it, a line feed within it.
  for (const std::string line : {"  git status", "\tgit status", "git\nstatus", "gerrit\nls"}) {
    EXPECT_FALSE(is_vcs_command(line)) << line;
  }
}
