/*
 * Pins the exact text that the git compactors return for sample outputs of git commands. The early
 * tests call line helpers, hash shortening and record printing directly; the later ones feed whole
 * outputs, echoed command first, to one compactor at a time through tables of input and expected
 * text. The last tests widen the path: samples and fixture files go through the whole plugin, and
 * awkward texts go through the listed handlers and the router. Comparisons are byte for byte, so a
 * trailing newline counts: a text handed back untouched keeps it, while a rewritten one from a
 * direct call ends without it. Across all of this, failure lines must survive and a text that is
 * not blank must not come back empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_git_plugin/compactors.hpp"
#include "plugins/vcs_git_plugin/records.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace git = ql::plugins::vcs_git_plugin;
using git::VcsRecord;
using std::string;
using std::string_view;

namespace {

// One table row: run is called with input alone, so a compactor that needs more, such as a parser
// instance, has to be wrapped in a lambda, as the "clean" row does.
struct Case {
  // A view, so it has to point at something that outlives the table; the rows here use string
  // literals.
  string_view name;
  git::Compactor run;
  string input, expected;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a mismatch. The row name and
// the raw input are printed because the line number reported is the same for every row.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.run(c.input), c.expected) << c.name << "\n--- input:\n" << c.input;
}

// The text through VcsPlugin::compress_text with the compact mode on, as the mode's callers run it.
string through_plugin(string_view text) {
  // Static, so one plugin is built on the first call and shared by later ones; it is const, and
  // what varies per call is held in the locals below.
  static const ql::plugins::vcs_plugin::VcsPlugin plugin{ql::plugins::vcs_plugin::VcsSettings{}};
  // The object has to stay a named local: a temporary would be destroyed at the end of this line,
  // before compress_text runs.
  ql::plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
  auto engine = ql::core::dictionary_engine::DictionaryEngine::with_manager(
      ql::core::dictionary_manager::DictionaryManager::create());
  // Declared ahead of the return, so the arena is still alive while the returned string is being
  // built; locals are destroyed only after that.
  ql::core::utils::Arena arena;
  return plugin.compress_text(text, engine, arena).first;
}

// Checks the helpers that work on one line or one field. Several rows show the shared fallback: a
// line that does not fit the expected shape comes back as it was instead of being half rewritten.
TEST(VcsGitCompact, LineHelpers) {
  // The month form loses weekday and zone and gets a two-digit day, so "Jan 5" becomes "01-05"; a
  // date already in ISO form keeps its zone. Month names match by exact case, so "JAN" is left
  // alone. Repeated labels go only when they touch: "Date:Date: Mon" loses both, while "Date:
  // Date: Mon" loses the first and the rest no longer parses as a date.
  struct DateRow {
    string_view in, out;
  } dates[] = {
      {"Date:   Mon Jan 5 14:03:11 2024 +0100", "2024-01-05 14:03:11"},
      {"Date:Date: Mon Jan 5 14:03:11 2024 +0100", "2024-01-05 14:03:11"},
      {"Date: 2024-01-05 14:03:11 +0100", "2024-01-05 14:03:11 +0100"},
      {"Dec 12 09:01:02 2023 -0500", "2023-12-12 09:01:02"},
      // No month word where the month stands: the text is kept rather than scrambled.
      {"Fri, 5 Jan 2024 10:30:00 +0100", "Fri, 5 Jan 2024 10:30:00 +0100"},
      {"Date: Date: Mon Jan 5 14:03:11 2024 +0100", "Date: Mon Jan 5 14:03:11 2024 +0100"},
      {"Mon JAN 5 14:03:11 2024", "Mon JAN 5 14:03:11 2024"},
  };
  for (const auto& r : dates) EXPECT_EQ(git::normalize_git_datetime(r.in), r.out) << r.in;

  // The result is the part between "<" and "@". Without an address the name is used, and without
  // an "@" the whole bracket content, so "x <y>" gives "y". Brackets in the wrong order, as in "a>
  // <b", do not count as an address. "<@host>" gives an empty string, which callers have to
  // expect.
  struct AuthorRow {
    string_view in, out;
  } authors[] = {
      {"Author: Jane Doe <jane.doe@example.org>", "jane.doe"},
      {"Author: Jane Doe", "Jane Doe"},
      {"Author:Author: x <y>", "y"},
      {"Author: a> <b", "a> <b"},
      {"Author: <@host>", ""},
  };
  for (const auto& r : authors) EXPECT_EQ(git::extract_author_local(r.in), r.out) << r.in;

  // The outer blanks are trimmed and "checkout: moving from A to B" shrinks to "co:A->B".
  EXPECT_EQ(git::compact_git_reflog_line("  a1b2c3d HEAD@{2}: checkout: moving from main to feature/x "),
            "a1b2c3d HEAD@{2}: co:main->feature/x");
  // With no " to " there is no second branch to name, so the long wording stays.
  EXPECT_EQ(git::compact_git_reflog_line("a1b2c3d HEAD@{2}: checkout: moving from main"),
            "a1b2c3d HEAD@{2}: checkout: moving from main");
  // Plural and singular wording both have to be recognised; "file" or "files" is kept as git wrote
  // it.
  EXPECT_EQ(git::compact_git_summary_line(" 3 files changed, 10 insertions(+), 2 deletions(-)"), "3 files, 10 ins, 2 del");
  EXPECT_EQ(git::compact_git_summary_line(" 1 file changed, 1 insertion(+), 1 deletion(-)"), "1 file, 1 ins, 1 del");
  // Only runs of spaces shrink. The two tabs survive, and the outer runs become one space each
  // rather than being trimmed, so a caller that wants clean ends has to trim as well.
  EXPECT_EQ(git::collapse_multi_spaces("  a   b\t\tc  "), " a b\t\tc ");

  using Pair = std::optional<std::pair<string, string>>;
  // The column of the letter carries meaning: "M " is a staged change and gives "M", while " M" is
  // an unstaged one and gives ".M". With two leading spaces the columns are no longer git's, and
  // plain "M" is returned. The status is one character, not one byte, hence the row with a
  // two-byte letter. Prose such as "A lot of words" or "Auto-merging src/a.c" must give nullopt,
  // or messages would turn into file rows.
  struct StatusRow {
    string_view in;
    Pair out;
  } rows[] = {
      {"M  src/lib.rs", Pair{{"M", "src/lib.rs"}}},
      {" M src/lib.rs", Pair{{".M", "src/lib.rs"}}},
      {"MM src/lib.rs", Pair{{"MM", "src/lib.rs"}}},
      {"?? main.c", Pair{{"?", "main.c"}}},
      {"?? \"a b.c\"", Pair{{"?", "\"a b.c\""}}},
      {"R  old.c -> new.c", Pair{{"R", "old.c -> new.c"}}},
      {"A  dir/", Pair{{"A", "dir/"}}},
      {"  M docs/x.md", Pair{{"M", "docs/x.md"}}},
      {"\u00c4 src/a.c", Pair{{"\u00c4", "src/a.c"}}},
      {"Auto-merging src/a.c", std::nullopt},
      {"A lot of words", std::nullopt},
      {"?? a", Pair{{"?", "a"}}},
      {"M", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(git::parse_simple_status_path(r.in), r.out) << r.in;
}

// Hashes are cut to at least 10 characters and run longer only where a shorter cut would be
// ambiguous among the candidates.
TEST(VcsGitCompact, ShortestUniquePrefixes) {
  // The first two hashes differ only in their 16th and last character, so neither can be cut.
  // "ffff0000aaaa" is given twice, and a duplicate must not count as a rival of itself, or it
  // would print whole instead of as "ffff0000aa".
  const auto map = git::build_shortest_unique_prefix_map(
      {"a1b2c3d4e5f6a7b8", "a1b2c3d4e5f6a7b9", "ffff0000aaaa", "ffff0000aaaa", "abc12", "abc1234"});
  EXPECT_EQ(map.at("a1b2c3d4e5f6a7b8"), "a1b2c3d4e5f6a7b8");
  EXPECT_EQ(map.at("a1b2c3d4e5f6a7b9"), "a1b2c3d4e5f6a7b9");
  EXPECT_EQ(map.at("ffff0000aaaa"), "ffff0000aa");
  // Hashes of 10 bytes or fewer print whole, in or out of the map.
  EXPECT_EQ(git::short_hash(map, "abc12"), "abc12");
  EXPECT_EQ(git::short_hash(map, "abc1234"), "abc1234");
  // A cut never splits a character.
  EXPECT_EQ(git::build_shortest_unique_prefix_map({"abcdefghi\u00e9x"}).at("abcdefghi\u00e9x"), "abcdefghi\u00e9");
  // The letter with the accent takes bytes 10 and 11, so a cut at 10 would fall inside it. With an
  // empty map the cut moves back to 9 bytes, whereas the map entry checked above moves forward to
  // 11 and includes the letter.
  EXPECT_EQ(git::short_hash({}, "abcdefghi\u00e9x"), "abcdefghi");

  // Many candidates: each is printed with its first 10 characters unless a neighbour shares them.
  std::vector<string> many;
  // These are 13-digit numbers, and 1000 consecutive values share their first ten digits. The step
  // of 7919 is larger than that, so no two numbers from this loop share ten digits and the minimum
  // cut is enough for them.
  for (int i = 0; i < 10000; ++i) many.push_back(std::to_string(1000000000000LL + i * 7919LL));
  many.push_back("10000000000000");  // shares its first 13 characters with "1000000000000"
  // The views are taken only once the vector is complete: a later push_back may move the strings
  // and leave the views dangling.
  const auto big = git::build_shortest_unique_prefix_map(std::vector<string_view>(many.begin(), many.end()));
  // This value is a full prefix of the 14-character one, so no length sets it apart and it prints
  // whole.
  EXPECT_EQ(git::short_hash(big, "1000000000000"), "1000000000000");
  EXPECT_EQ(git::short_hash(big, "10000000000000"), "10000000000000");
  // Against the definition, for a sample: the first length from 7 that no other candidate shares.
  for (size_t k = 0; k < many.size(); k += 97) {
    // Each sampled value is compared with all the others, so testing every 97th entry keeps the
    // quadratic check affordable.
    const string& h = many[k];
    size_t n = 7;
    for (; n <= h.size(); ++n) {
      const bool shared = std::any_of(many.begin(), many.end(), [&](const string& o) {
        // The value itself is skipped by comparing contents, which skips duplicates too. A
        // candidate shorter than n cannot share n characters and is ruled out before the compare.
        return o != h && o.size() >= n && o.compare(0, n, h, 0, n) == 0;
      });
      if (!shared) break;
    }
    // If every length is shared, the loop ends with n one past the size. That happens at k = 0:
    // "1000000000000" shares lengths 7 to 13 with the 14-character value, n leaves the loop as 14
    // and is brought back to 13.
    n = std::min(n, h.size());
    // The search starts at 7 but the printed form has at least 10 characters, so the expected
    // length is the larger of the two. A value that is unique at 8 characters is still expected
    // with 10.
    EXPECT_EQ(git::short_hash(big, h), h.substr(0, std::max<size_t>(n, 10))) << h;
  }
}

// Checks the tagged form of each record on its own, with no other hashes around, so a commit is
// cut to 10 characters without any test for uniqueness.
TEST(VcsGitCompact, GitRecordsPrint) {
  struct Row {
    VcsRecord record;
    string_view out;
  };
  // Cleaning is done at print time: the Author and Date records take raw git lines, labels
  // included. A missing status prints the bare path with no leading blank. CommitSummary trims its
  // message but not its author, which is why " jane " leaves a blank after the "@" and two blanks
  // before the date.
  const std::vector<Row> rows = {
      {VcsRecord::Commit{"275919af3614f50de94fd78081f6e78fd4f2986f"}, "CH:275919af36"},
      {VcsRecord::Commit{"275919a"}, "CH:275919a"},
      {VcsRecord::Commit{"abcdefghi\u00e9"}, "CH:abcdefghi"},
      {VcsRecord::Author{"Author: Jane Doe <jane.doe@example.org>"}, "OW:@jane.doe"},
      {VcsRecord::Date{"Date:   Wed Jan 3 10:30:00 2024 +0100"}, "DT:2024-01-03 10:30:00"},
      {VcsRecord::Branch{"main"}, "BR:main"},
      {VcsRecord::KeyValue{"k", "v"}, "[k] v"},
      {VcsRecord::FileStatus{U'M', "src/a.c"}, "M src/a.c"},
      {VcsRecord::FileStatus{std::nullopt, "src/a.c"}, "src/a.c"},
      {VcsRecord::DiffFiles{"a", "b"}, "--- a\n+++ b"},
      {VcsRecord::CommitSummary{"275919af3614f50de94f", " jane ", "2024-01-03", "  Fix it  "},
       "CH:275919af36 OW:@ jane  DT:2024-01-03 CM:Fix it"},
  };
  for (const auto& r : rows) EXPECT_EQ(git::render(r.record), r.out) << r.out;
}

// The message line "git logs stay in the message" begins like the echoed command once its indent
// is gone. It must be joined to the subject and not be taken for another echo.
const string kLog =
    "git log --stat -n 2\n"
    "commit 275919af3614f50de94fd78081f6e78fd4f2986f (HEAD -> main, origin/main, tag: rel-2)\n"
    "Merge: 1111111 2222222\n"
    "Author: Jane Doe <jane.doe@example.org>\n"
    "Date:   Wed Jan 3 10:30:00 2024 +0100\n"
    "\n"
    "    Fix the parser\n"
    "    git logs stay in the message\n"
    "\n"
    " src/core/f3.c | 1 +\n"
    " 1 file changed, 1 insertion(+)\n"
    "\n"
    "commit 802f4153d3cd13b78454ff4b5ae7c568942e18e7\n"
    "Author: Ravi <ravi@example.org>\n"
    "Date:   Tue Jan 2 10:30:00 2024 +0100\n"
    "\n"
    "    Change number 2\n";

// A commit block folds into one line of short hash, local author name, date, decoration, merge
// parents and message. In the decoration "origin/" becomes "o/" and "tag: " becomes "t:".
// Statistics rows come out ahead of the line of their own commit, and the expected text fixes that
// order.
TEST(VcsGitCompact, LogRecords) {
  // An error line before the first commit is flagged with "!", but the same word inside a message
  // is left as text. A "commit" line with no hash yields no output, and its subject must not leak
  // into the next commit. In the shortlog, "(2)" opens a bucket, while "(x)" is no count, so "Ravi
  // (x):" becomes one more entry under Jane Doe. From a patch only the commit line remains.
  std::vector<Case> cases = {
      {"stat log with decoration, merge and a content line starting with the command", git::compact_git_log_enhanced,
       kLog,
       "git log --stat -n 2\n"
       "src/core/f3.c | 1 +\n"
       "1 file, 1 ins\n"
       "275919af36 @jane.doe 2024-01-03 10:30:00 [HEAD -> main, o/main, t:rel-2] merge=1111111+2222222 Fix the "
       "parser git logs stay in the message\n"
       "802f4153d3 @ravi 2024-01-02 10:30:00 Change number 2"},
      {"one-line entries", git::compact_git_log_enhanced,
       "git log --oneline\n275919af3614 (HEAD -> main) Fix\n802f4153d3cd Change two\n",
       "git log --oneline\n275919af36 (HEAD -> main) Fix\n802f4153d3 Change two"},
      {"only the echo", git::compact_git_log_enhanced, "git log\n", "git log\n"},
      {"an error before the commits stays, flagged", git::compact_git_log_enhanced,
       "git log a..b\nerror: object file .git/objects/ab/cdef is empty\ncommit 1234567890abcdef\n    error: in a message\n",
       "git log a..b\n!error:object file .git/objects/ab/cdef is empty\n1234567890 error: in a message"},
      {"a commit line without a hash carries nothing of the previous block", git::compact_git_log_enhanced,
       "git log\ncommit \nAuthor: A <a@x.org>\n    lost subject\ncommit 1234567890abcdef\n    kept\n",
       "git log\n1234567890 kept"},
      {"shortlog buckets", git::compact_git_log_enhanced,
       "git shortlog\nloose subject\nJane Doe (2):\n      first\n      second\n\nRavi (x):\nBob (1):\n",
       "git shortlog\nloose subject\nJane Doe(2): first | second | Ravi (x):\nBob(1):"},
      {"patch lines of log -p are dropped, context joins the message", git::compact_git_log_enhanced,
       "git log -p -n 1\ncommit abcdef1234567\nAuthor: A <a@x.org>\n\n    subj\n\ndiff --git a/x b/x\nindex 1..2 100644\n"
       "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n",
       "git log -p -n 1\nabcdef1234 @a subj"},
  };
  expect_cases(cases);
}

// Long graphs and reflogs are cut to their first rows, with a note on the total and on what was
// left out. The later checks run the shortened text through the log compactors, which have to
// leave those notes in place.
TEST(VcsGitCompact, GraphAndReflogSummaries) {
  string graph = "git log --oneline --graph --decorate\n";
  // Twelve rows are two more than the ten shown. Each made-up hash has 8 characters, short enough
  // to print whole.
  for (int i = 0; i < 12; ++i) graph += "* " + std::to_string(1000000 + i) + "a (origin/feature/x) Subject " + std::to_string(i) + "\n";
  // Connector rows carry no commit, so the total has to stay at 12.
  graph += "|\\\n|/\n";
  const string g = git::compress_log_graph(graph);
  // The echo is 36 characters long and its newline sits at index 36. Searching from 38 skips it
  // and finds the end of the second line, so the substring holds exactly the echo and the note.
  EXPECT_EQ(g.substr(0, g.find('\n', 38) + 1),
            "git log --oneline --graph --decorate\n[GRAPH] 12 commits (use --no-graph for details)\n");
  // The leading newline in the needle proves that the "* " graph marker is gone from the row.
  EXPECT_NE(g.find("\n1000000a (origin/feature/x) Subject 0\n"), string::npos) << g;
  // Subjects count from 0, so "Subject 10" belongs to the eleventh row, the first one left out.
  EXPECT_EQ(g.find("Subject 10"), string::npos);
  EXPECT_TRUE(g.ends_with("\n1000009a (origin/feature/x) Subject 9\n... (2 more commits omitted)")) << g;

  // A full graph counts commit rows, not its author and message lines.
  string full = "git log --graph\n";
  // Each commit takes five rows, two of them bare "|" connectors, so counting rows instead of
  // commits would give 25.
  for (int i = 0; i < 5; ++i) {
    full += "* commit 12345" + std::to_string(i) + "7890abc\n| Author: A <a@x.org>\n|\n|     Subject number " +
            std::to_string(i) + "\n|\n";
  }
  const string f = git::compress_log_graph(full);
  EXPECT_NE(f.find("[GRAPH] 5 commits"), string::npos) << f;
  // The figures fit a limit of ten rows that ignores bare connectors: three commits at three rows
  // each make nine, the "commit" row of the fourth is the tenth, and the fifth commit is the one
  // omitted.
  EXPECT_NE(f.find("... (1 more commits omitted)"), string::npos) << f;
  // With no commit row there is nothing to count, so the text comes back unchanged, final newline
  // included.
  EXPECT_EQ(git::compress_log_graph("git log --graph\n|\\\n|/\n"), "git log --graph\n|\\\n|/\n");

  string reflog = "git reflog\n";
  // Starting the number at 10 keeps it at two digits, so all the hashes have the same width, from
  // abc1210 to abc1230.
  for (int i = 0; i < 21; ++i) reflog += "abc12" + std::to_string(10 + i) + " HEAD@{" + std::to_string(i) + "}: commit: c\n";
  const string r = git::compress_reflog(reflog);
  EXPECT_TRUE(r.starts_with("git reflog\n[REFLOG] 21 entries (first 20 shown, 1 omitted)\nabc1210 HEAD@{0}")) << r;
  // Entries count from 0, so HEAD@{20} is the 21st and the only one to be dropped.
  EXPECT_EQ(r.find("HEAD@{20}"), string::npos);
  string twenty = "git reflog\n";
  for (int i = 0; i < 20; ++i) twenty += "abc12" + std::to_string(10 + i) + " HEAD@{" + std::to_string(i) + "}: x\n";
  // Exactly twenty entries are still within the limit: no note is added and nothing is trimmed.
  EXPECT_EQ(git::compress_reflog(twenty), twenty);
  // Through the log records the notes stay with the entries they count.
  const string rl = git::compact_git_log_for_ai(git::compress_reflog(reflog));
  EXPECT_TRUE(rl.starts_with("git reflog\n[REFLOG] 21 entries (first 20 shown, 1 omitted)\nabc1210 HEAD@{0}: commit: c\n"))
      << rl;
  // The graph text goes in unshortened here, so this also shows that the log compactor summarises
  // a graph by itself.
  const string gl = git::compact_git_log_enhanced(graph);
  EXPECT_TRUE(gl.starts_with("git log --oneline --graph --decorate\n[GRAPH] 12 commits")) << gl;
  EXPECT_TRUE(gl.ends_with("Subject 9\n... (2 more commits omitted)")) << gl;
  const string fl = git::compact_git_log_enhanced(full);
  EXPECT_TRUE(fl.starts_with("git log --graph\n[GRAPH] 5 commits (use --no-graph for details)\n1234507890 @a Subject "
                             "number 0\n"))
      << fl;
  // The fourth commit appears as a bare hash because its author and subject rows fell behind the
  // cut; the omission note still has to follow as a line of its own and not join a message.
  EXPECT_TRUE(fl.ends_with("\n1234527890 @a Subject number 2\n1234537890\n... (1 more commits omitted)")) << fl;
}

// Covers diff, show and blame, where the file content itself must not be mistaken for git's own
// header lines.
TEST(VcsGitCompact, DiffShowAndBlame) {
  string long_diff = "git diff\ndiff --git a/src/a.c b/src/a.c\nindex 1..2 100644\n--- a/src/a.c\n+++ b/src/a.c\n@@ -1,150 +1,150 @@\n";
  // 150 removed lines are enough to go over the limit for one file.
  for (int i = 0; i < 150; ++i) long_diff += "-old " + std::to_string(i) + "\n";
  long_diff += "diff --git a/src/b.c b/src/b.c\n--- a/src/b.c\n+++ b/src/b.c\n@@ -1 +1,2 @@\n-x\n+y\n+z\n";
  const string d = git::compact_git_diff_for_ai(long_diff);
  EXPECT_TRUE(d.starts_with("git diff\nDIFF://src/a.c\n@@ -1,150 +1,150 @@\n-old 0\n")) << d;
  // The first file stops after 97 removed lines, "-old 0" to "-old 96", and gets the mark. The
  // second file still prints whole, so the cut must not carry over to the next "diff --git" line.
  EXPECT_TRUE(d.ends_with("\n-old 96\n<TRUNCATED>\nDIFF://src/b.c\n@@ -1 +1,2 @@\n-x\n+y\n+z")) << d;
  EXPECT_EQ(d.find("old 97"), string::npos);

  // Inside a hunk "--- comment" is the removed SQL line "-- comment", so the "---" test may apply
  // only before the hunk. Context lines lose their leading blank. R100 is rewritten as a rename,
  // while the C75 row keeps its tabs. In blame, a line from the same commit as the one above
  // becomes "^ 2 ...", with <BLANK> for empty content; a boundary commit keeps its "^" attached to
  // the hash, which tells the two uses apart. Rows with a file column or without a date stay as
  // written.
  std::vector<Case> cases = {
      {"a removed line that reads like a file header stays", git::compact_git_diff_for_ai,
       "git diff\ndiff --git a/q.sql b/q.sql\n--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1,1 @@\n--- comment\n select 1;\n",
       "git diff\nDIFF://q.sql\n@@ -1,2 +1,1 @@\n--- comment\nselect 1;"},
      {"name-status rows", git::compact_git_diff_for_ai,
       "git diff --name-status HEAD~1\nM\tsrc/a.c\nR100\told.c\tnew.c\nC75\ta.c\tb.c\n",
       "git diff --name-status HEAD~1\nM src/a.c\nR old.c -> new.c\nC75\ta.c\tb.c"},
      {"stat and summary rows", git::compact_git_diff_for_ai,
       "git diff --stat\n src/a.c | 3 ++-\n 3 files changed, 10 insertions(+), 2 deletions(-)\n",
       "git diff --stat\nsrc/a.c | 3 ++-\n3 files, 10 ins, 2 del"},
      {"show", git::compact_git_show_for_ai,
       "git show\ncommit 275919af3614f50de94fd78081f6e78fd4f2986f\nAuthor: Jane Doe <jane.doe@example.org>\n"
       "Date:   Wed Jan 3 10:30:00 2024 +0100\n\n    Fix it\n\ndiff --git a/src/a.c b/src/a.c\nindex 1..2\n"
       "--- a/src/a.c\n+++ b/src/a.c\n@@ -1,2 +1 @@\n-a\n--- b\n",
       "git show\n275919af36 @jane.doe 2024-01-03 10:30:00 Fix it\nDIFF://src/a.c\n@@ -1,2 +1 @@\n-a\n--- b"},
      {"blame full and run records", git::compact_git_blame_for_ai,
       "git blame src/a.c\n"
       "abc12345 (Jane Doe 2024-01-15 14:30:00 +0100 1) first line\n"
       "abc12345 (Jane Doe 2024-01-15 14:30:00 +0100 2) \n"
       "^def6789 (Ravi 2024-01-01 09:00:00 +0000 3) boundary\n"
       "def67890 src/a.c (Ravi 2024-01-01 09:00:00 +0000 4) with a file column\n"
       "abc12345 (Jane 5) short\n",
       "git blame src/a.c\nabc12345 @Jane Doe 2024-01-15 14:30:00 1 first line\n^ 2 <BLANK>\n"
       "^def6789 @Ravi 2024-01-01 09:00:00 3 boundary\ndef67890 src/a.c (Ravi 2024-01-01 09:00:00 +0000 4) with a "
       "file column\nabc12345 (Jane 5) short"},
  };
  expect_cases(cases);
}

// The long form, the short form and the text after a stash pop must all end up in the same short
// rows, whichever wording git used.
TEST(VcsGitCompact, StatusRecords) {
  // In the long form the section heading decides the mark: "modified:" gives "M" under the staged
  // heading and ".M" under the unstaged one, so losing track of the section would report the wrong
  // state. Hints in parentheses go, but notes on divergence or a clean tree stay. "## ahead 3"
  // becomes a count, while "## behind x" has no number and is dropped. Under unmerged paths, "both
  // modified" gives "UU" and "both added" gives "AA"; a line with neither is dropped.
  std::vector<Case> cases = {
      {"long form keeps each section", git::compact_git_status_for_ai,
       "git status\nOn branch main\nYour branch is ahead of 'origin/main' by 1 commit.\nChanges to be committed:\n"
       "  (use \"git restore --staged <file>...\" to unstage)\n\tnew file:   src/new.c\n\tmodified:   src/b.c\n\n"
       "Changes not staged for commit:\n  (use \"git add <file>...\" to update what will be committed)\n"
       "\tmodified:   src/a.c\n\nUntracked files:\n\tnotes.txt\n\n"
       "no changes added to commit (use \"git add\" and/or \"git commit -a\")\n",
       "git status\nBR:main\nYour branch is ahead of 'origin/main' by 1 commit.\nA src/new.c\nM src/b.c\n"
       ".M src/a.c\n? notes.txt"},
      {"short form", git::compact_git_status_for_ai,
       "git status -sb\n## main...origin/main [ahead 1]\nM  src/a.c\n M src/b.c\nMM src/c.c\n?? main.c\n",
       "git status -sb\nBR:main [ahead 1]\nM src/a.c\n.M src/b.c\nMM src/c.c\n? main.c"},
      {"diverged branch", git::compact_git_status_for_ai,
       "git status\nOn branch main\nYour branch and 'origin/main' have diverged,\n"
       "and have 1 and 2 different commits each, respectively.\n  (use \"git pull\" to merge the remote branch)\n",
       "git status\nBR:main\nYour branch and 'origin/main' have diverged,\n"
       "and have 1 and 2 different commits each, respectively."},
      {"counts and branches", git::compact_git_status_for_ai, "git status -sb\n## ahead 3\n## main\n## behind x\n",
       "git status -sb\nAHEAD:3\nBR:main"},
      {"unmerged paths", git::compact_git_status_for_ai,
       "git status\nUnmerged paths:\n  (use \"git add <file>...\" to mark resolution)\n\tboth modified:   src/c.c\n"
       "\tboth added:   src/d.c\n\tsomething else\n",
       "git status\nUU src/c.c\nAA src/d.c"},
      {"clean tree", git::compact_git_status_for_ai, "git status\nOn branch main\nnothing to commit, working tree clean\n",
       "git status\nBR:main\nnothing to commit, working tree clean"},
      {"a stash pop that fails keeps its conflict", git::compact_git_stash_for_ai,
       "git stash pop\nAuto-merging src/a.c\nCONFLICT (content): Merge conflict in src/a.c\nOn branch main\n"
       "Unmerged paths:\n\tboth modified:   src/a.c\n\nThe stash entry is kept in case you need it again.\n",
       "git stash pop\n!CONFLICT:src/a.c\nBR:main\nUU src/a.c\nThe stash entry is kept in case you need it again."},
      {"stash pop", git::compact_git_stash_for_ai,
       "git stash pop\nOn branch main\nChanges not staged for commit:\n\tmodified:   src/a.c\n\n"
       "Dropped refs/stash@{0} (0123456789abcdef)\n",
       "git stash pop\nBR:main\n.M src/a.c\nDropped refs/stash@{0} (0123456789abcdef)"},
  };
  expect_cases(cases);

  // Five paths under one directory make a tree; siblings of one status share a line, and the lines
  // without a path stay: the anchor above the tree, the others below it.
  const std::vector<Case> trees = {
      {"untracked files", git::compact_git_status_for_ai,
       "git status\nOn branch main\nUntracked files:\n\tsrc/a.c\n\tsrc/b.c\n\tsrc/c.c\n\tsrc/d.c\n\tsrc/e.c\n\n"
       "nothing added to commit but untracked files present (use \"git add\" to track)\n",
       "git status\n\u2514\u2500 src\n   \u2514\u2500 ? a.c b.c c.c d.c e.c\nBR:main\n"
       "nothing added to commit but untracked files present (use \"git add\" to track)"},
      {"mixed short rows", git::compact_git_status_for_ai,
       "git status -sb\n## main...origin/main [ahead 2]\nM  src/a.c\nM  src/b.c\n M src/c.c\n?? src/lib/d.c\n"
       "?? src/lib/e.c\n",
       "git status -sb\n\u2514\u2500 src\n   \u251c\u2500 lib\n   \u2502  \u2514\u2500 ? d.c e.c\n"
       "   \u251c\u2500 M a.c b.c\n   \u2514\u2500 .M c.c\nBR:main [ahead 2]"},
      {"a note naming a branch path stays out of the tree", git::compact_git_status_for_ai,
       "git status\nOn branch main\nYour branch is up to date with 'origin/main'.\n\n"
       "Changes not staged for commit:\n\tmodified:   lib/a.c\n\tmodified:   lib/b.c\n\tmodified:   lib/c.c\n"
       "\tmodified:   lib/d.c\n\tmodified:   top.c\n",
       "git status\n\u2514\u2500 lib\n   \u2514\u2500 .M a.c b.c c.c d.c\nBR:main\n"
       "Your branch is up to date with 'origin/main'.\n.M top.c"},
      {"name-only listing", git::compact_git_diff_for_ai,
       "git diff --name-only HEAD~2\nsrc/a.c\nsrc/b.c\nsrc/c.c\nsrc/d.c\n",
       "git diff --name-only HEAD~2\n\u2514\u2500 src\n   \u2514\u2500 a.c b.c c.c d.c"},
  };
  // Inside a directory the subdirectory "lib" comes before the files, and each status has its own
  // line, "M" and then ".M". The path top.c has no directory, so it keeps its full row below the
  // tree. The name-only listing has no status, so its line holds names alone.
  expect_cases(trees);
}

// Covers the commands that change files or switch branches; the parsers without a table row of
// their own are called directly at the end.
TEST(VcsGitCompact, WorkingTreeCommands) {
  // A path is reported once, so "deleted: docs/a.md" adds nothing after the rm line for the same
  // file, and "rm 'odd" without its closing quote stays as written. For clean, "?" marks what
  // would be removed and "D" what was. A newly created branch gets "*" before its name. The
  // checkout compactor drops the hint line, whatever the row's name suggests.
  std::vector<Case> cases = {
      {"rm", git::compact_git_rm_for_ai, "git rm -r docs\nrm 'docs/a.md'\nrm 'docs/b.md'\ndeleted: docs/a.md\nrm 'odd\n",
       "git rm -r docs\nD docs/a.md\nD docs/b.md\nrm 'odd"},
      {"clean", [](string_view t) { return git::process_parser(git::GitCleanParser::instance(), t); },
       "git clean -n\nWould remove build/\nRemoving tmp/\nDry run complete\n", "git clean -n\n? build/\nD tmp/"},
      {"restore", git::compact_git_other_for_ai, "git restore src/a.c\n", "git restore src/a.c\n"},
      {"switch keeps hints", git::compact_git_checkout_for_ai,
       "git checkout -b feature/x\nhint: something\nSwitched to a new branch 'feature/x'\n",
       "git checkout -b feature/x\nBR:*feature/x"},
      {"checkout", git::compact_git_checkout_for_ai,
       "git checkout main\nPrevious HEAD position was 1a2b3c4 Fix\nSwitched to branch 'main'\n",
       "git checkout main\nBR:prev@1a2b3c4\nBR:main"},
  };
  expect_cases(cases);
  // Run directly, the switch parser keeps the hint that the checkout compactor in the table above
  // removes.
  EXPECT_EQ(git::process_parser(git::GitSwitchParser::instance(), "git switch x\nhint: a\nSwitched to branch 'x'\n"),
            "git switch x\nhint: a\nBR:x");
  // The row with a tab passes through untouched, while the one in two-column form is parsed and
  // its blanks reduced.
  EXPECT_EQ(git::process_parser(git::GitResetParser::instance(),
                                "git reset HEAD~1\nUnstaged changes after reset:\nM\tsrc/a.c\nM  src/b.c\n"),
            "git reset HEAD~1\nM\tsrc/a.c\nM src/b.c");
  EXPECT_EQ(git::process_parser(git::GitRestoreParser::instance(), "git restore\nRestored path: src/a.c\n"),
            "git restore\nRestored: src/a.c");
}

// Most of these rows use compact_git_other_for_ai, which picks the handling from the echoed
// command in the first line, so each input has to begin with it.
TEST(VcsGitCompact, HistoryCommands) {
  // For revert, the parent and the original date are held until the next "Reverted commit" line,
  // which prints them as "(was 20240105; parent abc1234)". They are used up there: the second
  // reverted commit in the same text gets neither. The rebase note counts the three pick lines and
  // replaces the "#" help. Bisect shortens its line only when it finds the numbers; "a few left"
  // stays. For cherry-pick, hints and progress go, but conflicts, errors and the notice of an
  // empty pick remain.
  std::vector<Case> cases = {
      {"merge", git::compact_git_other_for_ai, "git merge dev\n", "git merge dev\n"},
      {"rebase note", git::compact_git_rebase_enhanced,
       "git rebase -i HEAD~3\npick 1a2b3c4 One\npick 2b3c4d5 Two\npick 3c4d5e6 Three\n\n"
       "# Rebase 0a1b2c3..3c4d5e6 onto 0a1b2c3 (3 commands)\n#\n# Commands:\n# p, pick <commit> = use commit\n",
       "git rebase -i HEAD~3\n[REBASE] 3 commits (interactive mode, help suppressed)\npick 1a2b3c4 One\n"
       "pick 2b3c4d5 Two\npick 3c4d5e6 Three"},
      {"blank rebase text", git::compact_git_rebase_enhanced, "\n  \n", "\n  \n"},
      {"rebase", git::compact_git_other_for_ai,
       "git rebase main\nApplying: Fix parser\nCONFLICT (content): Merge conflict in src/a.c\n"
       "hint: fix conflicts\nSuccessfully rebased and updated refs/heads/x.\n",
       "git rebase main\nAP:Fix parser\n!CONFLICT:src/a.c\nOK:rebase"},
      {"revert with parent and date", git::compact_git_other_for_ai,
       "git revert -m 1 abc\nwith parent abc1234\nwhich was originally committed on 2024-01-05\n"
       "Reverted commit 9f8e7d6.\nReverted commit 1111111.\n",
       "git revert -m 1 abc\nwith parent abc1234\nReverted commit 9f8e7d6 (was 20240105; parent abc1234)\n"
       "Reverted commit 1111111"},
      {"revert with a parent only", git::compact_git_other_for_ai,
       "git revert HEAD\nReverting commit 9f8e7d6::\nmainline with parent abc1234\nReverted commit 9f8e7d6.\n"
       "This reverts commit 9f8e7d6.\n 1 file changed, 1 deletion(-)\n",
       "git revert HEAD\nReverting commit 9f8e7d6\nmainline with parent abc1234\nReverted commit 9f8e7d6 (parent abc1234)\n"
       "1 file, 1 del"},
      {"bisect branch", git::compact_git_other_for_ai, "git bisect reset\nWe are now on branch 'main'\n",
       "git bisect reset\nBR:main"},
      {"bisect", git::compact_git_other_for_ai,
       "git bisect good\nBisecting: 675 revisions left to test after this (roughly 10 steps)\n"
       "Bisecting: a few left\n",
       "git bisect good\nBisecting: 675 left (~10)\nBisecting: a few left"},
      {"cherry-pick keeps what it left undone", git::compact_git_other_for_ai,
       "git cherry-pick 1a2b3c4\nAuto-merging  src/a.c\nCONFLICT (content): Merge conflict in src/a.c\n"
       "error: could not apply 1a2b3c4... Fix\nhint: after resolving the conflicts, mark them\n"
       "Counting objects: 3\nThe previous cherry-pick is now empty\nOtherwise, please use 'git cherry-pick --skip'\n",
       "git cherry-pick 1a2b3c4\nAuto-merging src/a.c\n!CONFLICT:src/a.c\n!error:could not apply 1a2b3c4... Fix\n"
       "The previous cherry-pick is now empty\nOtherwise, please use 'git cherry-pick --skip'"},
  };
  expect_cases(cases);
}

// Covers commands that talk to a remote or list refs. Progress and hints may go, but a rejected
// ref, an error or a fatal line must remain.
TEST(VcsGitCompact, RefAndRemoteCommands) {
  // Fetch and push rows of a remote merge only when name and address both match, so "up" with two
  // addresses keeps two rows. Fetch drops the new-branch row but keeps the updated range. Pull
  // drops "Updating 1a2b3c4..5d6e7f8" and yet keeps "Updating files.", so the first word alone
  // cannot decide.
  std::vector<Case> cases = {
      {"remote kinds merge", git::compact_git_other_for_ai,
       "git remote -v\norigin\t/srv/git/app.git (fetch)\norigin\t/srv/git/app.git (push)\n"
       "up  /srv/a.git (fetch)\nup /srv/b.git (push)\nlonely (fetch)\n",
       "git remote -v\norigin /srv/git/app.git (fetch/push)\nup /srv/a.git (fetch)\nup /srv/b.git (push)\nlonely (fetch)"},
      {"branch", git::compact_git_other_for_ai, "git branch -v\n* main    1a2b3c4 Fix\n  dev     2b3c4d5  Two\n",
       "git branch -v\n* main 1a2b3c4 Fix\ndev 2b3c4d5 Two"},
      {"fetch", git::compact_git_other_for_ai,
       "git fetch\nremote: Counting objects: 3\nFrom /srv/git/app\n   a1b2c3..d4e5f6  main -> origin/main\n"
       " * [new branch]      dev -> origin/dev\n",
       "git fetch\nFrom /srv/git/app\na1b2c3..d4e5f6  main -> origin/main"},
      {"rejected push keeps its failure", git::compact_git_other_for_ai,
       "git push origin main\nTo /srv/git/app.git\n ! [rejected]        main -> main (fetch first)\n"
       "error: failed to push some refs to '/srv/git/app.git'\nhint: Updates were rejected because the remote\n",
       "git push origin main\nTo /srv/git/app.git\n! [rejected]        main -> main (fetch first)\n"
       "!error:failed to push some refs to '/srv/git/app.git'"},
      {"fatal fetch", git::compact_git_other_for_ai,
       "git fetch nowhere\nfatal: 'nowhere' does not appear to be a git repository\n",
       "git fetch nowhere\n!fatal:'nowhere' does not appear to be a git repository"},
      {"pull", git::compact_git_other_for_ai,
       "git pull\nUpdating 1a2b3c4..5d6e7f8\nFast-forward\n src/a.c | 2 +-\nUpdating files.\n",
       "git pull\nFast-forward\nsrc/a.c | 2 +-\nUpdating files."},
      {"tag", git::compact_git_other_for_ai, "git tag\nv1\nv2\n", "git tag\nv1\nv2"},
      {"submodule path", git::compact_git_other_for_ai,
       "git submodule update\nSubmodule path 'lib/x': checked out 'abc123'\n", "git submodule update\nlib/x @abc123"},
  };
  expect_cases(cases);

  // Eight commits against five shown: the list stops after "commit 4" and the mark stands for the
  // other three.
  string summary = "git submodule summary\nSubmodule lib/x 1a2b3c4...5d6e7f8 (8):\n";
  for (int i = 0; i < 8; ++i) summary += "  > commit " + std::to_string(i) + "\n";
  // The limit applies to each submodule, so the one line under lib/y must print although lib/x was
  // already cut.
  summary += "Submodule lib/y 1111111...2222222 (1):\n  < old one\n";
  EXPECT_EQ(git::compact_git_other_for_ai(summary),
            "git submodule summary\nSubmodule lib/x 1a2b3c4...5d6e7f8 (8):\n> commit 0\n> commit 1\n> commit 2\n"
            "> commit 3\n> commit 4\n<TRUNCATED>\nSubmodule lib/y 1111111...2222222 (1):\n< old one");
}

// Covers the remaining commands and the rules by which the router recognises a command at all.
TEST(VcsGitCompact, StashWorktreeHelpGrepAndRouter) {
  // The worktree alias must end where a path or name part ends: "application" is followed by a
  // blank, "-", "_" or "/", but "alpha" and "alps" share only "/srv/work/al", so no alias is made.
  // Command words match in any case, yet "git  help" with two blanks is not recognised.
  // Unrecognised texts, an unknown word or another tool, come back byte for byte with their final
  // newline. In help text, wrapped usage lines are joined and runs of blanks shrink, but a line
  // indented with a tab is kept.
  std::vector<Case> cases = {
      {"stash list", git::compact_git_other_for_ai,
       "git stash list\nstash@{0}: WIP on main: 1a2b3c4 Fix\nstash@{1}: On dev: try\nno brace here\n",
       "git stash list\nWIP on main: 1a2b3c4 Fix\nOn dev: try\nno brace here"},
      {"worktree prefix", git::compact_git_other_for_ai,
       "git worktree list\n/home/developer/workspace/projects/application          1a2b3c4 [main]\n"
       "/home/developer/workspace/projects/application-feature  2b3c4d5 [feature]\n"
       "/home/developer/workspace/projects/application_hotfix   3c4d5e6 [hotfix]\n"
       "/home/developer/workspace/projects/application/nested   4d5e6f7 [nested]\n"
       "/home/developer/workspace/projects/application-review   5e6f7a8 [review]\n",
       "git worktree list\n[paths] $P0=/home/developer/workspace/projects/application\n$P0 1a2b3c4 [main]\n"
       "$P0-feature 2b3c4d5 [feature]\n$P0_hotfix 3c4d5e6 [hotfix]\n$P0/nested 4d5e6f7 [nested]\n"
       "$P0-review 5e6f7a8 [review]"},
      {"worktree prefix inside a name", git::compact_git_other_for_ai,
       "git worktree list\n/srv/work/alpha  1a2b3c4 [main]\n/srv/work/alps   2b3c4d5 [x]\n",
       "git worktree list\n/srv/work/alpha 1a2b3c4 [main]\n/srv/work/alps 2b3c4d5 [x]"},
      {"help", git::compact_git_other_for_ai,
       "\n\ngit help\nusage: git [-v | --version]\n           [--exec-path[=<path>]]\n\n   clone     Clone a repo\n\tkeep\n",
       "\ngit help\nusage: git [-v | --version] [--exec-path[=<path>]]\n\nclone Clone a repo\n\tkeep"},
      {"help in capitals", git::compact_git_other_for_ai, "GIT HELP\n   a   b\n", "GIT HELP\na b"},
      {"help for a command", git::compact_git_other_for_ai, "git help commit\n   a   b\n", "git help commit\na b"},
      {"--help in mixed case", git::compact_git_other_for_ai, "Git --Help\n   a   b\n", "Git --Help\na b"},
      {"bare git", git::compact_git_other_for_ai, "  git\n   a   b\n", "git\na b"},
      {"two blanks are no help request", git::compact_git_other_for_ai, "git  help\n   a   b\n", "git  help\n   a   b\n"},
      {"grep", git::compact_git_other_for_ai, "git grep -n foo\n\nsrc/a.c:1:foo\n\ngit grep -n foo\n",
       "git grep -n foo\nsrc/a.c:1:foo\ngit grep -n foo"},
      {"unknown word", git::compact_git_other_for_ai, "git frobnicate\nx\n", "git frobnicate\nx\n"},
      {"other tool", git::compact_git_other_for_ai, "hg rm x\nremoving x\n", "hg rm x\nremoving x\n"},
      {"capitals route", git::compact_git_other_for_ai, "git TAG\nv1\n", "git TAG\nv1"},
  };
  expect_cases(cases);
}

// The compact mode through the plugin: one echoed sample per family reaches its git compactor.
TEST(VcsGitCompact, ThroughThePlugin) {
  // The expected texts differ from those of the direct calls: the plugin prints dates as "20240103
  // 10:30", without dashes or seconds, and the result ends with a newline.
  struct Row {
    string input, expected;
  } rows[] = {
      {"git log -n 2\ncommit 275919af3614f50de94fd78081f6e78fd4f2986f (HEAD -> main)\nAuthor: Jane <jane@x.org>\n"
       "Date:   Wed Jan 3 10:30:00 2024 +0100\n\n    Fix the parser\n\ncommit 802f4153d3cd13b78454ff4b5ae7c568942e18e7\n"
       "Author: Ravi <ravi@example.org>\nDate:   Tue Jan 2 10:30:00 2024 +0100\n\n    Change number 2\n",
       "git log -n 2\n275919af36 @jane 20240103 10:30 [HEAD -> main] Fix the parser\n"
       "802f4153d3 @ravi 20240102 10:30 Change number 2\n"},
      // A log with statistics is read as show output: one line per commit, its statistics in it.
      {"git log --stat -n 1\ncommit 275919af3614f50de94fd78081f6e78fd4f2986f\nAuthor: Jane <jane@x.org>\n"
       "Date:   Wed Jan 3 10:30:00 2024 +0100\n\n    Fix the parser\n\n src/core/f3.c | 1 +\n"
       " 1 file changed, 1 insertion(+)\n",
       "git log --stat -n 1\n275919af36 @jane 20240103 10:30 Fix the parser src/core/f3.c | 1 + 1 file changed, 1 "
       "insertion(+)\n"},
      {"git status\nOn branch main\nChanges to be committed:\n\tnew file:   src/new.c\n",
       "git status\nBR:main\nA src/new.c\n"},
      {"git diff\ndiff --git a/q.sql b/q.sql\n--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1,1 @@\n--- comment\n select 1;\n",
       "git diff\nDIFF://q.sql\n@@ -1,2 +1,1 @@\n--- comment\nselect 1;\n"},
      {"git push origin main\nTo /srv/git/app.git\n ! [rejected]        main -> main (fetch first)\n"
       "error: failed to push some refs to '/srv/git/app.git'\n",
       "git push origin main\nTo /srv/git/app.git\n! [rejected]        main -> main (fetch first)\n"
       "!error:failed to push some refs to '/srv/git/app.git'\n"},
      {"git blame a.c\nabc12345 (Jane Doe 2024-01-15 14:30:00 +0100 1) one\nabc12345 (Jane Doe 2024-01-15 14:30:00 +0100 2) two\n",
       "git blame a.c\nabc12345 @Jane Doe 20240115 14:30 1 one\n^ 2 two\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(through_plugin(row.input), row.expected) << row.input;
}

// Echoed outputs of git on this machine through the plugin with the mode on: none comes back empty, and
// no failure line goes missing (rejected refs, errors, fatal lines and conflicts, flagged or as written).
TEST(VcsGitCompact, RealOutputsKeepTheirFailures) {
  // The samples sit beside the QL_TEST_DATA folder, under python/fixtures. If the directory is
  // missing, the iterator throws and the test fails rather than passing with nothing read.
  const std::filesystem::path dir =
      std::filesystem::path(QL_TEST_DATA).parent_path() / "python" / "fixtures" / "git_outputs";
  // Counts every occurrence, not just whether there is one, so losing one of two errors is
  // noticed.
  auto count = [](string_view text, string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Counts the files actually read, since a loop that finds none would pass every check inside it.
  size_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    std::stringstream buf;
    // Binary mode keeps carriage returns as they are on platforms that would otherwise translate
    // line ends.
    buf << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    const string text = buf.str();
    const string out = through_plugin(text);
    ++read;
    EXPECT_FALSE(out.empty()) << entry.path();
    for (string_view mark : {"error:", "fatal:", "CONFLICT", "! [rejected]"}) {
      // Searching for the bare mark accepts both forms, since "!error:" still contains "error:".
      // The test is "at least", because a compactor may repeat a failure but may not lose one.
      EXPECT_GE(count(out, mark), count(text, mark)) << entry.path() << " " << mark << "\n" << out;
    }
  }
  // Guards against an empty or nearly empty folder, which would make the loop above prove nothing.
  EXPECT_GE(read, 10u);
}

// Awkward texts through every handler the routing names and every entry of the router: none fails, and
// a text that is not blank never comes back empty.
TEST(VcsGitCompact, AwkwardTextsNeverVanish) {
  // The texts mix blank input, lone carriage returns, headers without content and bytes that are
  // not valid UTF-8. Some numbers are too big to parse: 18446744073709551616 is one more than an
  // unsigned 64-bit integer holds. The two worktree paths share only the first byte of their
  // accented letters, so a common prefix taken byte by byte would end inside a character. The
  // literals are split after the letter because a following "a" or "b" would be read as part of
  // the hex escape.
  const std::vector<string> texts = {
      "",
      "\n\n  \n",
      "\r\n\r",
      "git",
      "commit \ncommit\n",
      "git diff\n@@ -1,99999999999 +1 @@\n-\n",
      "git log --graph\n* \n|\\\n* x\n",
      "git status\n## \n?? \n\xc3\n\xff\xfe M x\n",
      "git blame x\nabcdef1234567 (a b c) z\n^ ( ) \n",
      "git worktree list\n/\xc3\xa9" "a 1\n/\xc3\xa8" "b 2\n",
      "git rebase -i x\n# Rebase a..b onto c (99999999999999999999999 commands)\n",
      "git bisect run\nBisecting: 18446744073709551616 revisions left (roughly 99999999999999999999 steps)\n",
      "git submodule\nSubmodule path '': checked out ''\nSubmodule ''\n",
      "git remote -v\n)\n( )\nx (\n",
      "git help\nusage:\n[\n<\n",
  };
  // The names are copied into strings because the router entries below are put together at run
  // time and need an owner.
  std::vector<std::pair<string, git::Compactor>> all;
  for (const auto& named : git::compactors()) all.emplace_back(string(named.handler), named.run);
  // The function is the same for all these words. The word matters in the routed check further
  // down, where it is taken back out of the name and used as the command.
  for (string_view word : {"rm", "tag", "push", "pull", "grep", "stash", "fetch", "revert", "branch", "remote",
                           "bisect", "rebase", "worktree", "submodule", "cherry-pick"}) {
    all.emplace_back("router " + string(word), git::compact_git_other_for_ai);
  }
  for (const auto& [name, run] : all) {
    for (const string& text : texts) {
      const string out = run(text);
      // Blank texts are exempt, as an empty result is fine for them; they are still run, so an
      // exception would fail the test.
      if (!ql::core::utils::trim(text).empty()) EXPECT_FALSE(out.empty()) << name << " on " << text;
    }
    // "router tag" gives "tag". A handler name without a blank is used whole: find returns npos,
    // and adding 1 wraps to 0.
    const string routed = run("git " + name.substr(name.find(' ') + 1) + "\nerror: x\n");
    // Whether or not the word is known to the entry being run, the error line has to come through,
    // flagged or as written.
    EXPECT_NE(routed.find("error:"), string::npos) << name << ": " << routed;
  }
}

}  // namespace
