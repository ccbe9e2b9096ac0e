#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/path_optimizer/path_optimizer.hpp"
#include "time_limit.hpp"

using namespace ql::core::path_optimizer;
using ql::core::dictionary_manager::DictionaryManager;
using ql::core::dictionary_manager::KeyKind;

namespace {

std::string optimize(std::string_view text, const PathDictionaryOptions& options = {}) {
  return optimize_path_dictionary_blocks_with_options(text, options);
}

// The block entries of an optimised text ("paths: k=v; ..." as its last line), and the text before it.
std::pair<std::string, std::vector<PathEntry>> split_block(const std::string& text) {
  const size_t at = text.rfind("paths: ");
  if (at == std::string::npos) return {text, {}};
  std::vector<PathEntry> entries;
  std::string_view rest = std::string_view(text).substr(at + 7);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  while (!rest.empty()) {
    const size_t semi = rest.find("; ");
    const std::string_view piece = rest.substr(0, semi);
    const size_t eq = piece.find('=');
    entries.push_back({std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 2);
  }
  return {text.substr(0, at), entries};
}

// The optimised text with its block expanded back into it.
std::string expand_back(const std::string& optimized) {
  auto [body, entries] = split_block(optimized);
  return replace_all_path_tokens(body, entries);
}

}  // namespace

TEST(TokenBoundary, ReplacesOnlyWholeKeys) {
  struct Case {
    std::string_view text, expected;
  };
  const std::vector<Case> cases = {
      {"$P1/src", "/usr/src"},   {"x$P1", "x/usr"},        {"($P1)", "(/usr)"},
      {"$P12 $P1-old $P1_b $P1x", "$P12 $P1-old $P1_b $P1x"}, {"$P1", "/usr"},
      {"$P1.$P1:$P1", "/usr./usr:/usr"}, {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(token_boundary::replace_path_token_boundary(c.text, "$P1", "/usr"), c.expected) << c.text;
    EXPECT_EQ(token_boundary::contains_path_token_boundary(c.text, "$P1"), c.expected != c.text) << c.text;
  }
  // An inserted value is not searched again.
  EXPECT_EQ(token_boundary::replace_path_token_boundary("$P1 $P1", "$P1", "$P1/$P1"), "$P1/$P1 $P1/$P1");
}

TEST(TokenBoundary, FindAnyByteAgreesWithFindFirstOf) {
  // Sets of one to nine bytes over random texts of a small alphabet, from every start (the steps of
  // thirty-two and sixteen bytes, the text's last sixteen read again, a text too short for one): the place
  // the library's search gives.
  std::mt19937 rng(7);
  const std::string_view alphabet = "ab[%&\\\x1b\n-_.z";
  const std::vector<std::string_view> sets = {"[",      "[%",      "%&[",       "\x1b\\%&", "\x1b\\%&[",
                                              "ab\n-_.", "[%&\\\x1bz.", "-_.z\n[%&", "ab[%&-_.z"};
  for (int round = 0; round < 200; ++round) {
    std::string text(static_cast<size_t>(rng() % 100), ' ');
    for (char& c : text) c = rng() % 3 == 0 ? alphabet[rng() % alphabet.size()] : 'q';
    for (std::string_view set : sets) {
      for (size_t from = 0; from <= text.size() + 1; ++from) {
        ASSERT_EQ(token_boundary::find_any_byte(text, set, from), std::string_view(text).find_first_of(set, from))
            << text << " / " << set << " from " << from;
      }
    }
  }
}

TEST(PathOptimizer, KeyIdsAndTokenEstimate) {
  EXPECT_EQ(path_key_id("$P1"), 1u);
  EXPECT_EQ(path_key_id("$P+42"), 42u);
  EXPECT_EQ(path_key_id("$P007"), 7u);
  EXPECT_EQ(path_key_id("$P18446744073709551615"), UINT64_MAX);
  for (std::string_view bad : {"$P", "$P+", "$PK7", "$P1a", "$P99999999999999999999", "P1", "$M1"}) {
    EXPECT_EQ(path_key_id(bad), UINT64_MAX) << bad;
  }
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("src"), 1u);
  EXPECT_EQ(estimate_tokens("src/core"), 2u);
  EXPECT_EQ(estimate_tokens("src/core/engine"), 4u);
  EXPECT_EQ(estimate_tokens("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 2u);  // five characters, ten bytes
}

TEST(PathOptimizer, ParsesPathLines) {
  struct Case {
    std::string_view line;
    std::optional<std::vector<std::string_view>> expected;  // status, path, suffix
  };
  using V = std::vector<std::string_view>;
  const std::vector<Case> cases = {
      {"?? new/file.txt", V{"?? ", "new/file.txt", ""}},
      {"M  src/a.c", V{"M ", "src/a.c", ""}},
      {" M src/a.c", V{" M ", "src/a.c", ""}},
      {"  src/a.c", V{"  ", "src/a.c", ""}},
      {"MM src/a.c", V{"MM ", "src/a.c", ""}},
      {"M  vendor/lib (new commits)", V{"M ", "vendor/lib", " (new commits)"}},
      {"I moved lib/x away", V{"I ", "moved lib/x away", ""}},
      {"src/bare/path.c  ", V{"", "src/bare/path.c", ""}},
      {".hidden", V{"", ".hidden", ""}},
      {"M ", std::nullopt},
      {"commit abc/def", std::nullopt},
      {"diff --git/a", std::nullopt},
      {"paths: $P1=/x", std::nullopt},
      {"plainword", std::nullopt},
      {"has/slash but spaces", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_vcs_path_line(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->status_prefix, (*c.expected)[0]) << c.line;
    EXPECT_EQ(got->path, (*c.expected)[1]) << c.line;
    EXPECT_EQ(got->suffix, (*c.expected)[2]) << c.line;
  }
}

TEST(PathOptimizer, PrefixCandidates) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"/usr/include/sys/types.h", {"/usr", "/usr/include", "/usr/include/sys"}},
      {"src/a.c", {"src"}},
      {"a.c", {}},
      {"//net/share/x", {"//net", "//net/share"}},
      {"src/dir/", {"src"}},
      {"a//b/c", {"a"}},  // after a doubled '/' no prefix begins the path
      {"old/a -> new/a", {}},
      {"/", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    for (size_t len : generate_prefix_candidates(c.path)) got.push_back(c.path.substr(0, len));
    EXPECT_EQ(got, c.expected) << c.path;
  }
}

TEST(PathOptimizer, DeepPathCandidatesAreLinear) {
  std::string path;
  for (int i = 0; i < 20000; ++i) path += "/seg";
  const auto start = std::chrono::steady_clock::now();
  const auto lengths = generate_prefix_candidates(path);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(lengths.size(), 19999u);
  EXPECT_EQ(lengths.front(), 4u);
  EXPECT_EQ(lengths.back(), path.size() - 4);
  EXPECT_LT(elapsed, ql_test::time_limit(std::chrono::milliseconds(200)));

  // The optimiser over two lines holding such a path stays fast as well.
  const std::string text = "M " + path + "/a.c\nM " + path + "/b.c\npaths: $P9=/x\n";
  const auto t0 = std::chrono::steady_clock::now();
  const std::string out = optimize(text);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, ql_test::time_limit(std::chrono::seconds(2)));
  EXPECT_EQ(expand_back(out), "M " + path + "/a.c\nM " + path + "/b.c\n");
}

TEST(PathOptimizer, TextsWithoutUsableBlockComeBackByteForByte) {
  for (std::string_view text : {"M  src/core/a.c\r\nM  src/core/b.c\r\nM  src/core/c.c\r\n",
                                "M  src/core/a.c\nM  src/core/b.c\npaths: nothing here\n",
                                "paths: $X1=/a; =b; $P2=\n", ""}) {
    EXPECT_EQ(optimize(text), text);
  }
  PathDictionaryOptions off;
  off.enabled = false;
  const std::string with_block = "M  src/core/engine/a.c\nM  src/core/engine/b.c\npaths: $P9=/x\n";
  EXPECT_EQ(optimize(with_block, off), with_block);
}

TEST(PathOptimizer, WorkedExample) {
  const std::string text =
      "M  src/core/engine/alpha.c\nM  src/core/engine/beta.c\nM  src/core/engine/gamma.c\npaths: $P9=/old/tree\n";
  EXPECT_EQ(optimize(text), "M $P1/alpha.c\nM $P1/beta.c\nM $P1/gamma.c\npaths: $P1=src/core/engine\n");
  // CRLF line ends come out as LF.
  std::string crlf = text;
  for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.insert(p, "\r");
  EXPECT_EQ(optimize(crlf), optimize(text));
}

TEST(PathOptimizer, ExpansionOrderAndFirstDefinition) {
  // "$P2" refers to "$P1": it is expanded first.
  EXPECT_EQ(optimize("see $P2/stdio.h\npaths: $P1=/usr; $P2=$P1/include\n"), "see /usr/include/stdio.h");
  // The first definition of a key wins.
  EXPECT_EQ(optimize("x $P1/a\npaths: $P1=/first\npaths: $P1=/second\n"), "x /first/a");
  // Later definitions are dropped before expansion, also one that names its own key.
  EXPECT_EQ(optimize("x $P1/a $P2/b\npaths: $P1=/first; $P2=/two\npaths: $P1=$P1/second; $P2=$P2$P2\n"),
            "x /first/a /two/b");
  // Keys are replaced only at a boundary.
  EXPECT_EQ(optimize("$P12 $P1-old $P1/src ($P1)\npaths: $P1=/usr\n"), "$P12 $P1-old /usr/src (/usr)");
}

TEST(PathOptimizer, GainThresholds) {
  // A prefix of n characters used u times: with the defaults a key costs its own tokens plus one.
  struct Case {
    std::string_view dir;
    int uses;
    bool keyed;
  };
  const std::vector<Case> cases = {
      {"abcd", 9, false},          // at most four characters: never
      {"abcdefgh", 2, false},      // five to eight: three uses needed
      {"abcdefgh", 3, true},
      {"abcdefghijkl", 2, true},   // nine to twelve: two uses, gain 0
      {"abcdefghijkl", 1, false},  // one use never pays
  };
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < c.uses; ++i) text += std::string(c.dir) + "/f" + std::to_string(i) + ".c\n";
    text += "paths: $P9=/x\n";
    const std::string out = optimize(text);
    EXPECT_EQ(out.find("$P1/f0.c") != std::string::npos, c.keyed) << c.dir << " x" << c.uses << ": " << out;
  }
}

TEST(PathOptimizer, NothingPaysGivesExpandedLinesWithoutBlock) {
  EXPECT_EQ(optimize("M  a/b.c\n\nline $P3\nrest\npaths: $P3=/opt/x\n"), "M  a/b.c\n\nline /opt/x\nrest");
}

TEST(PathOptimizer, RenamesAreNotRewritten) {
  const std::string text =
      "R  src/core/engine/a.c -> src/core/engine/b.c\nR  src/core/engine/c.c -> src/core/engine/d.c\n"
      "paths: $P7=/x\n";
  EXPECT_EQ(optimize(text), "R  src/core/engine/a.c -> src/core/engine/b.c\nR  src/core/engine/c.c -> "
                            "src/core/engine/d.c");
}

TEST(PathOptimizer, RoundTripsThroughItsOwnBlock) {
  // Single-space status columns and no trailing blanks: expanding the block gives the lines back.
  std::vector<std::string> texts;
  {
    std::string t;
    for (int d = 0; d < 6; ++d) {
      for (int f = 0; f < 5; ++f) {
        t += "M /home/dev/project/src/module" + std::to_string(d) + "/sub/file" + std::to_string(f) + ".cpp\n";
      }
    }
    texts.push_back(t);
  }
  {
    std::string t;
    for (int i = 0; i < 40; ++i) {
      t += (i % 3 == 0 ? "?? " : "A ") + std::string("usr/include/sys/") + (i % 2 ? "deep/er/" : "") + "h" +
           std::to_string(i) + ".h" + (i % 5 == 0 ? " (new)" : "") + "\n";
    }
    t += "plain prose line\n";
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const std::string once = optimize(t + "paths: $P99=/unused\n");
    ASSERT_NE(once.find("paths: "), std::string::npos) << once;
    EXPECT_LT(once.size(), t.size());
    EXPECT_EQ(expand_back(once), t);
    // A second pass over its own output gives the same text again.
    EXPECT_EQ(optimize(once), once);
  }
}

TEST(PathOptimizer, SecondPassExtendsKeysAndFoldsSingleUseOnes) {
  // The first pass keys "/opt/vendor/toolkit" (five lines); three of them share "include/sys" below it.
  std::string text;
  for (int i = 0; i < 3; ++i) text += "M /opt/vendor/toolkit/include/sys/f" + std::to_string(i) + ".h\n";
  text += "M /opt/vendor/toolkit/a.h\nM /opt/vendor/toolkit/b.h\n";
  const std::string out = optimize(text + "paths: $P9=/x\n");
  EXPECT_EQ(expand_back(out), text);
  PathDictionaryOptions no_second;
  no_second.second_pass = false;
  const std::string first_only = optimize(text + "paths: $P9=/x\n", no_second);
  EXPECT_EQ(expand_back(first_only), text);
  EXPECT_LE(out.size(), first_only.size());
}

TEST(PathOptimizer, OptionsAndPresets) {
  EXPECT_EQ(current_path_dictionary_options(), PathDictionaryOptions{});
  EXPECT_EQ(path_dictionary_preset(1), PathDictionaryOptions{});
  EXPECT_EQ(path_dictionary_preset(7), PathDictionaryOptions{});
  const PathDictionaryOptions p0 = path_dictionary_preset(0);
  EXPECT_EQ(p0.key_cost, 1u);
  EXPECT_EQ(p0.min_total_gain, 1u);
  EXPECT_EQ(p0.second_pass_use_overhead, 2u);
  EXPECT_FALSE(p0.second_pass);
  EXPECT_TRUE(p0.enabled);
  const PathDictionaryOptions p2 = path_dictionary_preset(2);
  EXPECT_EQ(p2.second_pass_use_overhead, 0u);
  EXPECT_EQ(p2.key_cost, 0u);
  // Preset 0's minimum total gain turns a gain-0 prefix down.
  const std::string text = "abcdefghijkl/a.c\nabcdefghijkl/b.c\npaths: $P9=/x\n";
  EXPECT_NE(optimize(text).find("$P1"), std::string::npos);
  EXPECT_EQ(optimize(text, p0), "abcdefghijkl/a.c\nabcdefghijkl/b.c");
}

// ---- inline path dictionary ----

namespace {

PathDictionaryOptions list_all() {
  PathDictionaryOptions o;
  o.min_token_occurrences = 1;
  return o;
}

}  // namespace

TEST(InlinePathDictionary, UnchangedWhenNothingIsListed) {
  auto manager = DictionaryManager::create();
  const std::string key = manager->get_or_add_path("src/core/engine/alpha.c");
  PathDictionaryOptions off = list_all();
  off.enabled = false;
  const std::string text = "M  " + key + "\nM  " + key + "\n";
  EXPECT_EQ(append_optimized_inline_path_dictionary_with_options(text, manager, off), text);
  EXPECT_EQ(append_optimized_inline_path_dictionary_with_options(text, nullptr, list_all()), text);
  EXPECT_EQ(append_optimized_inline_path_dictionary_with_options("no keys here\n", manager, list_all()),
            "no keys here\n");
  // Keys the manager does not know, and look-alikes that are no keys.
  for (std::string_view t : {"M  $P77\n", "$P12abc $P3-x $P $Px\n"}) {
    EXPECT_EQ(append_optimized_inline_path_dictionary_with_options(t, manager, list_all()), t);
  }
  // A key met once is listed only when one occurrence is enough.
  const std::string once = "see " + key + " here\n";
  EXPECT_EQ(append_optimized_inline_path_dictionary_with_options(once, manager, PathDictionaryOptions{}), once);
  EXPECT_EQ(append_optimized_inline_path_dictionary_with_options(once, manager, list_all()),
            "see src/core/engine/alpha.c here");
}

TEST(InlinePathDictionary, RenumbersOntoNumbersNoManagerKeyCarries) {
  auto manager = DictionaryManager::create();
  std::vector<uint64_t> low;
  for (uint64_t n = 1; n <= 56; ++n) low.push_back(n);
  manager->reserve_numbers(KeyKind::Path, low);
  ASSERT_EQ(manager->get_or_add_path("src/core/engine/alpha.c"), "$P57");
  ASSERT_EQ(manager->get_or_add_path("src/core/engine/beta.c"), "$P58");

  const std::string out =
      append_optimized_inline_path_dictionary_with_options("M  $P57\nM  $P58\n", manager, list_all());
  const auto [body, entries] = split_block(out);
  ASSERT_EQ(entries.size(), 1u) << out;
  EXPECT_EQ(entries[0].value, "src/core/engine");
  EXPECT_EQ(body, "M " + entries[0].key + "/alpha.c\nM " + entries[0].key + "/beta.c\n");
  EXPECT_EQ(expand_back(out), "M src/core/engine/alpha.c\nM src/core/engine/beta.c\n");
  // The manager keeps its numbering and never names the block's key.
  const auto dict = manager->snapshot();
  EXPECT_EQ(dict.paths.at("$P57"), "src/core/engine/alpha.c");
  EXPECT_FALSE(dict.paths.contains(entries[0].key));
  EXPECT_NE(manager->get_or_add_path("another/long/path"), entries[0].key);
}

TEST(InlinePathDictionary, KeysStayDisjointFromAManagerHoldingP1) {
  // The manager's "$P1" names another path and stays unexpanded in the text (met once, not listed).
  auto manager = DictionaryManager::create();
  ASSERT_EQ(manager->get_or_add_path("/elsewhere/entirely"), "$P1");
  std::string text = "see $P1 first\n";
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back("/home/dev/project/src/file" + std::to_string(i) + ".c");
    const std::string key = manager->get_or_add_path(paths.back());
    text += "M  " + key + "\nW  " + key + "\n";
  }
  const std::string out = append_optimized_inline_path_dictionary_with_options(text, manager, PathDictionaryOptions{});
  const auto [body, entries] = split_block(out);
  ASSERT_FALSE(entries.empty()) << out;
  const auto dict = manager->snapshot();
  for (const PathEntry& e : entries) {
    EXPECT_FALSE(dict.paths.contains(e.key)) << e.key;
    EXPECT_NE(e.key, "$P1");
  }
  // The block restores the listed paths; the manager's own "$P1" still means its own path.
  const std::string restored = dict.resolve_recursive(expand_back(out));
  std::string expected = "see /elsewhere/entirely first\n";
  for (const auto& p : paths) expected += "M " + p + "\nW " + p + "\n";
  EXPECT_EQ(restored, expected);
}

TEST(InlinePathDictionary, DirectoryKeysInStoredPathsAreExpanded) {
  auto manager = DictionaryManager::create();
  std::string text;
  std::string expected;
  // Two busy directories below one: the snapshot gives it a directory key.
  for (std::string_view sub : {"a", "b"}) {
    for (int i = 0; i < 12; ++i) {
      const std::string path = "/srv/app/releases/current/lib/" + std::string(sub) + "/m" + std::to_string(i) + ".so";
      text += "M  " + manager->get_or_add_path(path) + "\n";
      expected += "M " + path + "\n";
    }
  }
  ASSERT_FALSE(manager->snapshot().directories.empty());
  const std::string out = append_optimized_inline_path_dictionary_with_options(text, manager, list_all());
  EXPECT_EQ(out.find("$D"), std::string::npos) << out;
  EXPECT_EQ(expand_back(out), expected);
}

TEST(PathOptimizer, OneScanExpansionAgreesWithPasses) {
  // Random texts of keys, digits and boundary characters, with blocks of plain and referring values.
  const std::vector<std::string> pieces = {"$P1", "$P2", "$P12", "$P01", "$P", "$", "1", "2", "x", "-", "/", " ",
                                           "_", "P", "$P3"};
  const std::vector<std::string> values = {"/usr", "src/a", "-x", "_y", ".z", "/", "P9", "7up", "$P1/inc", "q$P2"};
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t i = 0, n = rng() % 12; i < n; ++i) text += pieces[rng() % pieces.size()];
    std::vector<PathEntry> entries;
    for (size_t i = 0, n = rng() % 5; i < n; ++i) {
      entries.push_back({"$P" + std::to_string(rng() % 4 ? 1 + rng() % 3 : 12), values[rng() % values.size()]});
    }
    ASSERT_EQ(replace_all_path_tokens(text, entries), replace_all_path_tokens_by_passes(text, entries))
        << text << " / " << entries.size();
    // Read where they are, the entries expand the same.
    ASSERT_EQ(replace_all_path_tokens(text, std::span<const PathEntry>(entries)), replace_all_path_tokens_by_passes(text, entries))
        << text << " / " << entries.size();
    // Counting the keys as it expands, too; the counts are each key's spellings ("$P" and all its digits),
    // given to the first entry of that key, or nothing when the one scan does not take the entries.
    std::vector<uint64_t> uses(entries.size(), 0);
    bool counted = false;
    ASSERT_EQ(replace_all_path_tokens(text, std::span<const PathEntry>(entries), uses, counted),
              replace_all_path_tokens_by_passes(text, entries))
        << text << " / " << entries.size();
    std::vector<uint64_t> spelled(entries.size(), 0);
    for (size_t at = text.find("$P"); counted && at != std::string::npos; at = text.find("$P", at + 2)) {
      size_t end = at + 2;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].key == text.substr(at, end - at)) {
          ++spelled[i];
          break;
        }
      }
    }
    ASSERT_EQ(uses, spelled) << text << " / " << entries.size() << (counted ? " counted" : " not counted");
    const bool plain = std::all_of(entries.begin(), entries.end(), [](const PathEntry& e) {
      return e.value.find('$') == std::string::npos && e.value.front() != 'P' && !(e.value.front() >= '0' && e.value.front() <= '9');
    });
    ASSERT_EQ(counted, plain && !entries.empty()) << text << " / " << entries.size();
  }
  // A block of 50,000 plain entries over a text of 50,000 keys stays linear.
  std::string text;
  std::vector<PathEntry> entries;
  for (int i = 1; i <= 50000; ++i) {
    entries.push_back({"$P" + std::to_string(i), "/d" + std::to_string(i)});
    text += "$P" + std::to_string(i) + "/f ";
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string out = replace_all_path_tokens(text, entries);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::seconds(1)));
  EXPECT_TRUE(out.starts_with("/d1/f /d2/f ")) << out.substr(0, 40);
}

namespace {

// Expansion order against a plain stable sort of the entries (longer keys first, then larger ids), with
// keys of equal ids, keys that are no number, and lists both shorter and longer than sixteen entries.
TEST(PathOptimizer, ExpansionOrderAgreesWithAStableSort) {
  const std::vector<std::string> keys = {"$P1", "$P2", "$P12", "$P01", "$P+1", "$Px", "$P", "$P3", "$P21"};
  const std::vector<std::string> values = {"/usr", "src/a", "$P1/inc", "q$P2", "$P12x", "/v", "$P01/w", "$Px/y"};
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::vector<PathEntry> entries;
    for (size_t i = 0, n = rng() % 24; i < n; ++i) entries.push_back({keys[rng() % keys.size()], values[rng() % values.size()]});
    std::string text;
    for (size_t i = 0, n = 1 + rng() % 6; i < n; ++i) text += keys[rng() % keys.size()] + " ";
    std::vector<PathEntry> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const PathEntry& a, const PathEntry& b) {
      if (a.key.size() != b.key.size()) return a.key.size() > b.key.size();
      return path_key_id(a.key) > path_key_id(b.key);
    });
    std::string want = text;
    for (const PathEntry& e : sorted) want = token_boundary::replace_path_token_boundary(want, e.key, e.value);
    ASSERT_EQ(replace_all_path_tokens_by_passes(text, entries), want) << text << " / " << entries.size();
    ASSERT_EQ(replace_all_path_tokens(text, entries), want) << text << " / " << entries.size();
    ASSERT_EQ(replace_all_path_tokens(text, std::span<const PathEntry>(entries)), want) << text << " / " << entries.size();
  }
}

}  // namespace
