#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/path_compressor/path_compressor.hpp"
#include "core/utils/regex.hpp"
#include "time_limit.hpp"

using namespace ql::core::path_compressor;
using ql::core::dictionary_engine::DictionaryEngine;
using ql::core::dictionary_manager::DictionaryManager;
using ql::core::dictionary_manager::KeyKind;

TEST(PathCompressor, DepotExample) {
  PathCompressor c(10, 2);
  EXPECT_EQ(c.extract_and_compress_from_text("/depot/main/src/a.c and /depot/main/src/b.c"), "$P1/a.c and $P1/b.c");
  ASSERT_EQ(c.prefixes().size(), 1u);
  EXPECT_EQ(c.prefixes().at("$P1"), "/depot/main/src");
  EXPECT_EQ(c.next_id(), 2u);
}

TEST(PathCompressor, ChoosingPrefixes) {
  struct Case {
    std::string_view text;
    std::string_view expected;
    std::vector<std::pair<std::string, std::string>> prefixes;
  };
  const std::vector<Case> cases = {
      // The same path twice: the whole path is the longest candidate, its directories are skipped.
      {"/depot/main/src/a.c /depot/main/src/a.c", "$P1 $P1", {{"$P1", "/depot/main/src/a.c"}}},
      // One path only, or a shared prefix under ten bytes: an unchanged copy.
      {"only /depot/main/src/a.c here", "only /depot/main/src/a.c here", {}},
      {"/ab/c/x.c /ab/c/y.c", "/ab/c/x.c /ab/c/y.c", {}},
      {"no paths at all", "no paths at all", {}},
      // Two groups: the longest prefix gets the lowest number; a shorter one covering a covered path goes.
      {"//depot/proj/one/a.c //depot/proj/one/b.c //depot/proj/two/c.c //depot/proj/two/d.c",
       "$P1/a.c $P1/b.c $P2/c.c $P2/d.c",
       {{"$P1", "//depot/proj/one"}, {"$P2", "//depot/proj/two"}}},
  };
  for (const Case& c : cases) {
    PathCompressor pc(10, 2);
    EXPECT_EQ(pc.extract_and_compress_from_text(c.text), c.expected) << c.text;
    std::vector<std::pair<std::string, std::string>> got(pc.prefixes().begin(), pc.prefixes().end());
    EXPECT_EQ(got, c.prefixes) << c.text;
  }
}

TEST(PathCompressor, LaterCallsApplyEarlierPrefixes) {
  PathCompressor c(10, 2);
  c.extract_and_compress_from_text("/depot/main/src/a.c /depot/main/src/b.c");
  EXPECT_EQ(c.extract_and_compress_from_text("see /depot/main/src/z.c"), "see $P1/z.c");
  EXPECT_EQ(c.prefixes().size(), 1u);
}

TEST(PathCompressor, BoundedReplacement) {
  struct Case {
    std::string_view text, expected;
  };
  const std::vector<Case> cases = {
      {"/depot/main/src/a.c", "K/a.c"},
      {"/depot/main/src:12", "K:12"},
      {"/depot/main/src", "K"},
      {"x/depot/main/src/y", "xK/y"},  // the character before is not examined
      {"/depot/main/src-old /depot/main/src.bak /depot/main/src_x /depot/main/src~ /depot/main/src@1",
       "/depot/main/src-old /depot/main/src.bak /depot/main/src_x /depot/main/src~ /depot/main/src@1"},
      {"/depot/main/src\xc3\xa9 /depot/main/src\xe2\x80\x94", "/depot/main/src\xc3\xa9 K\xe2\x80\x94"},  // é, em dash
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_prefix_with_boundary(c.text, "/depot/main/src", "K"), c.expected) << c.text;
  }
  EXPECT_EQ(replace_prefix_with_boundary("abc", "", "K"), "abc");
}

TEST(PathCompressor, DeepPathsCostLinearTime) {
  std::string path;
  for (int i = 0; i < 20000; ++i) path += "/s" + std::to_string(i % 10);
  const std::string text = path + "/a.c " + path + "/b.c";
  const auto start = std::chrono::steady_clock::now();
  PathCompressor c(10, 2);
  const std::string out = c.extract_and_compress_from_text(text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::seconds(1)));
  EXPECT_EQ(out, "$P1/a.c $P1/b.c");
  EXPECT_EQ(c.prefixes().at("$P1"), path);
}

TEST(PathCompressor, DiffHeaderLines) {
  for (std::string_view line : {"--- a/src/lib/path.c", "   +++ b/src/lib/path.c", "diff --git a/x b/x", "Index: a/b",
                                "*** a/b", "=== a/b", "diff -r a/b", "rename from a/b", "rename to a/b",
                                "copy from a/b", "copy to a/b"}) {
    EXPECT_TRUE(is_vcs_diff_header_line(line)) << line;
  }
  for (std::string_view line : {"diff a/x", "---a/b", "+ a/b", "x --- a/b"}) EXPECT_FALSE(is_vcs_diff_header_line(line)) << line;
}

// ---- scoped replacement ----

namespace {

struct Scoped {
  std::shared_ptr<DictionaryManager> manager = DictionaryManager::create();
  DictionaryEngine engine = DictionaryEngine::with_manager(manager);

  std::string run(std::string_view text) {
    return std::string(replace_paths_in_text_scoped(text, engine, nullptr).view());
  }
  std::string restore(std::string_view text) const { return manager->snapshot().resolve_recursive(text); }
};

}  // namespace

TEST(ScopedPathReplacement, ReplacesPathsAndRestores) {
  struct Case {
    std::string_view text, expected;
  };
  const std::vector<Case> cases = {
      {"see /home/dev/src/app/main.c for details\n", "see $P1/main.c for details\n"},
      {"./build/out/app.o\n", "$P1/app.o\n"},
      {"C:\\Users\\dev\\a.txt", "$P1\\a.txt"},
      // A URL after its scheme stays; a path elsewhere on the line does not.
      {"get https://example.com/a/b/c.html into /var/cache/pages/c.html\n",
       "get https://example.com/a/b/c.html into $P1/c.html\n"},
      // Matches holding '=' or '@' stay.
      {"set dir/name=value and pkg/name@1.2.3/lib/index.js\n",
       "set dir/name=value and pkg/name@1.2.3/lib/index.js\n"},
      // Header lines are copied unchanged.
      {"--- a/src/lib/path.c\n   +++ b/src/lib/path.c\ndiff --git a/x b/x\n",
       "--- a/src/lib/path.c\n   +++ b/src/lib/path.c\ndiff --git a/x b/x\n"},
      // Line ends come out as they went in; no line end is added to the last line.
      {"/home/dev/src/a.c\r\n/home/dev/src/b.c\n/home/dev/src/c.c", "$P1/a.c\r\n$P1/b.c\n$P1/c.c"},
  };
  for (const Case& c : cases) {
    Scoped s;
    const std::string out = s.run(c.text);
    EXPECT_EQ(out, c.expected) << c.text;
    EXPECT_EQ(s.restore(out), c.text) << c.text;
  }
}

TEST(ScopedPathReplacement, KeysNeverRunIntoTheFollowingText) {
  // A path keyed whole, followed by a character that continues a token ("²" is a number), is kept as
  // written: "$P1²" would read back as another token.
  Scoped s;
  const std::string text = "at /abcdefghijkl\xc2\xb2 and /abcdefghijkl, done\n";
  const std::string out = s.run(text);
  EXPECT_EQ(out, "at /abcdefghijkl\xc2\xb2 and $P1, done\n");
  EXPECT_EQ(s.restore(out), text);
  // A '$' before a path does not join the key either.
  Scoped t;
  const std::string dollar = "$HOMEDIRLONG/dir/file and $P/home/dev/src/x.c\n";
  EXPECT_EQ(t.restore(t.run(dollar)), dollar);
}

TEST(ScopedPathReplacement, UntouchedTextsAreTheInputItself) {
  const std::string plain = "no separators here at all\n";
  Scoped s;
  const auto out = replace_paths_in_text_scoped(plain, s.engine, nullptr);
  EXPECT_TRUE(out.is_borrowed());
  EXPECT_EQ(out.view().data(), plain.data());
  EXPECT_EQ(s.manager->size(KeyKind::Path), 0u);

  // Without a manager the engine hands every match back: the input comes back itself.
  DictionaryEngine bare;
  const std::string paths = "/home/dev/src/a.c\n";
  const auto same = replace_paths_in_text_scoped(paths, bare, nullptr);
  EXPECT_EQ(same.view().data(), paths.data());

  // With an arena the new text lives there.
  ql::core::utils::Arena arena;
  const auto in_arena = replace_paths_in_text_scoped(paths, s.engine, &arena);
  EXPECT_TRUE(in_arena.is_borrowed());
  EXPECT_EQ(in_arena.view(), "$P1/a.c\n");
}

// Random texts of up to `max_pieces` pieces of `alphabet`: the scanner's matches against the pattern's.
static void expect_scanner_agrees(const std::vector<std::string>& alphabet, uint32_t seed, int rounds, size_t max_pieces) {
  std::mt19937 rng(seed);
  const auto& re = path_scanner_re();
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    const size_t len = rng() % max_pieces;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    std::vector<std::pair<size_t, size_t>> expected;
    for (const auto& m : re.find_all(text)) expected.emplace_back(m.start, m.end);
    std::vector<std::pair<size_t, size_t>> got;
    size_t pos = 0;
    while (const auto found = find_path(text, pos)) {
      got.push_back(*found);
      pos = found->second;
    }
    ASSERT_EQ(got, expected) << text;
  }
}

TEST(ScopedPathReplacement, ScannerFindsWhatThePatternFinds) {
  // Random texts over the characters that matter to the pattern, compared match for match.
  expect_scanner_agrees({"a", "Z", "C", "1", "_", ".", "-", "/", "\\", ":", "+", "~", "=", "@", "#", " ", "\n",
                         "\xc3\xa9" /* é */, "\xc2\xb2" /* ² */, "\xcc\x81" /* combining acute */,
                         "\xe2\x80\xbf" /* undertie, Pc */, "\xe2\x80\x94" /* em dash */, "$"},
                        1234, 30000, 24);
}

TEST(ScopedPathReplacement, TokensBeforeAMatchKeepTheirRun) {
  // "$P1C" is one token in the input; a key written right after "$P1" would cut it to "$P1".
  for (std::string_view text : {"a$P1C:\\Users\\dev\\x.txt b\n", "$Mabc/home/dev/src/x.c\n", "$P$P2/var/lib/app/x\n"}) {
    Scoped s;
    EXPECT_EQ(s.restore(s.run(text)), text) << text;
  }
  Scoped s;
  EXPECT_EQ(s.run("$HOME /home/dev/src/x.c\n"), "$HOME $P1/x.c\n");  // a run that ends before the match is no bar
}

TEST(ScopedPathReplacement, ScannerFindsWhatThePatternFindsInLongerTexts) {
  // Words, drives and separators with some non-ASCII and invalid bytes, in texts long enough for runs of
  // plain text before and between the paths.
  expect_scanner_agrees({"src", "a", "C", ":", "/", "\\", ".", "..", "-", " ", "  ", "\n", "x_1", "\xc3\xa9", "\xff",
                         "\xe2\x80\x94", "@", "=", "(", "'", "9"},
                        4321, 20000, 40);
}

TEST(ScopedPathReplacement, ScannerFindsWhatThePatternFindsInLongSegments) {
  // Segments longer than sixteen bytes, so that runs are classed many bytes at a time, with the bytes
  // that end a segment falling at every place of such a run.
  expect_scanner_agrees({"abcdefghijklmnopq", "x86_64-linux-gnu", "A", "/", "\\", "//", "@", "=", "#", "+", "~", " ",
                         "\xc3\xa9", "\xff", "\xe2\x80\x94", "(", "^", "[", "`", "{", ":"},
                        777, 20000, 16);
}

TEST(ScopedPathReplacement, ScanCutAgreesWithTheMatchText) {
  // The directory cut the scan gives with each match: what reading the match's text again gives.
  std::mt19937 rng(99);
  const std::vector<std::string> alphabet = {"usr", "include-longer-than-sixteen", "C:\\", "/", "\\", "./", "../",
                                             "//", "@", "=", "a.b", " ", "\n", "\xc3\xa9", "x", ":"};
  size_t matches = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t len = rng() % 14;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    for (auto m = find_path_match(text, 0); m; m = find_path_match(text, m->end)) {
      const std::string_view match = std::string_view(text).substr(m->start, m->end - m->start);
      ASSERT_EQ(m->cut, DictionaryEngine::layered_cut(match)) << text;
      ++matches;
    }
  }
  EXPECT_GT(matches, 10000u);
}
