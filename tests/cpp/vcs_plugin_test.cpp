/*
 * Tests the version control plugin from its line patterns up to whole texts: recognising the tool
 * and command, telling block shapes apart, rewriting lines, scoring a text, compressing it and
 * loading override files. Hand-written byte scanners are checked against the regular expression or
 * plain search they stand in for, on random lines from a fixed seed, so a failing round can be
 * repeated. Route and mode are ambient state, set by scoped objects that must outlive the calls
 * they affect. Calls that rewrite paths get a dictionary, and key numbers depend on what that
 * dictionary has already seen. The override tests write small config files into a directory of
 * their own and check both the settings and the messages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/plugin_config_loader/types.hpp"
#include "core/utils/unicode.hpp"
#include "log_capture.hpp"
#include "plugin_harness.hpp"
#include "plugin_test_support.hpp"
#include "plugins/vcs_plugin/tool_blocks.hpp"
#include "plugins/vcs_plugin/types.hpp"

using namespace ql::plugins::vcs_plugin;
namespace pcl = ql::core::plugin_config_loader;
namespace fs = std::filesystem;
using ql::core::utils::Regex;
using ql::test::random_line;

namespace {

// The route without any "vcs" capability: only the built-in fallback.
const VcsRoute& bare_route() {
  // Built once and handed out by reference, so it stays valid for as long as a scoped route points
  // to it.
  static const VcsRoute route = VcsRoute::from_capabilities(pcl::builtin_run_route_capabilities());
  return route;
}

// The shipped capability plus intents, for the route-hint paths.
VcsRoute route_with_intents(std::map<std::string, std::map<std::string, std::string>> intents) {
  // Starts from the shipped capabilities, so aliases and option hints stay in force and only the
  // intents differ.
  auto caps = pcl::load_run_route_capabilities(pcl::route_capabilities_dir());
  // Takes the first capability as the one to change and replaces its intents completely; the list
  // must not be empty.
  caps.front().run_intents = std::move(intents);
  return VcsRoute::from_capabilities(std::move(caps));
}

// Gets its settings by hand, unlike the default-constructed plugin in the override tests, which
// reads its layers from the current directory.
VcsPlugin& plugin() {
  static VcsPlugin p{VcsSettings{}};
  return p;
}

// Bundles a dictionary manager with an engine that uses it. One Road means one run of key numbers,
// so a test that expects "$P1" needs a new one.
struct Road {
  Road()
      : manager(ql::core::dictionary_manager::DictionaryManager::create()),
        dict(ql::core::dictionary_engine::DictionaryEngine::with_manager(manager)) {}
  // Must stay declared before the engine: members are initialised in the order of declaration, and
  // the engine is built from this pointer.
  std::shared_ptr<ql::core::dictionary_manager::DictionaryManager> manager;
  ql::core::dictionary_engine::DictionaryEngine dict;
};

// Turns the tool into its name, which reads better in a failure than an enum value; no tool stays
// an empty optional.
std::optional<std::string> tool_of(std::string_view text) {
  auto t = plugin().classify_tool(text);
  if (!t) return std::nullopt;
  return std::string(tool_name(*t));
}

}  // namespace

// Reaching each pattern through its accessor forces it to compile, so a broken expression shows up
// here and not in a later call.
TEST(VcsPatterns, EveryFixedPatternCompilesAndMatchesItsExample) {
  struct Case {
    // A reference, as the accessors own the compiled patterns.
    const Regex& re;
    std::string_view text;
  } cases[] = {
      {p4_path_re(), "... //depot/main/a.c#3"},      {multi_hws_re(), "a  \tb"},
      {path_token_re(), "$P12"},                      {status_path_re(), "\tmodified:   src/a.c"},
      {generic_path_re(), "see src/lib/a.rs"},        {short_status_re(), "?? docs/guide.md"},
      {p4_depot_path_re(), "x //depot/a.c y"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.re.is_match(c.text)) << c.re.pattern();
  // The named group must hold the path alone, without the tab, the status word or the padding
  // before it.
  EXPECT_EQ(status_path_re().captures("\tmodified:   src/a.c")->name("path"), "src/a.c");
}

// The short status reader takes the path the short status pattern captures, on lines made of status
// bytes, blanks of every kind (Unicode ones go to the pattern), line ends and path text.
TEST(VcsPatterns, ShortStatusReaderAgreesWithThePattern) {
  // The separator needs at least one blank and the path at least one character. So "A  " yields
  // the second blank as its path, while "A " yields nothing. "Author: me" fails because its second
  // byte is no status byte, and a path cannot run across a line feed.
  const struct {
    std::string_view line;
    std::optional<std::string_view> path;
  } cases[] = {
      {"?? docs/guide.md", "docs/guide.md"}, {"M  src/a.c", "src/a.c"}, {" M src/a.c", "src/a.c"},
      {"A b", "b"},                           {"A  ", " "},              {"A ", std::nullopt},
      {"AM\tx", "x"},                         {"Author: me", std::nullopt}, {"", std::nullopt},
      {"M\xC2\xA0src/a.c", "src/a.c"},        {"M src\n/a.c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(short_status_path(c.line), c.path) << testing::PrintToString(c.line);
  const std::string_view atoms[] = {" ", "\t", "\r", "\x0B", "\f", "M", "A", "?", "!", "~", "I", "D", "a", "/",
                                     "src/a.c", "\n", "\xC2\xA0", "\xC2\x85", "\xE3\x80\x80", "\xC3\xA9", "\xFF"};
  // A fixed seed gives the same lines on each run.
  std::mt19937 rng(57);
  for (int round = 0; round < 50000; ++round) {
    const std::string line = random_line(rng, atoms, 6);
    std::optional<std::string_view> want;
    // The pattern is the reference here, and the hand-written reader has to follow it even on odd
    // input.
    if (auto caps = short_status_re().captures(line)) want = caps->name("path");
    const std::optional<std::string_view> got = short_status_path(line);
    ASSERT_EQ(got, want) << testing::PrintToString(line);
    // Comparing end pointers proves two things: no copy was made, and nothing was trimmed from the
    // end of the line.
    if (got) EXPECT_EQ(got->data() + got->size(), line.data() + line.size());  // a view of the line's end
  }
}

// The byte scan finds what the path pattern finds, match for match, on lines made of the bytes that
// decide a match: leads, separators, drive letters, white space, punctuation and non-ASCII text.
TEST(VcsPatterns, GenericPathScanAgreesWithThePattern) {
  // Holds a lone lead byte and a byte that is invalid in UTF-8 next to well-formed characters,
  // since the scan must step over broken text just as the pattern does.
  const std::string_view pieces[] = {"a", "Z", "0", "_", ".", "-", "/", "//", "\\", ":", "C:\\", " ", "\t", "+",
                                     "src", "..", "./", "$P1", "http://", "\xC3\xA9", "\xFF", "(", "=", "@",
                                     "\xE2\x80\x94", "\xE6\x9D\xB1", "e\xCC\x81", "\xC3", "\xE2\x80\xBF"};
  std::mt19937 rng(38);
  for (int round = 0; round < 20000; ++round) {
    const std::string line = random_line(rng, pieces, 11);
    std::vector<std::pair<size_t, size_t>> want, got;
    // Returning true asks for the next match; start and end offsets are collected to be compared
    // as a list.
    generic_path_re().for_each_match(line, [&](const ql::core::utils::Match& m) {
      want.emplace_back(m.start, m.end);
      return true;
    });
    // Each search resumes at the end of the last match, so the loop moves on only because a match
    // is never empty.
    for (auto m = next_generic_path(line, 0); m; m = next_generic_path(line, m->end)) {
      got.emplace_back(m->start, m->end);
      // The offsets count from the start of the line even when the search began further in.
      EXPECT_EQ(m->text, std::string_view(line).substr(m->start, m->end - m->start));
    }
    // Stops at the first line that differs, as thousands of further reports would add nothing.
    ASSERT_EQ(got, want) << testing::PrintToString(line);
  }
}

// The key is trimmed and its case ignored, but it must match as a whole: "svn2" is not taken for
// svn.
TEST(VcsRecognition, ToolFromKeyAcceptsNamesAndAliasesOnly) {
  EXPECT_EQ(tool_from_key(" Mercurial "), VcsTool::Hg);
  EXPECT_EQ(tool_from_key("SUBVERSION"), VcsTool::Svn);
  EXPECT_EQ(tool_from_key("perforce"), VcsTool::P4);
  EXPECT_EQ(tool_from_key("bazaar"), VcsTool::Bzr);
  EXPECT_EQ(tool_from_key("svn2"), std::nullopt);
  EXPECT_EQ(tool_from_key("  "), std::nullopt);
}

TEST(VcsRecognition, CommandLineTokensAndKeywords) {
  using V = std::vector<std::string>;
  // An empty quoted argument leaves no token behind.
  EXPECT_EQ(parse_command_line_tokens(R"(git commit -m "")"), (V{"git", "commit", "-m"}));
  // Quotes group text inside a word without ending it, so a'b c'd is one token.
  EXPECT_EQ(parse_command_line_tokens("a'b c'd"), (V{"ab cd"}));
  // Inside double quotes a backslash is dropped only before a character it escapes: \" becomes a
  // quote, while \x keeps both bytes.
  EXPECT_EQ(parse_command_line_tokens(R"(x "a\"b" "a\xb")"), (V{"x", "a\"b", "a\\xb"}));
  // An open quote spoils the whole line, not just its last token, so the caller learns that there
  // is no usable command.
  EXPECT_EQ(parse_command_line_tokens("git 'open"), std::nullopt);
  // Directory, quotes and program extension are taken off and the case is lowered. The last pair
  // shows a Windows path cut at its blank: the backslash does not split it, so it becomes no
  // tool's name.
  for (auto [word, want] : {std::pair{"/usr/local/bin/git.exe", "git"}, std::pair{"Git.CMD", "git"},
                            std::pair{"\"hg\"", "hg"}, std::pair{"./git", "git"}, std::pair{"git/", "git"},
                            std::pair{"C:\\Program", "c:\\program"}}) {
    EXPECT_EQ(normalize_command_keyword(word), want) << word;
  }
}

// The first word decides where it can. If it names a tool, that tool wins; if it clearly names
// another program, the text gets no tool even when a diff follows. Only when the command line
// cannot be read, as after an open quote, do the shapes of the later lines decide.
TEST(VcsRecognition, ClassifyToolTable) {
  struct Case {
    std::string_view text;
    // Empty means that no tool may be claimed, which matters as much as the right name: a wrong
    // claim would take another program's output.
    std::optional<std::string> tool;
  } cases[] = {
      {"git status\nanything", "git"},
      {"\n\n   GIT log\n", "git"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFgit diff\n", "git"},
      {"/usr/local/bin/git.exe log\n", "git"},
      {"\"svn\" info\nPath: .\n", "svn"},
      {"subversion\n", "svn"},
      {"mercurial x\n", "hg"},
      {"perforce\n", "p4"},
      {"bazaar\n", "bzr"},
      {"hg\n", "hg"},
      {"C:\\Program Files\\Git\\bin\\git.exe status\n", std::nullopt},  // first word names no tool
      {"commit 3f2a9c1d\nAuthor: a\n", std::nullopt},                   // a log without its command
      {"npm install\nOn branch main\n", std::nullopt},
      {"'open quote\ndiff --git a/x b/x\n", "git"},                      // chain reached, diff --git
      {"a-very-long-first-word can't\ndiff --git a/x b/x\n", "git"},     // long word, but an open quote
      {"a-very-long-first-word ok\ndiff --git a/x b/x\n", std::nullopt},  // long word naming no tool
      // Whether the quotes close: single quotes keep everything, a backslash escapes a double quote or a
      // backslash inside double ones.
      {"a-very-long-first-word \"x \\\" y\"\ndiff --git a/x b/x\n", std::nullopt},
      {"a-very-long-first-word \"x \\\\\" y\ndiff --git a/x b/x\n", std::nullopt},
      {"a-very-long-first-word \"x \\\\\\\" y\ndiff --git a/x b/x\n", "git"},
      {"a-very-long-first-word 'a\"b\\' ok\ndiff --git a/x b/x\n", std::nullopt},
      {"a-very-long-first-word \"a'b\" ok\ndiff --git a/x b/x\n", std::nullopt},
      {"a-very-long-first-word \"a'b\ndiff --git a/x b/x\n", "git"},
      {"a-very-long-first-word 'a' \"b\" 'c\ndiff --git a/x b/x\n", "git"},
      {"/opt/tools/bin/git.exe status\n", "git"},
      {"HG.EXE status\n", "hg"},                                        // a keyword in upper case, with extension
      {"gerrit.bat query status:open\n", "git"},                        // an alias with extension
      {"p4.ps1 sync\n", "p4"},
      {"svnx status\n", std::nullopt},                                  // a keyword's first byte, no keyword's length
      {"gits status\n", std::nullopt},
      // A word that may name a tool, read once: an open quote leaves no command (the chain decides), and a
      // bare program extension normalises to no keyword (neither a tool nor another program).
      {"git 'open\n@@ -1 +1 @@\n", "svn"},
      {"hg \"open\r\n@@ -1 +1 @@\n", "svn"},
      {".exe status\ndiff --git a/x b/x\n", "git"},
      {"git\t \r\n", "git"},
      // a tool's name written as a name opens prose, not a command line
      {"Git v2.2.3 Release Notes\n========================\n\n * \"git am\" was fixed.\n", std::nullopt},
      {"Mercurial keeps every changeset:\n   summary: x\n", std::nullopt},
      {"", std::nullopt},
      {"'\n\tmodified:   src/app/main.py\n", "git"},                    // status fragment
      {"'\n... //depot/a.c#1 - edit default change\n", "p4"},
      {"'\nThis is subversion, checked out revision 4.\n", "svn"},       // score: svn signatures
  };
  for (const auto& c : cases) EXPECT_EQ(tool_of(c.text), c.tool) << c.text;
}

// Names such as gh reach a tool only through the aliases of the route capability.
TEST(VcsRecognition, ReviewToolsNeedTheCapabilityAlias) {
  EXPECT_EQ(tool_of("gh pr list\n12 Fix\n"), "git");
  EXPECT_EQ(tool_of("gerrit query status:open\n"), "git");
  EXPECT_EQ(tool_of("az repos list\n"), std::nullopt);  // az is no alias: cloud output stays out
  // Stays in force to the end of the test, so the three checks below all run without the shipped
  // aliases.
  ScopedVcsRoute bare(bare_route());
  EXPECT_EQ(tool_of("gh pr list\n12 Fix\n"), std::nullopt);
  // Without the capability even a plain command is not split into tool and subcommand, though the
  // tool's own name is still recognised by the next check.
  EXPECT_FALSE(command_is("git status\n", "git", "status"));
  EXPECT_EQ(tool_of("git status\n"), "git");
}

TEST(VcsRecognition, ParsedCommandUsesHints) {
  // The route tells that -C takes a value. Otherwise /srv/app would be read as the subcommand and
  // blame as its argument.
  auto cmd = parse_command_from_raw("  git -C /srv/app blame src/app.py\r\n");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->tool, "git");
  EXPECT_EQ(cmd->subcommand, "blame");
  // Neither the option with its value nor the carriage return at the end of the line gets into the
  // arguments.
  EXPECT_EQ(cmd->args, std::vector<std::string>{"src/app.py"});
  EXPECT_TRUE(command_first_arg_is("git stash list\n", "stash", "list"));
  // A missing first argument is a plain no, not a match.
  EXPECT_FALSE(command_first_arg_is("git stash\n", "stash", "list"));
  EXPECT_TRUE(command_tool_is("p4 -u bob -c ws sync\n", "p4"));
  // Both -u and -c take a value, so bob and ws have to be skipped before sync is found.
  EXPECT_TRUE(command_is("p4 -u bob -c ws sync\n", "p4", "sync"));
  EXPECT_EQ(parse_command_from_raw("git -C\n"), std::nullopt);  // no subcommand: no command
}

TEST(VcsRecognition, AliasesDifferingInCaseResolveTheSameWayEveryTime) {
  auto caps = pcl::builtin_run_route_capabilities();
  pcl::RunRouteCapability vcs;
  vcs.name = "vcs";
  // "GH" and "gh" become the same key once lowered. "GH" comes first in byte order and the later
  // "gh" supplies the value, so Git is the answer. The third alias points to a tool that does not
  // exist and is dropped.
  vcs.run_tool_aliases = {{"GH", "svn"}, {"gh", "git"}, {"tool", "nosuch"}};
  // Placed in front of the built-in entries, as a loaded capability would be.
  caps.insert(caps.begin(), vcs);
  // Builds the route several times, because an answer that hung on the order of an unordered
  // container could change between builds.
  for (int i = 0; i < 3; ++i) {
    const VcsRoute route = VcsRoute::from_capabilities(caps);
    // One entry is left: two aliases fell together and one was dropped.
    ASSERT_EQ(route.aliases.size(), 1u);
    EXPECT_EQ(route.aliases.at("gh"), VcsTool::Git);
  }
}

// Counts how many of the listed words occur, not how often. A word must have a blank or a line
// feed on both sides, and at least one of the two must be a blank.
TEST(VcsRecognition, CommandHitsCountsWholeWordsOnce) {
  // "log" stands here twice and still counts once.
  EXPECT_EQ(command_hits("x log y log\nz", {"log"}), 1u);
  EXPECT_EQ(command_hits("a\nlog b", {"LOG"}), 1u);
  EXPECT_EQ(command_hits("see changelog here", {"log"}), 0u);
  EXPECT_EQ(command_hits("log", {"log"}), 0u);  // no blank or line feed around it
  EXPECT_EQ(command_hits(" status \n diff\n", {"status", "diff", "log"}), 2u);
  EXPECT_EQ(command_hits("anything", std::vector<std::string>{}), 0u);
  EXPECT_EQ(command_hits("x\nlog\ny", {"log"}), 0u);  // between two line feeds: not counted
  EXPECT_EQ(command_hits("a cherry pick b", {"cherry pick", "pick"}), 2u);
  // An empty word between two blanks is simply a double blank, so the text has one hit.
  EXPECT_EQ(command_hits("a  b", {""}), 1u);
  EXPECT_EQ(command_hits("a log b", {"log", "LOG", "diff"}), 2u);  // each listed word counts
  // Words sharing a first byte, pieces whose first byte starts no word, a word closing the text.
  EXPECT_EQ(command_hits(" statu stash status x", {"status", "stash", "show"}), 2u);
  // "xlog" and "ylog" end in the listed word but have no separator before it; only the last piece
  // counts.
  EXPECT_EQ(command_hits(" xlog ylog log\n", {"log", "lg"}), 1u);
  // "run:" opens the text with nothing before it, so it does not count, and "git" and "add" make
  // two.
  EXPECT_EQ(command_hits("run:\ngit add ", {"add", "git", "run:"}), 2u);
  // Words of one first byte and many lengths, words longer than 63 bytes: each counts where it stands whole.
  const std::string long_word(70, 'q'), longer_word(75, 'q');
  // The runs of 71 and 69 letters differ by one from the listed 70, so a reader that compared just
  // a prefix or a suffix would count them wrongly. In the second text "st", "status" and "stash"
  // each stand whole, which makes three.
  for (const auto& [text, want] : std::vector<std::pair<std::string, size_t>>{
           {" s sta stat statu ", 0}, {" st\nstatus stash ", 3}, {" " + long_word + " ", 1},
           {" " + longer_word + "\n" + long_word + " ", 2}, {" " + std::string(71, 'q') + " ", 0},
           {" " + long_word.substr(1) + " ", 0}}) {
    EXPECT_EQ(command_hits(text, {"stash", "status", "st", long_word, longer_word}), want) << text;
  }
  // Wherever the blocks the text is read in begin (after a run of other bytes of any length), a word counts
  // where the text holds " w ", " w\n" or "\nw ".
  const std::vector<std::string> listed = {"log", "status", "diff", "add", "show", "x", "y"};
  // Growing the padding one byte at a time moves the same words across whatever block boundary the
  // reader uses.
  for (size_t pad = 0; pad < 40; ++pad) {
    for (const std::string& tail : {std::string(" log status x diff\nadd y\n\nshow\n"),
                                    std::string(pad, '\n') + " x\nlog\n" + std::string(pad % 7, ' ') + "show y"}) {
      const std::string text = std::string(pad, 'x') + tail;
      // Works out the expected count from the definition itself, with three plain searches for
      // each word.
      size_t want = 0;
      for (const std::string& w : listed) {
        const bool found = text.find(" " + w + " ") != std::string::npos ||
                           text.find(" " + w + "\n") != std::string::npos ||
                           text.find("\n" + w + " ") != std::string::npos;
        want += found ? 1 : 0;
      }
      EXPECT_EQ(command_hits(text, listed), want) << pad << " " << text;
    }
  }
  // Read until enough words are found: every count up to that bound as the whole reading gives it.
  const std::vector<std::string> words = {"a b", "log", "LOG", "diff", "show", "add", "x y"};
  // Prepared once and used for all the texts and bounds below.
  const HitWords prepared = HitWords::of(words);
  for (std::string_view text : {" log diff show add log\n", " a b log x y diff ", "\nx y a b\n", " add\n", "none"}) {
    // The count without a bound is the reference for the bounded readings.
    const size_t all = command_hits(text, words);
    // Goes one past the number of words, so a bound that cannot be reached is covered too.
    for (size_t enough = 1; enough <= words.size() + 1; ++enough) {
      // The reading may stop early, but it must not report more than the bound nor fewer than the
      // real count below it.
      EXPECT_EQ(command_hits(text, prepared, enough), std::min(all, enough)) << text << " " << enough;
    }
  }
}

// The path test reads bytes as ASCII whatever the locale: an interpreter sets its character classes from
// the environment, where a Latin-1 locale makes letters of the two bytes of UTF-8 "ê" (C3 AA).
TEST(VcsDetectors, PathTestIgnoresTheLocale) {
  // The process id keeps test runs that happen side by side out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("ql_locale_" + std::to_string(getpid()));
  const std::string name = "de_DE.ISO-8859-1";
  // Compiles the locale into the test's own directory, so none has to be installed and no system
  // path is written; the tool's messages are thrown away.
  const std::string make = "localedef -i de_DE -f ISO-8859-1 '" + (dir / name).string() + "' >/dev/null 2>&1";
  fs::create_directories(dir);
  if (std::system(make.c_str()) != 0) {
    // Has to come before the skip, which leaves the test at once.
    fs::remove_all(dir);
    GTEST_SKIP() << "no Latin-1 locale can be made here";
  }
  // The C library looks for locales here, so the variable must be set before setlocale is called.
  setenv("LOCPATH", dir.c_str(), 1);
  // Changes just the character classes, the one category that could affect the path test.
  const bool set = std::setlocale(LC_CTYPE, name.c_str()) != nullptr;
  std::vector<bool> got;
  // The first literal is written in two pieces because a hex escape takes in each hex digit that
  // follows: "\xaa0" would be read as one escape.
  for (const char* token : {"\xc3\xaa.\xc3\xaa" "0.\xc3\xaa", ".\xc3\xaa\xc2\xaa", "\xc3\xaa.tar.gz"}) {
    // Results are stored now and checked later, so that a failed check cannot leave the process in
    // the Latin-1 locale.
    got.push_back(looks_like_vcs_path(token));
  }
  // Puts the process back in the "C" locale and clears the variable before anything is compared,
  // as other tests share this process.
  std::setlocale(LC_CTYPE, "C");
  unsetenv("LOCPATH");
  fs::remove_all(dir);
  if (!set) GTEST_SKIP() << "the Latin-1 locale made here does not load";
  // Read as ASCII, the first two tokens have no letters that would make a path, whereas ".tar.gz"
  // is enough for the third.
  EXPECT_EQ(got, (std::vector<bool>{false, false, true}));
}

TEST(VcsDetectors, PathAndNameStatusTests) {
  // A slash normally makes a path, but "@", "=" or a URL scheme rules it out again. Without a
  // slash a plain "main.rs" is not enough; names such as package.json or Makefile and a double
  // extension such as foo.tar.gz pass. Quotes around a name with a blank in it are accepted.
  for (auto [token, want] : {std::pair{"src/main.rs", true}, std::pair{"main.rs", false},
                             std::pair{"package.json", true}, std::pair{"yarn.lock", false},
                             std::pair{"\"src/a b.c\"", true}, std::pair{"a@b/c", false}, std::pair{"a/b=c", false},
                             std::pair{".a-b", false}, std::pair{"foo.tar.gz", true}, std::pair{"1.2.3", false},
                             std::pair{"", false}, std::pair{"https://x/y", false}, std::pair{"Makefile", true}}) {
    EXPECT_EQ(looks_like_vcs_path(token), want) << token;
  }
  EXPECT_TRUE(looks_like_git_name_status_line("M src/main.rs"));
  EXPECT_TRUE(looks_like_git_name_status_line("?? docs/guide.md"));
  // The status is fine here, but the second word does not pass the path test, so prose behind two
  // question marks is not claimed.
  EXPECT_FALSE(looks_like_git_name_status_line("?? notes.txt"));
  // "R100" is longer than the two status bytes allowed.
  EXPECT_FALSE(looks_like_git_name_status_line("R100 old/a new/b"));
  // The first two words as a full split cuts them, on lines of status bytes, paths and blanks of every kind.
  const std::string_view atoms[] = {"M", "??", "A", "R", "x", " ", "\t", "\xC2\xA0", "\xE3\x80\x80", "src/a.c",
                                     "notes.txt", "\xC3\xA9"};
  std::mt19937 rng(57);
  for (int round = 0; round < 20000; ++round) {
    const std::string line = random_line(rng, atoms, 5);
    const auto words = ql::core::utils::split_white_space(line);
    // Spells the rule out in the slow way: at least two words, a first word of one or two status
    // letters, and a second one that looks like a path.
    const bool want = words.size() >= 2 && !words[0].empty() && words[0].size() <= 2 &&
                      words[0].find_first_not_of("?ACDMRTUX") == std::string_view::npos && looks_like_vcs_path(words[1]);
    ASSERT_EQ(looks_like_git_name_status_line(line), want) << testing::PrintToString(line);
  }
  // Both sides come back without the markers, and the depot side keeps its revision.
  EXPECT_EQ(parse_p4_diff_pair_marker("==== //depot/a.c#3 - /ws/a.c ===="),
            (std::optional<std::pair<std::string, std::string>>{{"//depot/a.c#3", "/ws/a.c"}}));
  EXPECT_EQ(parse_p4_diff_pair_marker("========"), std::nullopt);
  // Markers alone are not enough; a pair without a depot path is refused, as ordinary headings can
  // look the same.
  EXPECT_EQ(parse_p4_diff_pair_marker("==== a - b ===="), std::nullopt);
  // The last argument is the number of matching lines needed, and the check below shows that
  // blanks before the prefix do not matter.
  EXPECT_FALSE(has_prefixed_lines("URL: x\n", {"URL:"}, 2));
  EXPECT_TRUE(has_prefixed_lines("URL: x\n URL: y\n", {"URL:"}, 2));
}

TEST(VcsDetectors, ShapeTable) {
  using Fn = bool (*)(const Block&);
  // Most shapes get a row that just passes and one that just fails, so a loosened test shows up. A
  // commit id of seven hex digits is a log, for example, and one of six is not. Some byte strings
  // are split in two because a hex escape would swallow a following letter such as d or C.
  struct Case {
    Fn fn;
    // A label for the failure message, since many of the texts differ only in blanks that cannot
    // be seen.
    const char* name;
    std::string_view text;
    bool want;
  } cases[] = {
      {is_git_log_block, "log 7 hex", "commit 3f2a9c1\n", true},
      {is_git_log_block, "log 6 hex", "commit 3f2a9c\n", false},
      {is_git_log_block, "log parens", "  commit (3f2a9c1d)\n", true},
      {is_git_log_block, "log non-hex", "commit xyz1234\n", false},
      {is_git_show_block, "show without commit", "diff --git a/x b/x\n", false},
      {is_git_show_block, "show stat", "commit 1234567\n 2 files changed, 3 insertions(+)\n", true},
      {is_git_name_only_or_status_block, "name-only blank", "\n \n", false},
      {is_git_name_only_or_status_block, "name-only", "src/a.rs\nM lib/b.c\n", true},
      {is_git_name_only_or_status_block, "name-only prose", "src/a.rs\nhello world\n", false},
      {is_git_status_fragment, "short status", "?? docs/guide.md\n", true},
      {is_git_status_fragment, "hint", "  (use \"git add <file>...\" to update)\n", true},
      {is_git_status_fragment, "plain", "nothing here\n", false},
      {is_svn_info_block, "svn info prose", "try svn info now", true},
      {is_svn_info_block, "svn info one prefix", "URL: x\n", false},
      {is_svn_status_block, "svn status w/o phrase", "M src/a.rs\n", false},
      {is_svn_status_block, "svn status w155", "W155010: x\nM src/a.rs\n", true},
      {is_svn_list_block, "svn list dir", "trunk/\n", true},
      {is_svn_list_block, "svn list verbose", "2026-01-05 dev1 118 src/a.c\n", true},
      {is_svn_list_block, "svn list verbose, no-break blanks", "-\xC2\xA0" "dev1\xC2\xA0" "118\xC2\xA0" "src/\n", true},
      {is_svn_list_block, "svn list three words", "2026-01-05 dev1 src/a.c\n", false},
      {is_svn_list_block, "svn list one word in no-break blanks", "src\xC2\xA0" "a.c\n", false},
      {is_svn_list_block, "svn list prose", "see the notes below\n", false},
      {is_hg_status_block, "hg status, no-break blank", "M\xC2\xA0src/a.rs\n", true},
      {is_hg_status_block, "hg status, status alone", "M \n", false},
      {is_svn_blame_block, "svn blame", "  42 dev1 int x;\n", true},
      {is_p4_dirs_block, "p4 dirs", "//depot/a\n//depot/b\n", true},
      {is_p4_dirs_block, "p4 dirs blank line", "//depot/a b\n", false},
      {is_p4_dirs_block, "p4 dirs empty", "", false},
      {is_p4_where_block, "p4 where", "//depot/a //ws/a /home/a\n", true},
      {is_cvs_diff_block, "cvs diff", "Index: a.c\n--- a.c\n", true},
      {is_cvs_diff_block, "cvs diff index only", "Index: a.c\n", false},
      {is_cvs_status_block, "cvs status", "M src/a.c\n", true},
      {is_cvs_status_block, "cvs status, blanks after the name", "M src/a.c \t\r\n", true},
      {is_cvs_status_block, "cvs status, two names", "M src/a.c src/b.c\n", false},
      {is_cvs_status_block, "cvs status, shell test",
       "\t\t# Skip it if it's not a directory\n\t\t! [ -d $dev ] && continue;\n", false},
      {is_bzr_log_block, "bzr log", "Revno: 4\ncommitter: x\n", true},
      {is_fossil_log_block, "fossil log", "12:00 [abc] x (User: a)\n", true},
      {is_darcs_status_block, "darcs status", "A src/a.hs\n", true},
      {is_darcs_status_block, "darcs log cmd", "darcs log\nA src/a.hs\n", false},
      {is_darcs_diff_block, "darcs diff", "--- a\n+++ b\n", true},
      // Lines told by their first bytes, after white space of any kind.
      {is_git_status_fragment, "status word after a tab", "\tmodified:   src/a.c\n", true},
      {is_git_status_fragment, "status word after a word", "warning: modified: src/a.c\n", false},
      {is_svn_blame_block, "svn blame after a tab", "\t- dev int x;\n", true},
      {is_svn_blame_block, "svn blame, word first", "x 42 dev\n", false},
      {is_p4_where_block, "p4 where after a tab", "\t//depot/a //ws/a /home/a\n", true},
      {is_p4_where_block, "p4 where, word first", "see //depot/a //ws/a x\n", false},
      {is_fossil_log_block, "fossil log, upper case", "12:00 [abc] x (USER: a)\n", true},
      {is_fossil_log_block, "fossil log, two lines", "[abc] x\nuSeR: a\n", true},
      {is_fossil_log_block, "fossil log, no colon", "12:00 [abc] x (user a)\n", false},
      {is_fossil_log_block, "fossil log, no bracket", "12:00 abc x (user: a)\n", false},
      // Lines opening after ASCII, no-break or wide blanks, or closing with a carriage return.
      {is_git_log_block, "rebase after a no-break blank", "\xC2\xA0git rebase -i HEAD~3\n", true},
      {is_svn_log_block, "svn log after an em space", "\xE2\x80\x83r12 | dev1 | 2026-01-05\n", true},
      {is_svn_log_block, "svn log, no bar", "r12 dev1 2026-01-05\n", false},
      {is_svn_info_block, "svn info after a no-break blank", "Path: a\r\n\xC2\xA0URL: b\n", true},
      {is_svn_prop_block, "svn prop after an ideographic space", "\xE3\x80\x80Properties on 'a':\n", true},
      {is_svn_list_block, "svn list after a tab", "\tsrc/a.c\r\n", true},
      {is_svn_list_block, "svn list, two words", "docs guide/\n", false},
      {is_p4_changes_block, "p4 changes after a no-break blank", "\xC2\xA0" "Change 12 on 2026/01/05 by a@w\n", true},
      {is_p4_labels_block, "p4 labels after a tab", "\tLabel rel by a\n", true},
      {is_p4_fstat_block, "p4 fstat after a tab", "\t... action edit\n", true},
      {is_p4_info_block, "p4 info after a no-break blank", "User name: a\n\xC2\xA0" "Client name: b\n", true},
      {is_p4_info_block, "p4 info one prefix", "User name: a\n", false},
      {is_cvs_log_block, "cvs log after a tab", "\trevision 1.2\r\n  DATE: x\n", true},
      {is_cvs_log_block, "cvs log, revision alone", "revision 1.2\n", false},
      {is_cvs_diff_block, "cvs diff after a no-break blank", "\xC2\xA0Index: a.c\n@@ -1 +1 @@\n", true},
      {is_cvs_status_block, "cvs status after a no-break blank", "\xC2\xA0? a.c\n", true},
      {is_bzr_diff_block, "bzr diff after blanks", "  === modified file 'a'\n\t@@ -1 +1 @@\n", true},
      {is_bzr_status_block, "bzr status after a tab", "\tmodified:\n", true},
      {is_fossil_diff_block, "fossil diff after blanks", " Index: a.c\n +++ a.c\n", true},
      {is_fossil_status_block, "fossil status after blanks", "  EDITED a.c\n", true},
      {is_darcs_log_block, "darcs log after a no-break blank", "Author: a\n\xC2\xA0" "date: b\n", true},
      {is_darcs_diff_block, "darcs diff after tabs", "\t--- a\n\t+++ b\n", true},
      {is_darcs_diff_block, "darcs diff, one side", "--- a\n--- b\n", false},
      {is_hg_status_block, "hg status after a no-break blank", "\xC2\xA0?\tdocs/a.md\n", true},
  };
  // The block is a temporary that lives until the call returns, long enough for a test that only
  // answers yes or no.
  for (const auto& c : cases) EXPECT_EQ(c.fn(Block(c.text)), c.want) << c.name;
}

TEST(VcsDetectors, LoweredTextSearchAgreesWithAPlainSearch) {
  std::string long_text = "On Branch main\n";
  // Adds 4800 bytes, so the two texts fall on either side of any limit between short and long
  // blocks, with the last needles at the far end of the long one.
  for (int i = 0; i < 600; ++i) long_text += "abc def\n";
  long_text += "xy yz zx\nChanges not staged\n";
  const std::string short_text = "On Branch main\nabc def\nxy yz zx\n";
  for (const std::string& text : {long_text, short_text}) {
    const Block b(text);
    // The expected answers come from a lowered copy and a plain find.
    const std::string low = ql::core::utils::ascii_lower(text);
    // "xyzx" is the trap: the pairs xy, yz and zx all occur in the text, but the whole string does
    // not, so a filter on byte pairs must still be followed by a real comparison. An empty needle
    // is found in any text, and "not staged\n\n" runs past the end.
    for (std::string_view needle : {"on branch", "changes not staged", "def\nabc", "xyzx", "cab", "b", "", "zx\n",
                                    "not staged\n", "not staged\n\n"}) {
      EXPECT_EQ(b.low_holds(needle), low.find(needle) != std::string::npos) << text.size() << " " << needle;
    }
  }
}

TEST(VcsDetectors, AShortBlockAskedManyTimesAnswersAsAPlainSearch) {
  // Past its first searches a short block answers from its table of byte pairs: the same answers.
  const std::string text = "On Branch main\n\tmodified:   src/A.c\nUntracked files:\n  (use \"git add\")\n";
  const std::string low = ql::core::utils::ascii_lower(text);
  // One block serves all rounds, because the switch to the table depends on how often this very
  // object was asked.
  const Block b(text);
  // Three rounds of twelve needles put each needle to the block both early and late, so the two
  // ways of searching are compared on the same questions.
  for (int round = 0; round < 3; ++round) {
    for (std::string_view needle : {"on branch", "untracked files:", "(use \"git add", "src/a.c", "src/a.d", "ab",
                                    "\tmod", "main\n\t", "files:\n  (", "changes to be committed:", "n b", "a"}) {
      EXPECT_EQ(b.low_holds(needle), low.find(needle) != std::string::npos) << round << " " << needle;
    }
  }
}

// These detectors belong to the tool modules and also read the echoed command, so the same body
// can be accepted with a command line and refused without one.
TEST(VcsDetectors, ToolModuleBlocksReadTheSubcommand) {
  namespace svn = ql::plugins::vcs_svn_plugin;
  namespace p4 = ql::plugins::vcs_p4_plugin;
  namespace hg = ql::plugins::vcs_hg_plugin;
  // Blank lines before the command are skipped and the subcommand comes back in lower case.
  EXPECT_EQ(svn::svn_subcommand_from_raw("\n  svn Log -v\n"), "log");
  EXPECT_TRUE(svn::is_svn_status_block(Block("svn update\nU a.c\n")));
  // A single status line without its command could come from several tools, so the Subversion
  // module leaves it alone.
  EXPECT_FALSE(svn::is_svn_status_block(Block("M a.c\n")));
  EXPECT_TRUE(svn::is_svn_log_block(Block("r12 | dev1 | 2024-01-05 | 1 line\n")));
  EXPECT_TRUE(svn::is_svn_info_block(Block("URL: x\n")));
  // The blank after the colon is part of the prefix.
  EXPECT_FALSE(svn::is_svn_info_block(Block("URL:x\n")));
  EXPECT_TRUE(svn::is_svn_list_block(Block("  1234 dev1  118 Jan 05 10:30 a.c\n")));
  EXPECT_FALSE(svn::is_svn_list_block(Block("1234 a.c\n")));
  EXPECT_TRUE(svn::is_svn_blame_block(Block("- item\n")));
  EXPECT_FALSE(svn::is_svn_blame_block(Block("42\n")));
  // Options before and after the subcommand do not hide it.
  EXPECT_TRUE(ql::plugins::vcs_cvs_plugin::is_cvs_status_block(Block("cvs -q update -d\nU a.c\n")));
  EXPECT_FALSE(ql::plugins::vcs_cvs_plugin::is_cvs_status_block(Block("U a.c\n")));
  EXPECT_TRUE(p4::is_p4_sync_block(Block("p4 sync //depot/...\n")));
  // The command is not sync, but the line reports an added revision; under a p4 command line that
  // is enough, and the next check shows that such a line alone is not.
  EXPECT_TRUE(p4::is_p4_sync_block(Block("p4 files\n//depot/a.c#3 - added\n")));
  EXPECT_FALSE(p4::is_p4_sync_block(Block("//depot/a.c#3 - updated /ws/a.c\n")));
  // The wording "opened for add" belongs to the reply of add or edit, not to the listing of opened
  // files.
  EXPECT_FALSE(p4::is_p4_opened_block(Block("//depot/a.c#1 - opened for add\n")));
  EXPECT_TRUE(p4::is_p4_opened_block(Block("... //depot/a.c#1 - edit default change (text)\n")));
  EXPECT_TRUE(p4::is_p4_labels_block(Block("Label rel-1 2024/01/01 'Release by bob'\n")));
  EXPECT_FALSE(p4::is_p4_labels_block(Block("Label rel-1\n")));
  EXPECT_FALSE(p4::is_p4_resolve_block(Block("/ws/a.c - resolved using theirs\n")));
  EXPECT_TRUE(p4::is_p4_filelog_block(Block("... #3 change 42 edit on 2024/01/01\n")));
  // The test is exact about case and punctuation: "Sync completed." is noise and "sync completed"
  // is not, while the resolve summary counts as noise only without its period. A line that names a
  // depot path is content and must stay.
  for (auto [line, want] : {std::pair{"Change 123 created.", true}, std::pair{"Submitting change 123.", false},
                            std::pair{"Sync completed.", true}, std::pair{"sync completed", false},
                            std::pair{"3 files resolved", true}, std::pair{"3 files resolved.", false},
                            std::pair{"//depot/a.c#1 - edit default change (text)", false}, std::pair{"", false}}) {
    EXPECT_EQ(p4::is_p4_narrative_noise(line), want) << line;
  }
  EXPECT_EQ(hg::hg_subcommand_from_raw("hg log -l 3\n"), "log");
  EXPECT_TRUE(hg::is_hg_heads_block(Block("Changeset: 1:abc\n")));
  // Case does not matter here, but the word has to open the line, as an indented one may belong to
  // a commit message.
  EXPECT_FALSE(hg::is_hg_heads_block(Block(" changeset: 1:abc\n")));
  EXPECT_TRUE(hg::is_hg_status_block(Block("hg status\nM a.c\n")));
  // A lower-case "m" is no status letter.
  EXPECT_FALSE(hg::is_hg_status_block(Block("m a.c\ndiff -r 1 a.c\n")));
  EXPECT_TRUE(hg::is_hg_other_like_block(Block("hg paths\n")));
  EXPECT_TRUE(hg::is_hg_bookmarks_like_block(Block("hg bookmarks\n * feature  3:abc\n")));
  EXPECT_TRUE(ql::plugins::vcs_bzr_plugin::is_bzr_status_block(Block("bzr st\n")));
  EXPECT_TRUE(ql::plugins::vcs_fossil_plugin::is_fossil_log_block(Block("fossil timeline\n")));
  EXPECT_TRUE(ql::plugins::vcs_darcs_plugin::is_darcs_log_block(Block("darcs changes\n")));
  // With the bare route the modules cannot read the subcommand, so what was a status block above
  // is not one any more.
  ScopedVcsRoute bare(bare_route());
  EXPECT_FALSE(svn::is_svn_status_block(Block("svn update\nU a.c\n")));
  EXPECT_EQ(hg::hg_subcommand_from_raw("hg log\n"), std::nullopt);
}

// These tests look at the first line that is not blank, compare the tool's name with its case, and
// want a word after it.
TEST(VcsDetectors, FirstLineTestsOfReviewTools) {
  namespace bb = ql::plugins::vcs_bitbucket_plugin;
  EXPECT_TRUE(bb::is_bitbucket_log_block("\n   bitbucket pr list\n"));
  EXPECT_FALSE(bb::is_bitbucket_log_block("Bitbucket pr list\n"));
  EXPECT_TRUE(ql::plugins::vcs_az_plugin::is_az_log_block("  az repos list\n"));
  EXPECT_FALSE(ql::plugins::vcs_az_plugin::is_az_log_block("azure x\n"));
  // The command stands on the second line, so this is the output of ls.
  EXPECT_FALSE(ql::plugins::vcs_gh_plugin::is_gh_log_block("ls\ngh pr list\n"));
  // The bare name without anything after it does not count as a command.
  EXPECT_FALSE(ql::plugins::vcs_gerrit_plugin::is_gerrit_log_block("gerrit"));
  EXPECT_TRUE(ql::plugins::vcs_repo_plugin::is_repo_log_block("\n  repo sync -j8"));
  // The name must end at a blank; "repository" merely starts with it.
  EXPECT_FALSE(ql::plugins::vcs_repo_plugin::is_repo_log_block("repository ready"));
  EXPECT_FALSE(ql::plugins::vcs_glab_plugin::is_glab_log_block(" \n\t\n"));
}

TEST(VcsRewriting, CompactLeadingWhiteSpaceTable) {
  struct Case {
    std::string_view line;
    // When set, the indentation is kept, for languages in which it carries meaning.
    bool guard;
    // Blanks after a plus sign shrink from eight to two and from six to three, while runs of three
    // or four stay. The three blanks before a range of commits go completely, and diff headers are
    // left untouched.
    std::string_view want;
  } cases[] = {
      {"+      code", false, "+   code"},   {"+   code", false, "+   code"},   {"    word", false, "    word"},
      {"     word", false, "  word"},        {"\t\tword", false, " word"},      {"\tword", false, "\tword"},
      {"   abc1234..def5678  main -> main", false, "abc1234..def5678  main -> main"},
      {"@@ -1 +1 @@", false, "@@ -1 +1 @@"}, {"--- a/x", false, "--- a/x"},   {"", false, ""},
      {"+        code", false, "+  code"},  {"+        code", true, "+        code"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_leading_ws_with_language_guard(c.line, c.guard), c.want) << c.line;
}

TEST(VcsRewriting, LanguageGuardFollowsDiffHeaders) {
  // One context is carried through all the calls, so each line is judged with what the earlier
  // ones left behind.
  WsContext ctx;
  update_ws_context_from_line("+++ b/app/main.py", ctx);
  EXPECT_TRUE(ctx.language_guard);
  EXPECT_TRUE(ctx.in_diff);
  // A deleted file names /dev/null, which says nothing about the language, so the guard set by the
  // Python file stays.
  update_ws_context_from_line("+++ /dev/null", ctx);
  EXPECT_TRUE(ctx.language_guard);
  // A name with another extension clears the guard again.
  update_ws_context_from_line("+++ b/app/main.c", ctx);
  EXPECT_FALSE(ctx.language_guard);
  // Quoted names may contain blanks, so the line cannot simply be split at them.
  update_ws_context_from_line(R"(diff --git "a/my dir/x.py" "b/my dir/x.py")", ctx);
  EXPECT_TRUE(ctx.language_guard);
  update_ws_context_from_line(R"(diff --git "a/x.c" "b/y.c)", ctx);  // open quote: unchanged
  EXPECT_TRUE(ctx.language_guard);
  // The number is the offset just past the closing quote: the quoted part takes six bytes,
  // counting both quotes and the backslash, so the caller can read on from there.
  EXPECT_EQ(parse_git_path_token(R"("a\"b" rest)"), (std::optional<std::pair<std::string, size_t>>{{"a\"b", 6}}));
  EXPECT_EQ(parse_git_path_token(" x"), std::nullopt);
}

TEST(VcsRewriting, PathsBecomeDictionaryKeys) {
  // Shared by all the calls below, so the keys count on from one check to the next.
  Road road;
  const VcsPlugin& p = plugin();
  // The directory becomes the key and the file name stays readable behind it.
  EXPECT_EQ(p.rewrite_line_with_paths("\tmodified:   src/components/button/index.ts", road.dict),
            "\tmodified:   $P1/index.ts");
  // There is no directory to replace, so no key is spent.
  EXPECT_EQ(p.rewrite_line_with_paths("\tmodified:   a.c", road.dict), "\tmodified:   a.c");
  // Part of a web address is not a path in the repository, even though it has slashes.
  EXPECT_EQ(p.rewrite_line_with_paths("see https://example.com/some/long/path/x.html", road.dict),
            "see https://example.com/some/long/path/x.html");
  // An added line is file content and has to stay as written, while the header in the next check
  // is rewritten.
  EXPECT_EQ(p.rewrite_line_with_paths("+ load(\"src/components/button/x.ts\")", road.dict),
            "+ load(\"src/components/button/x.ts\")");
  // The leading "b/" belongs to the directory, which makes it a new entry and gives it the second
  // key.
  EXPECT_EQ(p.rewrite_line_with_paths("+++ b/src/components/button/x.ts", road.dict), "+++ $P2/x.ts");
  VcsSettings off;
  off.dictionaryize_paths = false;
  const VcsPlugin quiet(off);
  // The dictionary already knows this directory from above, yet the line stays as it is, because
  // the setting switches off the use of keys as well as their making.
  EXPECT_EQ(quiet.rewrite_line_with_paths("\tmodified:   src/components/button/index.ts", road.dict),
            "\tmodified:   src/components/button/index.ts");
}

TEST(VcsGuards, HeaderTrailingNewlineAndLength) {
  // The two guards run in this order: first the command line is put back in front, then the final
  // line feed is matched to the raw text.
  EXPECT_EQ(align_trailing_newline_with_raw("git status\n", ensure_explicit_command_header("git status\nM a\n", "M a")),
            "git status\nM a\n");
  // The raw text does not open with a command, so there is no header to restore.
  EXPECT_EQ(ensure_explicit_command_header("M a\ngit status\n", "x"), "x");
  // Case and the number of blanks do not make another command, so no second header is added.
  EXPECT_EQ(ensure_explicit_command_header("git status\n", "GIT   Status\nx"), "GIT   Status\nx");
  // A body that opens with the same command and more arguments already has its header.
  EXPECT_EQ(ensure_explicit_command_header("git status\n", "git status -s\nx"), "git status -s\nx");
  // The tool's name alone does not stand for the whole command.
  EXPECT_EQ(ensure_explicit_command_header("git status\n", "git\nx"), "git status\ngit\nx");
  // A blank body leaves the header by itself.
  EXPECT_EQ(ensure_explicit_command_header("git status\n", "  \n"), "git status");
  // Empty lines that open the body are dropped, so the header is followed directly by content.
  EXPECT_EQ(ensure_explicit_command_header("git status\n", "\r\n\nx"), "git status\nx");
  // The order of the arguments counts, and so do their quotes, as the next check shows.
  EXPECT_FALSE(command_lines_equivalent("git log a b", "git log b a"));
  EXPECT_FALSE(command_lines_equivalent("git log 'a'", "git log a"));
  // The raw text has no final line feed, so the copy loses both of its own.
  EXPECT_EQ(align_trailing_newline_with_raw("x", "a\n\n"), "a");
  EXPECT_EQ(align_trailing_newline_with_raw("x", "a\r\n"), "a");
  // Fits a trim that takes line feeds first and then one carriage return: "a\r\n\r\n" becomes
  // "a\r\n\r" and then "a\r\n", so the inner line end stays.
  EXPECT_EQ(align_trailing_newline_with_raw("x", "a\r\n\r\n"), "a\r\n");
  // The candidate must beat the raw text, not just come close to it; one more byte is enough to
  // keep the raw text.
  EXPECT_EQ(prefer_non_expanding("abc", "abc\n"), "abc");  // one more piece to read
  EXPECT_EQ(prefer_non_expanding("abc", "abcd"), "abc");
}

TEST(VcsDetect, ScoresAndStrongShapes) {
  Road road;
  const VcsPlugin& p = plugin();
  // The confidence is compared as a float because the score is a sum of small steps.
  EXPECT_FLOAT_EQ(p.detect_text("git diff\nstatus: changed\ndiff --git a/x b/x\n").confidence, 0.55f);
  const std::string many = "svn x\nstatus revision\n status \n diff \n log \n info \n add \n delete \n move \n copy \n"
                           " commit \n update \n";
  // However many words are found, the score stops at 0.95 and stays below the 0.99 of a strong
  // shape.
  EXPECT_FLOAT_EQ(p.detect_text(many).confidence, 0.95f);
  // An echoed command together with the output that fits it is the strongest evidence short of a
  // forced profile.
  EXPECT_FLOAT_EQ(p.detect_text("git status\nOn branch main\n").confidence, 0.99f);
  EXPECT_FLOAT_EQ(p.detect_text("git log -n 3\ncommit 3f2a9c1d\n").confidence, 0.95f);
  EXPECT_FLOAT_EQ(p.detect_text("gh pr list\n").confidence, 0.95f);
  EXPECT_FLOAT_EQ(p.detect_text("svn info\nPath: .\n").confidence, 0.99f);
  // Headed by its echoed command, after a shell prompt too: the command's output, claimed above the
  // plugins that read single lines of it (a one-line log entry reads like SQL or a cloud template).
  EXPECT_FLOAT_EQ(p.detect_text("hg summary\nparent: 1\n").confidence, 0.95f);
  // Prompts of several shells are stepped over before the command is read.
  EXPECT_FLOAT_EQ(p.detect_text("$ hg summary\nparent: 1\n").confidence, 0.95f);
  EXPECT_FLOAT_EQ(p.detect_text("dev@box:~/repo$ git log --oneline\n3f2a9c1 Fix parser\n").confidence, 0.95f);
  EXPECT_FLOAT_EQ(p.detect_text("PS C:\\repo> svn log\nr12 | dev | 2024-01-01\n").confidence, 0.95f);
  // Another program's command line gives no claim at all, rather than a low score.
  EXPECT_FALSE(p.detect_text("cargo build\nerror: x\n").claims);
  EXPECT_FALSE(p.detect_text("").claims);
  {
    // Inner blocks end one setting before the next begins. With the mode on, profile 2 claims any
    // text with full confidence.
    ScopedVcsAiSettings on(true, 2);
    EXPECT_FLOAT_EQ(p.detect_text("anything at all").confidence, 1.0f);
  }
  {
    // A number that is no profile forces nothing, so the text is judged by its content.
    ScopedVcsAiSettings on(true, 7);
    EXPECT_FALSE(p.detect_text("anything at all").claims);
  }
  // The same profile without the mode has no effect on detection.
  ScopedVcsAiSettings off(false, 2);
  EXPECT_FALSE(p.detect_text("anything at all").claims);
}

namespace {
// A new dictionary for each call makes the keys start at "$P1", whatever ran before.
std::pair<std::string, ql::core::plugin_dispatcher::ResultMetadata> run(const VcsPlugin& p, std::string_view text) {
  Road road;
  return p.compress_text(text, road.dict);
}
// Gives "-" for a missing entry, so a table can expect absence with an ordinary string and without
// inserting anything into the map.
std::string meta_of(const ql::core::plugin_dispatcher::ResultMetadata& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "-" : it->second;
}
}  // namespace

// Families whose exact bytes matter are returned as an unchanged copy, marked lossless. The last
// two rows belong to no such family and go through the generic pass, so they have no mode.
TEST(VcsCompress, FamiliesGiveLosslessCopies) {
  struct Case {
    std::string_view text;
    const char* tool;
    const char* mode;
  } cases[] = {
      {"git status\nOn branch main\n\tmodified:   src/a.c\n", "git", "lossless"},
      {"git log -n 3\ncommit 3f2a9c1d\nAuthor: a\n\n    fix\n", "git", "lossless"},
      {"svn update\nU    src/a.c\r", "svn", "lossless"},
      {"hg log\nchangeset: 1:abc\n", "hg", "lossless"},
      {"git -C /srv/app blame src/app.py\nabc (x 1) y", "git", "lossless"},
      {"cvs history -c\nM 2024 a", "cvs", "lossless"},
      {"p4 where a.c\n//depot/a.c //ws/a.c /h/a.c\n", "p4", "lossless"},
      {"gh pr list\n12  Fix build  feature/x  OPEN\n", "git", "-"},
      {"git ls-files\nsrc/components/button/index.ts\n", "git", "-"},
  };
  for (const auto& c : cases) {
    auto [text, meta] = run(plugin(), c.text);
    EXPECT_EQ(meta_of(meta, "tool"), c.tool) << c.text;
    EXPECT_EQ(meta_of(meta, "mode"), c.mode) << c.text;
    // Only the lossless rows promise the same bytes. One of them ends in a bare carriage return,
    // which has to survive too.
    if (std::string_view(c.mode) == "lossless") EXPECT_EQ(text, c.text);
  }
}

TEST(VcsCompress, TextOfNoToolHasNoHeaderAndNoTool) {
  auto [text, meta] = run(plugin(), "make all\n     cc -o app main.c\n");
  // Indentation still shrinks from five blanks to two, but there is no "$VCS" line, since no tool
  // was recognised.
  EXPECT_EQ(text, "make all\n  cc -o app main.c\n");
  // Empty metadata tells the caller that nothing was attributed to a tool.
  EXPECT_TRUE(meta.empty());
}

TEST(VcsCompress, SvnStatusIsStatusByItsSubcommand) {
  // "svn status" is in the status words of the Subversion module: copied exactly, final CR included.
  auto [text, meta] = run(plugin(), "svn status\nM       src/a.c\r");
  // Were this text to miss its family, the generic pass would shrink its blanks and drop the
  // carriage return.
  EXPECT_EQ(meta_of(meta, "mode"), "lossless");
  EXPECT_EQ(text, "svn status\nM       src/a.c\r");
}

TEST(VcsCompress, GenericPassKeepsTheFinalLineFeedState) {
  // Runs with and without the final line feed, as the output has to end the way the input did.
  for (std::string_view end : {"", "\n"}) {
    // Three empty lines shrink to one, five leading blanks to two, the directory becomes a key,
    // and the carriage return after README goes.
    const std::string input = "git ls-files\n     src/components/button/index.ts\n\n\n\nREADME\r" + std::string(end);
    auto [text, meta] = run(plugin(), input);
    EXPECT_EQ(text, "$VCS git\ngit ls-files\n  $P1/index.ts\n\nREADME" + std::string(end));
    EXPECT_EQ(meta_of(meta, "mode"), "-");
  }
  VcsSettings none;
  // Zero means that no empty line is kept, and a line that holds one blank counts as empty.
  none.max_blank_lines = 0;
  auto [text, meta] = run(VcsPlugin(none), "git ls-files\na\n\n \nb\n");
  EXPECT_EQ(text, "$VCS git\ngit ls-files\na\nb\n");
  VcsSettings keep;
  // With both switches off, the three empty lines and the five leading blanks come through
  // unchanged; just the header is new.
  keep.collapse_blank_lines = false;
  keep.compact_leading_ws = false;
  auto [kept, m2] = run(VcsPlugin(keep), "git ls-files\n\n\n\n     x\n");
  EXPECT_EQ(kept, "$VCS git\ngit ls-files\n\n\n\n     x\n");
}

TEST(VcsCompress, ProfilesAndRouteHints) {
  {
    // The scoped settings end with their block, so the three profiles do not mix.
    ScopedVcsAiSettings p1(false, 1);  // status for every recognised text, mode off: lossless
    EXPECT_EQ(meta_of(run(plugin(), "git ls-files\na\n").second, "mode"), "lossless");
  }
  {
    ScopedVcsAiSettings on(true, 0);  // the compact mode takes a text without family to its generic fallback
    auto [text, meta] = run(plugin(), "git ls-files\na\n");
    EXPECT_EQ(text, "git ls-files\na\n");
    EXPECT_EQ(meta_of(meta, "mode"), "ai-compact-generic");
  }
  {
    ScopedVcsAiSettings p7(false, 7);  // read as 0
    EXPECT_EQ(meta_of(run(plugin(), "git ls-files\na\n").second, "mode"), "-");
  }
  // Changes what two subcommands mean. ls-files now counts as a log and is copied exactly, but cvs
  // history keeps its own family, because the hint does not outrank the tool's own reading.
  const VcsRoute hinted = route_with_intents({{"git", {{"ls-files", "log"}}}, {"cvs", {{"history", "status"}}}});
  ScopedVcsRoute scoped(hinted);
  EXPECT_EQ(meta_of(run(plugin(), "git ls-files\na\n").second, "mode"), "lossless");
  EXPECT_EQ(plugin().choose_family(Block("cvs history\nx\n"), VcsTool::Cvs, 0).family, VcsPlugin::Family::CvsHistory);
  // The intents hold no entry for git status, so it is classified as usual.
  EXPECT_EQ(plugin().choose_family(Block("git status\nOn branch x\n"), VcsTool::Git, 0).family, VcsPlugin::Family::Status);
  // A log hint for a status-like text that no later stage takes: status stage refuses, log takes it.
  const VcsRoute log_hint = route_with_intents({{"git", {{"status", "log"}}}});
  // Laid over the first scoped route; the two are undone in reverse order when the test ends.
  ScopedVcsRoute scoped2(log_hint);
  EXPECT_EQ(plugin().choose_family(Block("git status\nOn branch x\n"), VcsTool::Git, 0).family, VcsPlugin::Family::Log);
}

// ---- Override layers ----

namespace {
// Gives each test an empty project directory with the two places from which settings are read.
class VcsOverrides : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep runs that happen side by side apart.
    dir_ = fs::temp_directory_path() / ("vcs_overrides_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier run may have left under the same name.
    fs::remove_all(dir_);
    // Holds the repo layer, which is read before the local one.
    fs::create_directories(dir_ / "config");
    // Holds the local layer, which is applied on top of the repo layer.
    fs::create_directories(dir_ / ".quenchlet");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const fs::path& rel, std::string_view body) {
    // The stream is a temporary, so the file is closed, and with that complete, when the statement
    // ends. Binary mode keeps line ends as given.
    std::ofstream(dir_ / rel, std::ios::binary) << body;
  }
  VcsSettings build(std::optional<std::string> env = std::nullopt) {
    // Starts each build with an empty list, so the counts in the tests refer to that build alone.
    messages_.clear();
    // The value of the environment variable is passed in, which spares the tests from changing the
    // real environment.
    return build_settings(dir_, env, messages_);
  }
  fs::path dir_;
  std::vector<std::string> messages_;
};
}  // namespace

TEST_F(VcsOverrides, NothingToReadKeepsTheBuiltinTables) {
  // Missing files are the normal case and must not produce a message.
  const VcsSettings s = build();
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(s.command_whitelists, default_command_whitelists());
  EXPECT_EQ(s.signatures, default_signatures());
  // Pins the size of the built-in lists, so adding or dropping a command has to be matched here.
  EXPECT_EQ(s.command_whitelists.at(VcsTool::Hg).size(), 44u);
  EXPECT_EQ(s.command_whitelists.at(VcsTool::P4).size(), 35u);
}

TEST_F(VcsOverrides, LayerCandidatesAndMessages) {
  // Within a layer the JSON file is tried first. As it is valid, the broken TOML file beside it
  // makes no noise.
  put("config/vcs_plugin.json", R"({"max_blank_lines": 3})");
  put("config/vcs_plugin.toml", "this is = = broken");
  EXPECT_EQ(build().max_blank_lines, 3u);
  EXPECT_TRUE(messages_.empty());  // the TOML candidate is never read

  // The trailing comma makes the JSON invalid. That is reported once, and the TOML file of the
  // same layer takes over.
  put("config/vcs_plugin.json", R"({"max_blank_lines": 3,})");
  put("config/vcs_plugin.toml", "max_blank_lines = 5\n");
  EXPECT_EQ(build().max_blank_lines, 5u);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].starts_with("[quenchlet:vcs] invalid repo config ")) << messages_[0];

  // Now both candidates of the repo layer are invalid, as the JSON file from the step above is
  // still there.
  put("config/vcs_plugin.toml", "max_blank_lines = -1\n");
  put(".quenchlet/vcs_plugin.json", R"({"dictionaryize_paths": false})");
  const VcsSettings s = build();
  // The value falls back to the built-in 1, not to the 5 of an earlier build.
  EXPECT_EQ(s.max_blank_lines, 1u);
  EXPECT_FALSE(s.dictionaryize_paths);  // the local layer is still applied
  // One message for each bad candidate and a closing one for the layer.
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(messages_[2], "[quenchlet:vcs] no valid repo vcs_plugin config found; using previous defaults/overrides");
}

// A file is taken whole or not at all: in the first row the bad number also keeps
// dictionaryize_paths from being applied.
TEST_F(VcsOverrides, InvalidFilesTable) {
  struct Case {
    const char* body;
    // True means that no message is expected, not that a setting changes. A null
    // dictionaryize_paths counts as not given, and an unknown key, such as one written in another
    // case, is ignored without a message.
    bool valid;
  } cases[] = {
      {R"({"max_blank_lines": -1, "dictionaryize_paths": false})", false},
      {R"({"max_blank_lines": 1.5})", false},
      {R"({"dictionaryize_paths": "no"})", false},
      {R"({"replace_signatures": null})", false},
      {R"({"dictionaryize_paths": null})", true},
      {R"({"max_blank_lines": 2, "max_blank_lines": 3})", false},
      {R"({"command_whitelists": {"git": ["log", 3]}})", false},
      {R"({} {})", false},
      {"{}  \n\t", true},
      {R"({"Max_Blank_Lines": 9})", true},
  };
  for (const auto& c : cases) {
    put(".quenchlet/vcs_plugin.json", c.body);
    const VcsSettings s = build();
    EXPECT_EQ(messages_.empty(), c.valid) << c.body;
    // Holds for the valid rows too, since none of them really sets anything.
    EXPECT_EQ(s.max_blank_lines, 1u) << c.body;
    EXPECT_TRUE(s.dictionaryize_paths) << c.body;
  }
}

// The plugin reports the problems of its override files through the library's logger, with what reads
// like a secret taken out of the quoted file text.
TEST_F(VcsOverrides, ProblemsGoToTheLoggerRedacted) {
  // Has the prefix and length of a GitHub access token, so that the redaction has a reason to act.
  const std::string token = "ghp_" + std::string(36, 'Z');
  put(".quenchlet/vcs_plugin.json", R"({"command_whitelists": {")" + token + R"(": ["x"]}})");
  // Starts before the plugin exists, so that none of its messages is missed.
  ql_test::LogCapture captured;
  const fs::path cwd = fs::current_path();
  // The plugin looks for its layers below the current directory, so the process moves there for a
  // moment.
  fs::current_path(dir_);
  {
    // Built without settings, which is what makes it read the files at its first use.
    VcsPlugin plugin;
    (void)plugin.commands_for(VcsTool::Git);  // reads the layers
  }
  // Goes back before any check runs and before the directory is removed.
  fs::current_path(cwd);
  const std::string out = captured.stop();
  // An rfind from position 0 that returns 0 tests the beginning of the text.
  EXPECT_EQ(out.rfind("warning|[quenchlet:vcs] unknown VCS tool key in command_whitelists: ", 0), 0u) << out;
  // Looks for a piece from the middle of the token, so a redaction that leaves the prefix readable
  // still passes.
  EXPECT_EQ(out.find(token.substr(4, 12)), std::string::npos) << out;
}

TEST_F(VcsOverrides, ToolListsReplaceAndResolveKeys) {
  put(".quenchlet/vcs_plugin.json", R"({"command_whitelists": {"Mercurial": ["log"], "gitlab": ["x"]}})");
  VcsSettings s = build();
  // A tool's list replaces the built-in one instead of adding to it; tools that are not named keep
  // theirs, as the next check shows.
  EXPECT_EQ(s.command_whitelists.at(VcsTool::Hg), std::vector<std::string>{"log"});
  EXPECT_EQ(s.command_whitelists.at(VcsTool::Git), default_command_whitelists().at(VcsTool::Git));
  ASSERT_EQ(messages_.size(), 1u);
  // An unknown tool is reported but does not spoil the rest of the file.
  EXPECT_EQ(messages_[0], "[quenchlet:vcs] unknown VCS tool key in command_whitelists: gitlab");

  put(".quenchlet/vcs_plugin.json", R"({"replace_command_whitelists": true, "command_whitelists": {"hg": ["log"]}})");
  s = build();
  // With the replace switch on, the built-in table is dropped first, so hg is all that is left.
  EXPECT_EQ(s.command_whitelists.size(), 1u);

  // Two keys for one tool: the later key in byte order wins, on every run.
  put(".quenchlet/vcs_plugin.toml", "[signatures]\nmercurial = [\"b\"]\nhg = [\"a\"]\n");
  // The JSON file has to go, or it would be used in place of the TOML file just written.
  fs::remove(dir_ / ".quenchlet/vcs_plugin.json");
  // "hg" comes before "mercurial", so the list of the latter is the one that remains.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(build().signatures.at(VcsTool::Hg), std::vector<std::string>{"b"});
}

TEST_F(VcsOverrides, EnvironmentFileAndBoundedReads) {
  put("over.yaml", "max_blank_lines: 4\n");
  // A format that is not supported is reported, even though the file exists and can be read.
  build((dir_ / "over.yaml").string());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "[quenchlet:vcs] invalid QUENCHLET_VCS_CONFIG: Unsupported VCS config format");

  // The extension is compared without regard to case.
  put("over.JSON", R"({"max_blank_lines": 4})");
  EXPECT_EQ(build((dir_ / "over.JSON").string()).max_blank_lines, 4u);
  EXPECT_TRUE(messages_.empty());

  // A value of blanks alone counts as not set, so there is neither a change nor a message.
  EXPECT_EQ(build("   ").max_blank_lines, 1u);
  EXPECT_TRUE(messages_.empty());
  // A blank at the end is not trimmed from a real value. It becomes part of the name, and no such
  // file exists.
  build((dir_ / "over.JSON").string() + " ");
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("E_VCS_OVERRIDE_READ:"), std::string::npos);

  // A FIFO is not opened for reading and a huge file is not read: both fail at once.
  ASSERT_EQ(::mkfifo((dir_ / "config/vcs_plugin.json").c_str(), 0600), 0);
  {
    std::ofstream big(dir_ / "config/vcs_plugin.toml", std::ios::binary);
    // Seeks to the last byte of 64 MiB and writes just that one, so the file has its full size
    // with almost nothing written.
    big.seekp((64 << 20) - 1);
    big.put('\n');
  }
  // Opening a FIFO for reading would wait for a writer, so without the check on the file type this
  // call would hang.
  build();
  // One message for each candidate and a third that says the layer has no valid config.
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_NE(messages_[0].find("not a regular file"), std::string::npos) << messages_[0];
  EXPECT_NE(messages_[1].find("larger than"), std::string::npos) << messages_[1];

  // A directory of the candidate's name exists and is reported.
  fs::remove(dir_ / "config/vcs_plugin.json");
  // Both must be gone, since create_directories cannot make a directory where another kind of file
  // has the same name.
  fs::remove(dir_ / "config/vcs_plugin.toml");
  fs::create_directories(dir_ / "config/vcs_plugin.json");
  build();
  // The directory is one problem and the layer without a valid config the other; the missing TOML
  // file adds none.
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_NE(messages_[0].find("E_VCS_OVERRIDE_READ:"), std::string::npos);
}

// A config file may hold private values, so messages may name the problem but not repeat the text
// around it.
TEST_F(VcsOverrides, ErrorTextsNeverQuoteTheFile) {
  // Each body fails at another stage: the syntax, a value's type, a repeated key, and an element
  // of a list.
  for (const char* body : {R"({"dictionaryize_paths": tru_SECRET})", R"({"max_blank_lines": "SECRET"})",
                           R"({"SECRET": 1, "SECRET": 2})", R"({"signatures": {"git": ["a", {"SECRET": 1}]}})"}) {
    put(".quenchlet/vcs_plugin.json", body);
    build();
    // Without this, a build that reported nothing would pass the loop below untested.
    ASSERT_FALSE(messages_.empty()) << body;
    for (const auto& m : messages_) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  }
  put(".quenchlet/vcs_plugin.toml", "key = SECRET_VALUE\n");
  // Removed so that the TOML file is the candidate read; its parser has error texts of its own.
  fs::remove(dir_ / ".quenchlet/vcs_plugin.json");
  build();
  ASSERT_FALSE(messages_.empty());
  for (const auto& m : messages_) EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
}
