/*
 * Checks that a flat listing of paths, such as a version-control status, is redrawn as a directory
 * tree with each status letter moved in front of its file name. A line is parsed into path
 * segments, a tag and a note; the segments build the tree and the configured style draws it.
 * Listings with too few entries, no common directory or too much depth must come back unchanged,
 * which the tests tell by comparing output with input. The line parsers are also tested on their
 * own, one against the other.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree_restructure/tree_restructure.hpp"
#include "core/utils/regex.hpp"

using namespace ql::core::tree_restructure;

namespace {

// With both minimums at zero even a single entry is drawn, so the shape tests can use tiny
// listings. The path pattern stays the one from vcs_defaults, which also takes paths without an
// extension, such as s/b.
TreeRestructureConfig loose(TreeStyle style = TreeStyle::BoxDrawing) {
  TreeRestructureConfig c = TreeRestructureConfig::vcs_defaults();
  c.min_entries = 0;
  c.min_common_depth = 0;
  c.style = style;
  return c;
}

}  // namespace

TEST(TreeRestructure, WorkedExample) {
  const std::string listing = "M  src/core/a.rs\nM  src/core/b.rs\nA  src/util/c.rs\nD  src/util/d.rs\n";
  EXPECT_EQ(restructure_as_tree(listing, TreeRestructureConfig::vcs_defaults()),
            "└─ src\n"
            "   ├─ core\n"
            "   │  ├─ M a.rs\n"
            "   │  └─ M b.rs\n"
            "   └─ util\n"
            "      ├─ A c.rs\n"
            "      └─ D d.rs\n");
}

TEST(TreeRestructure, TellsWhichLinesTheTreeTook) {
  // Starts with a stale flag, so the checks show that the call replaces old contents and does not
  // append to them.
  std::vector<bool> in_tree{true};
  const std::string listing = "M  src/a.rs\nnotes\nM  src/b.rs\r\nA  dir/\nM  src/c.rs\nM  src/d.rs";
  EXPECT_NE(restructure_as_tree(listing, TreeRestructureConfig::vcs_defaults(), &in_tree), listing);
  // There is one flag for each input line, not for each entry: "notes" holds no path and "dir/"
  // has nothing after its separator. The four lines left just reach the minimum of four.
  EXPECT_EQ(in_tree, (std::vector<bool>{true, false, true, false, true, true}));
  // No tree drawn: no flags.
  EXPECT_EQ(restructure_as_tree("M  src/a.rs\n", TreeRestructureConfig::vcs_defaults(), &in_tree), "M  src/a.rs\n");
  EXPECT_TRUE(in_tree.empty());
}

TEST(TreeRestructure, ListingsThatStayUnchanged) {
  const auto config = TreeRestructureConfig::vcs_defaults();
  for (std::string_view text : {
           "heading\r\nM  src/a.rs\nM  src/b.rs\nM  src/c.rs",       // three entries, four needed
           "M  src/a.rs\nM  src/b.rs\nM  docs/x.md\nM  docs/y.md\n",  // common depth 0
           "M  docs/x.md\nM  src/a.rs\nM  src/b.rs\nM  src/c.rs\nM  src/d.rs\n",  // left at the second path
       }) {
    std::vector<bool> in_tree{true};
    EXPECT_EQ(restructure_as_tree(text, config, &in_tree), text);
    EXPECT_TRUE(in_tree.empty()) << text;
  }
  // Deeper than the cap: the listing comes back as it was.
  std::string deep_dir;
  // Makes kMaxTreeDepth directories, so with the file name a path has kMaxTreeDepth + 1 segments,
  // one over the cap.
  for (size_t i = 0; i < kMaxTreeDepth; ++i) deep_dir += "d/";
  std::string deep;
  for (int i = 0; i < 4; ++i) deep += "M  " + deep_dir + "f" + std::to_string(i) + ".c\n";
  EXPECT_EQ(restructure_as_tree(deep, config), deep);
  // One level less is rendered.
  std::string ok;
  // substr(2) cuts one "d/" off the front, which leaves exactly kMaxTreeDepth segments, file name
  // included.
  for (int i = 0; i < 4; ++i) ok += "M  " + deep_dir.substr(2) + "f" + std::to_string(i) + ".c\n";
  EXPECT_NE(restructure_as_tree(ok, config), ok);
}

TEST(TreeRestructure, ShapesOfTheTree) {
  struct Case {
    const char* label;
    std::string_view listing;
    TreeRestructureConfig config;
    std::string_view expected;
  };
  TreeRestructureConfig unsorted = loose();
  unsorted.sort_children = false;
  unsorted.collapse_single_child = false;
  // A directory whose only child is a plain directory shares one label with it, as in dir/sub. A
  // node that is itself an entry keeps its own line even when it has children, so b stays apart
  // from src/a. Sorting puts directories first and counts such an entry as a file.
  const std::vector<Case> cases = {
      {"heading dropped, last tag wins", "Changes:\nM  src/a.rs\nA  src/a.rs extra\n", loose(),
       "└─ src\n   └─ A a.rs extra\n"},
      {"leaf with a child sorts among files", "s/b\ns/b/c\ns/a.c\ns/d/e.c\n", loose(),
       "└─ s\n   ├─ d\n   │  └─ e.c\n   ├─ a.c\n   └─ b\n      └─ c\n"},
      {"a leaf child is never merged", "src/a/b\nsrc/a/b/c\n", loose(), "└─ src/a\n   └─ b\n      └─ c\n"},
      {"backslashes and empty segments", "dir\\sub\\f.txt\n/dir//sub/g.txt\n", loose(),
       "└─ dir/sub\n   ├─ f.txt\n   └─ g.txt\n"},
      {"ascii style", "a/x.c\na/y.c\n", loose(TreeStyle::Ascii), "`- a\n   |- x.c\n   `- y.c\n"},
      {"plain style", "a/b/x.c\na/y.c\n", loose(TreeStyle::Plain), "  a\n    b\n      x.c\n    y.c\n"},
      {"unsorted keeps insertion order", "a/z.c\na/b/x.c\na/m.c\n", unsorted,
       "└─ a\n   ├─ z.c\n   ├─ b\n   │  └─ x.c\n   └─ m.c\n"},
      {"nothing matches", "no paths\nhere\n", [] {
         // With no minimum to fail, a listing without any path gives an empty tree, not the text
         // itself.
         auto c = loose();
         c.path_pattern = std::string(kDefaultPathPattern);
         return c;
       }(),
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(restructure_as_tree(c.listing, c.config), c.expected) << c.label;
}

TEST(TreeRestructure, InvalidPatternFallsBackToTheDefault) {
  // The group is never closed, so the pattern cannot compile, yet a tree is still expected and not
  // an error or the bare input.
  TreeRestructureConfig c = loose();
  c.path_pattern = "([unbalanced";
  // The default pattern needs a dot and an extension: "src/dir" alone does not match.
  EXPECT_EQ(restructure_as_tree("M src/a.rs\nM src/dir\nM src/b.rs\n", c), "└─ src\n   ├─ M a.rs\n   └─ M b.rs\n");
}

TEST(TreeRestructure, ParseLine) {
  const ql::core::utils::Regex pattern(kVcsPathPattern);
  // Text before the path becomes the tag and text after it the note, both without their outer
  // blanks.
  const auto e = parse_line("  M  src/core/a.rs  (moved) ", pattern);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->segments, (std::vector<std::string>{"src", "core", "a.rs"}));
  EXPECT_EQ(e->tag, "M");
  EXPECT_EQ(e->note, "(moved)");
  EXPECT_FALSE(parse_line("no separator here", pattern).has_value());
  // This pattern matches src/a but has no capture group to mark the path, so the line gives no
  // entry.
  const ql::core::utils::Regex no_group("[a-z]+/[a-z]+");
  EXPECT_FALSE(parse_line("src/a", no_group).has_value());
}

// parse_vcs_line takes no pattern, yet must give the same entry as parse_line with
// kVcsPathPattern. A change to what one accepts needs the same change in the other.
TEST(TreeRestructure, VcsScanAgreesWithThePattern) {
  const ql::core::utils::Regex pattern(kVcsPathPattern);
  std::vector<std::string> lines = {"",          "a/b",      "/a",          "a/",       "//a",      "///",
                                    "x /a b/ c", "M  src/a.c", "a\\b.c",    "a/b.c.d e", "\xc3\xa9/a b/\xc3\xa9",
                                    "-/-",       "R old/a.c -> new/b.c", "..", "a:b/c", "(src/x) y/z"};
  // Random lines over path bytes, separators, blanks, punctuation and bytes of other characters.
  const std::string alphabet = "ab9_.-/\\ :()\t\xc3\xa9";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // Lengths run from 0 to 13 bytes. The two bytes of "é" are drawn one by one, so broken UTF-8
    // turns up too.
    for (unsigned n = rng() % 14; n > 0; --n) line += alphabet[rng() % alphabet.size()];
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    const auto scanned = parse_vcs_line(line);
    const auto matched = parse_line(line, pattern);
    // A mismatch has to end the test here, because the next line checks only scanned before it
    // reads both results.
    ASSERT_EQ(scanned.has_value(), matched.has_value()) << line;
    if (scanned) EXPECT_EQ(*scanned, *matched) << line;
  }
}
