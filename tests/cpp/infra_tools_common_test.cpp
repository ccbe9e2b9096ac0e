#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/unicode.hpp"
#include "plugin_test_support.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "time_limit.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace {

using namespace ql::plugins::infra_tools_common;
using ql::core::dictionary_engine::Dictionary;

TEST(InfraToolsCommon, PushAnchorTakesFirstNonBlankLineTrimmed) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"  \n\t\n   ", {}},
      {"\n   word  \nnext", {"word"}},
      {"\r\n first line\r\nsecond", {"first line"}},
      {"\xc2\xa0 nbsp trimmed \xc2\xa0\n", {"nbsp trimmed"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    push_anchor(lines, c.text);
    EXPECT_EQ(lines, c.expected) << c.text;
  }
}

TEST(InfraToolsCommon, IsErrorLineWords) {
  const std::pair<std::string_view, bool> cases[] = {
      {"3 errors found", true},     {"Task FAILED", true},   {"Rollback in progress", true},
      {"PANIC: out of memory", true}, {"Fatality", true},    {"warning: deprecated flag", false},
      {"", false},                  {"all good", false},     {"UPDATE_ROLLBACK_COMPLETE", true},
  };
  for (auto [line, expected] : cases) EXPECT_EQ(is_error_line(line), expected) << line;
}

TEST(InfraToolsCommon, CompactSpaces) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  one   two \t three\tfour  ", "one two three\tfour"},
      {"", ""},
      {"a\t\tb", "a b"},
      {"a \tb", "a b"},
      {"keep\xc2\xa0\xc2\xa0other", "keep\xc2\xa0\xc2\xa0other"},  // only spaces and tabs squeeze
      {"   ", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(compact_spaces(in), out) << in;
}

TEST(InfraToolsCommon, KeepErrorSignal) {
  struct Case {
    std::string_view input, summary, expected;
  };
  const Case cases[] = {
      {"step one\n  Fatal: disk full  \nERROR again\n", "step one", "step one\nFatal: disk full"},
      {"step one\nFatal: x\n", "summary with ErRoR inside", "summary with ErRoR inside"},
      {"step one\nTask FAILED\n", "step one", "step one"},  // failed is no signal here
      {"ok\nkernel panic now\n", "", "\nkernel panic now"},
      {"clean run\n", "clean run", "clean run"},
      {"a\nthread 'main' PANICKED\n\xc3\xa9rror\n", "a", "a\nthread 'main' PANICKED"},  // any case, ASCII only
      {"\xc3\x89RROR\n", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(keep_error_signal(c.input, std::string(c.summary)), c.expected) << c.input;
}

TEST(InfraToolsCommon, FallbackIfAnchorOnly) {
  EXPECT_EQ(fallback_if_anchor_only({"anchor"}, "anchor\nrest\n"), "anchor\nrest\n");
  EXPECT_EQ(fallback_if_anchor_only({}, " \n"), " \n");
  EXPECT_EQ(fallback_if_anchor_only({"anchor", "fact"}, "whatever\n"), "anchor\nfact");
}

Dictionary small_dictionary() {
  Dictionary d;
  d.paths["$P3"] = "/usr/lib/very/long";
  d.packages["$PK12"] = "org.example.pkg";
  d.macros["$M2"] = "macro with $P3 inside";
  return d;
}

TEST(InfraToolsCommon, DecompressWithDictResolvesWholeTokensOnly) {
  const Dictionary d = small_dictionary();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"at $P3/x.so and $PK12.", "at /usr/lib/very/long/x.so and org.example.pkg."},
      {"$M2", "macro with /usr/lib/very/long inside"},
      {"$P4 unknown, $99 digits only, $p3 lower", "$P4 unknown, $99 digits only, $p3 lower"},
      // A longer run is another word: the user's "$P3x" or "$P3_a" is not the token "$P3".
      {"$P3x $P3_a $P31 $P3\xc3\xa9", "$P3x $P3_a $P31 $P3\xc3\xa9"},
      {"no dollar here", "no dollar here"},
      {"$ alone $", "$ alone $"},
      {"end $P3", "end /usr/lib/very/long"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(decompress_with_dict(in, d), out) << in;
  EXPECT_FALSE(resolve_dict_tokens("$P4 and $x", d, 1 << 20).has_value());
}

TEST(InfraToolsCommon, ResolutionStopsAtTheBudget) {
  Dictionary d;
  d.macros["$M1"] = std::string(64 << 10, 'v');
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "$M1\n";
  const size_t budget = size_t{1} << 20;
  const auto start = std::chrono::steady_clock::now();
  auto out = resolve_dict_tokens(text, d, budget);
  ASSERT_TRUE(out.has_value());
  EXPECT_LE(out->size(), budget + text.size());
  const std::string resolved_line = d.macros["$M1"] + "\n";
  EXPECT_EQ(out->substr(0, resolved_line.size()), resolved_line);
  EXPECT_TRUE(out->ends_with("$M1\n$M1\n"));  // the rest as written
  // Within the default budget too: bounded output, and each value resolved once.
  const std::string whole = decompress_with_dict(text, d);
  EXPECT_LE(whole.size(), Dictionary::default_resolve_budget(text.size()) + text.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, ql_test::time_limit(std::chrono::seconds(5)));
}

// Rehydration runs every summary plugin's restore over the whole text in turn: a text that does not
// resolve whole within one pass's budget is left as it is, so chained passes cannot grow it pass by pass.
TEST(InfraToolsCommon, ChainedRestoresDoNotCompound) {
  Dictionary d;
  d.macros["$M1"] = std::string(64 << 10, 'v');
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "$M1 ";
  std::string out = text;
  for (int pass = 0; pass < 8; ++pass) out = decompress_with_dict(out, d);
  EXPECT_EQ(out, text);
  // Within the budget every token resolves in the first pass; later passes change nothing.
  std::string small = "$M1 and $M1\n";
  const std::string once = decompress_with_dict(small, d);
  EXPECT_EQ(once, d.macros["$M1"] + " and " + d.macros["$M1"] + "\n");
  EXPECT_EQ(decompress_with_dict(once, d), once);
}

TEST(InfraToolsCommon, AsciiWordsMatchAsciiCaseOnly) {
  const AsciiWords words = {"kelvin", "::group::", "[ci]"};
  EXPECT_TRUE(words.found_in("temperature in KELVIN"));
  EXPECT_TRUE(words.found_in("x ::GROUP:: y"));
  EXPECT_TRUE(words.found_in("[CI] build"));
  EXPECT_FALSE(words.found_in("\xe2\x84\xaa" "elvin"));  // KELVIN SIGN is not an ASCII K
  EXPECT_FALSE(words.found_in("c i"));
  EXPECT_FALSE(AsciiWords({}).found_in("anything"));
}

// Whether the upper halves of the vector registers are in use (bit 2 of XINUSE); nullopt where the
// processor cannot tell.
std::optional<bool> vector_upper_halves_in_use() {
#if defined(__x86_64__) && defined(__GNUC__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(0xD, 1, &eax, &ebx, &ecx, &edx) == 0 || (eax & (1u << 2)) == 0) return std::nullopt;
  if (!__builtin_cpu_supports("avx2")) return std::nullopt;
  uint32_t lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
  return (lo & 4u) != 0;
#else
  return std::nullopt;
#endif
}

// A scan that finds a word thirty-two bytes at a time leaves the vector registers as it found them: code
// built for any processor that runs after it with their upper halves in use pays on every switch to the
// C library's vector code (exp took twenty times as long).
TEST(InfraToolsCommon, AsciiWordsLeaveNoVectorRegisterHalvesInUse) {
  const AsciiWords words = {"error", "warning:"};
  const std::string found = std::string(40, '.') + " error here " + std::string(40, '.');
  const std::string missed(100, '.');
  for (const std::string* text : {&found, &missed}) {
    ASSERT_EQ(words.found_in(*text), text == &found);
    const std::optional<bool> in_use = vector_upper_halves_in_use();
    if (!in_use) GTEST_SKIP() << "the processor does not tell";
    EXPECT_FALSE(*in_use) << (text == &found ? "after a word was found" : "after none was");
  }
}

// Where each word of `words` occurs in `text`, ASCII letters in either case: [start, end).
std::vector<std::pair<size_t, size_t>> occurrences_of(const std::vector<std::string>& words, const std::string& text) {
  std::vector<std::pair<size_t, size_t>> occurrences;
  std::string lower;
  ascii_lower_into(text, lower);
  for (const std::string& w : words) {
    std::string lw;
    ascii_lower_into(w, lw);
    for (size_t at = lower.find(lw); at != std::string::npos; at = lower.find(lw, at + 1)) occurrences.emplace_back(at, at + lw.size());
  }
  return occurrences;
}

// What is wrong with the anchor `set` gives from some place of `text` (empty when nothing is): from every
// place, the anchor lies inside an occurrence and no occurrence lies wholly between the place and the
// anchor; none is given only when no occurrence starts at or after the place.
std::string anchor_fault(const AsciiWords& set, const std::vector<std::pair<size_t, size_t>>& occurrences,
                         const std::string& text) {
  for (size_t from = 0; from <= text.size(); ++from) {
    const size_t at = set.anchor_at_or_after(text, from);
    bool starts_after = false, inside = false, skipped = false;
    for (const auto& [start, end] : occurrences) {
      starts_after = starts_after || start >= from;
      inside = inside || (at != std::string_view::npos && start <= at && at < end);
      skipped = skipped || (at != std::string_view::npos && start >= from && end <= at);
    }
    const bool right = at == std::string_view::npos ? !starts_after : at >= from && inside && !skipped;
    if (!right) return text + " from " + std::to_string(from) + " at " + std::to_string(at);
  }
  return {};
}

// A random text of fewer than `max_bytes` bytes of `filler`, with fewer than `max_words` words of `list`
// planted at random places, each in either case.
std::string planted_text(std::mt19937& rng, const std::vector<std::string_view>& list, std::string_view filler,
                         unsigned max_bytes, unsigned max_words) {
  std::string text(static_cast<size_t>(rng() % max_bytes), ' ');
  for (char& c : text) c = filler[rng() % filler.size()];
  for (int k = static_cast<int>(rng() % max_words); k > 0 && !text.empty(); --k) {
    std::string w(list[rng() % list.size()]);
    if (rng() % 2) std::transform(w.begin(), w.end(), w.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    text.replace(rng() % text.size(), 0, w);
  }
  return text;
}

TEST(InfraToolsCommon, AsciiWordsAnchorIsInsideTheFirstWordFromAPlace) {
  // Random texts with words planted in either case, long enough for every scan (32, 16 and 1 bytes at a
  // time): from every place, the anchor given lies inside an occurrence, and no occurrence lies wholly
  // between the place and the anchor; none is given only when no occurrence starts at or after the place.
  const std::vector<std::string_view> list = {"key", "token", "://", "-----BEGIN ", "sig="};
  const AsciiWords words(list);
  std::mt19937 rng(11);
  const std::string_view filler = "abcdefgkoty:/-=_ \n";
  for (int round = 0; round < 60; ++round) {
    const std::string text = planted_text(rng, list, filler, 120, 4);
    const auto occurrences = occurrences_of(std::vector<std::string>(list.begin(), list.end()), text);
    EXPECT_EQ(words.found_in(text), !occurrences.empty()) << text;
    EXPECT_EQ(anchor_fault(words, occurrences, text), "");
  }
}

// A minimal member of the family: keeps the lines with error words.
class ErrorLinePlugin final : public ToolSummaryPlugin {
 public:
  ErrorLinePlugin() : ToolSummaryPlugin({"error_lines", 90}, words()) {}

 protected:
  std::string compact(std::string_view clean, DictionaryEngine&) const override {
    std::vector<std::string> lines;
    push_anchor(lines, clean);
    ql::core::utils::for_each_line(clean, [&](const ql::core::utils::TextLine& line) {
      const std::string_view t = ql::core::utils::trim(line.content);
      if (is_error_line(t)) lines.push_back(compact_spaces(t));
      return true;
    });
    return fallback_if_anchor_only(std::move(lines), clean);
  }

 private:
  static const AsciiWords& words() {
    static const AsciiWords kWords = {"mytool"};
    return kWords;
  }
};

TEST(ToolSummaryPlugin, DetectReportsFixedConfidence) {
  ErrorLinePlugin plugin;
  auto yes = plugin.detect(ql::test::slice_of("running MyTool v2"));
  auto no = plugin.detect(ql::test::slice_of("something else"));
  EXPECT_TRUE(yes.claims);
  EXPECT_FALSE(no.claims);
  EXPECT_FLOAT_EQ(yes.confidence, kSummaryConfidence);
  EXPECT_FLOAT_EQ(no.confidence, kSummaryConfidence);
}

TEST(ToolSummaryPlugin, CompressFrame) {
  ErrorLinePlugin plugin;
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      // Nothing recognised: the text without its escape sequences, or unchanged.
      {"mytool \x1b[32mok\x1b[0m\nall fine\n", "mytool ok\nall fine\n"},
      {"mytool ok\nall fine", "mytool ok\nall fine"},
      // A summary keeps the input's final line end.
      {"mytool run\nline one is long enough\nstep   FAILED  now\nmore padding text\n",
       "mytool run\nstep FAILED now\n"},
      {"mytool run\r\nline one is long enough\r\nstep FAILED\r\nmore padding text\r\n", "mytool run\nstep FAILED\r\n"},
      {"mytool run\nline one is long enough\nstep FAILED\nmore padding text", "mytool run\nstep FAILED"},
  };
  for (const Case& c : cases) {
    auto out = ql::test::compress_single_text(plugin, c.input);
    EXPECT_EQ(out.text, c.expected) << c.input;
    EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("error_lines"));
  }
}

TEST(ToolSummaryPlugin, DecompressResolvesTokens) {
  ErrorLinePlugin plugin;
  EXPECT_EQ(plugin.decompress("see $P3\n", small_dictionary()), "see /usr/lib/very/long\n");
}

}  // namespace

namespace {

// The plain definition of the word search: the text's ASCII letters lower-cased, each word sought as a
// substring.
bool lowered_search_finds(const std::vector<std::string>& words, std::string_view text) {
  std::string low;
  ascii_lower_into(text, low);
  for (const std::string& w : words) {
    std::string wl;
    ascii_lower_into(w, wl);
    if (!wl.empty() && low.find(wl) != std::string::npos) return true;
  }
  return false;
}

// Each word's group (six groups, dealt in turn), and the groups of the words the plain search finds.
std::pair<std::vector<uint64_t>, uint64_t> groups_found_plainly(const std::vector<std::string>& words,
                                                                std::string_view text) {
  std::vector<uint64_t> tags;
  uint64_t found = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    tags.push_back(uint64_t{1} << (i % 6));
    if (lowered_search_finds({words[i]}, text)) found |= tags.back();
  }
  return {tags, found};
}

// The word search against the plain definition: the text's ASCII letters lower-cased, each word sought
// as a substring. Random texts and word sets over bytes where anchors and cases matter.
TEST(InfraToolsCommon, AsciiWordsAgreeWithLowerCasedSearch) {
  const std::string_view pieces[] = {"a", "B", "p", "Q", ":", " ", "[", "z", "plan", "PLAN:", "\xc3\xa9", "\xe2\x84\xaa", "x"};
  std::mt19937 rng(21);
  auto random_text = [&](int max_pieces) {
    std::string s;
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max_pieces + 1));
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> words;
    const int count = static_cast<int>(rng() % 4);
    for (int i = 0; i < count; ++i) words.push_back(random_text(3));
    const std::vector<std::string_view> views(words.begin(), words.end());
    const AsciiWords set(views);
    for (int t = 0; t < 10; ++t) {
      const std::string text = random_text(12);
      EXPECT_EQ(set.found_in(text), lowered_search_finds(words, text)) << text;
    }
  }
}

// The same over texts long enough for the block-wise scan (words across 16-byte blocks, at the very end,
// after bytes that differ from a letter only in bit 0x20) and over sets with too many anchor bytes for it.
TEST(InfraToolsCommon, AsciiWordsAgreeWithLowerCasedSearchOnLongTexts) {
  const std::string_view pieces[] = {"a", "B", "@", "`", "[", "{", "Z", "z", ":", " ", "\xc3\xa9", "\x80", "qj",
                                     "QJ", "k[", "{Z", "0", "_", "\n", "\t", "mM", "x"};
  std::mt19937 rng(77);
  auto random_text = [&](int min_pieces, int max_pieces) {
    std::string s;
    const int n = min_pieces + static_cast<int>(rng() % static_cast<unsigned>(max_pieces - min_pieces + 1));
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> words;
    const int count = round % 3 == 0 ? 20 + static_cast<int>(rng() % 20) : static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) words.push_back(random_text(1, 3));
    const std::vector<std::string_view> views(words.begin(), words.end());
    const AsciiWords set(views);
    for (int t = 0; t < 10; ++t) {
      std::string text = random_text(0, 90);
      // A word planted at a chosen offset, so that block edges and the text's end are met.
      if (!words.empty() && t % 2 == 0) {
        const std::string& w = words[rng() % words.size()];
        const size_t at = std::min<size_t>(text.size(), 13 + rng() % 8);
        text.insert(at, w);
        if (t % 4 == 0) text += w;
      }
      EXPECT_EQ(set.found_in(text), lowered_search_finds(words, text)) << text;
      // The groups found in one pass are those of the words the plain search finds, each word its group.
      const auto [tags, want] = groups_found_plainly(words, text);
      EXPECT_EQ(set.tags_found(text, tags), want) << text;
      const uint64_t all = static_cast<uint64_t>(round * 7 + t) % 64;
      EXPECT_EQ(set.tags_found(text, tags, all) & all, want & all) << text;
    }
  }
}

// Sets of words of two bytes or more (where the pair after each anchor pair is checked as well), many of
// them sharing bytes, over texts long enough for every scan: each word planted in either case at a block's
// edge, at the text's very end and one byte short of it. Whether a word is found, the groups found, and
// the anchor from every place (inside an occurrence, none passed over) agree with the plain search.
TEST(InfraToolsCommon, AsciiWordsOfSeveralBytesAgreeWithLowerCasedSearch) {
  const std::string_view pieces[] = {"a", "B", "e", "E", "r", ":", " ", "-", "[", "{", "@", "`", "\xc3\xa9", "\n",
                                     "k", "K", "ke", "y:", "er", "ro", "a ", "- "};
  std::mt19937 rng(303);
  auto random_text = [&](size_t min_bytes, size_t max_bytes) {
    std::string s;
    const size_t n = min_bytes + rng() % (max_bytes - min_bytes + 1);
    while (s.size() < n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int round = 0; round < 600; ++round) {
    std::vector<std::string> words;
    const int count = 1 + static_cast<int>(rng() % (round % 2 == 0 ? 40 : 6));
    for (int i = 0; i < count; ++i) words.push_back(random_text(2, 5));
    const std::vector<std::string_view> views(words.begin(), words.end());
    const AsciiWords set(views);
    for (int t = 0; t < 6; ++t) {
      std::string text = random_text(0, 200);
      if (t % 3 != 2) {
        std::string w = words[rng() % words.size()];
        if (rng() % 2) std::transform(w.begin(), w.end(), w.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
        const size_t edges[] = {31, 32, 33, 63, 64, 65, text.size(), text.size() > 0 ? text.size() - 1 : 0};
        text.insert(std::min(text.size(), edges[rng() % std::size(edges)]), w);
      }
      ASSERT_EQ(set.found_in(text), lowered_search_finds(words, text)) << text;
      const auto [tags, want] = groups_found_plainly(words, text);
      ASSERT_EQ(set.tags_found(text, tags), want) << text;
      ASSERT_EQ(anchor_fault(set, occurrences_of(words, text), text), "");
    }
  }
}

// What differs between the anchors tagged_anchors gathers in `text`, with their tags, and those of the
// walk from anchor to anchor (empty when nothing does).
std::string gathered_unlike_walked(const AsciiWords& set, const std::vector<uint64_t>& tags, const std::string& text) {
  std::vector<AsciiWords::TaggedAnchor> walked;
  for (size_t at = set.anchor_at_or_after(text, 0); at != std::string_view::npos; at = set.anchor_at_or_after(text, at + 1)) {
    uint64_t found = 0;
    set.words_anchored_at(text, at, [&](size_t word, size_t) { found |= tags[word]; });
    walked.push_back({at, found});
  }
  std::vector<AsciiWords::TaggedAnchor> gathered;
  set.tagged_anchors(text, tags, gathered);
  if (gathered.size() != walked.size()) {
    return text + ": " + std::to_string(gathered.size()) + " anchors gathered, " + std::to_string(walked.size()) + " walked";
  }
  for (size_t i = 0; i < walked.size(); ++i) {
    if (gathered[i].at != walked[i].at || gathered[i].tags != walked[i].tags) return text + ": anchor " + std::to_string(i) + " differs";
  }
  return {};
}

// Every anchor of a text dense with words, with its words' tags, as one anchor_at_or_after after another
// gives them: the one-pass gathering of the double blocks (words closer than a block apart, several in one
// block, one across a block's edge) and the scans after it agree with the walk, from short texts to ones
// of several double blocks and a tail.
TEST(InfraToolsCommon, AsciiWordsTaggedAnchorsAgreeWithTheWalkFromAnchorToAnchor) {
  const std::vector<std::string_view> list = {"password", "secret_key", "token", "key", "pw"};
  const AsciiWords set(list);
  const std::vector<uint64_t> tags = {1, 2, 4, 8, 16};
  std::mt19937 rng(68);
  const std::string_view filler = "abcdefgkoty=:_ \n";
  for (int round = 0; round < 300; ++round) {
    const std::string text = planted_text(rng, list, filler, 400, 40);
    EXPECT_EQ(gathered_unlike_walked(set, tags, text), "");
  }
}

// Calls `visit(text, at)` for each word of `words` (every other one upper-cased) planted at each place `at`
// of `base`, from its start to its end.
template <class Visit>
void for_each_planting(const std::vector<std::string>& words, const std::string& base, Visit&& visit) {
  for (size_t w = 0; w < words.size(); ++w) {
    std::string word = words[w];
    if (w % 2 == 1) std::transform(word.begin(), word.end(), word.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    for (size_t at = 0; at <= base.size(); ++at) {
      std::string text = base;
      text.insert(at, word);
      visit(text, at);
    }
  }
}

// A set of many words of real letters (more anchor pairs than the block-wise scan has buckets, so that pairs
// share buckets) over lines of a build log: each word, in either case, planted at every place of a text long
// enough for every scan. Whether a word is found and the anchor from every place agree with the plain search.
TEST(InfraToolsCommon, AsciiWordsOfManyPairsFindEveryWordAtEveryPlace) {
  const std::vector<std::string> words = {"-----BEGIN ", "secret", "key", "token", "pass", "pwd", "credential",
                                          "akia", "eyj", "://", "bearer", "authorization", "cookie", "sk-", "ghp_",
                                          "github_pat_", "glpat-", "xox", "xapp-", "aiza", "npm_", "mysql", "sshpass",
                                          "curl", "identified", "add-mask", "sig=", "signature="};
  const std::vector<std::string_view> views(words.begin(), words.end());
  const AsciiWords set(views);
  const std::string log =
      "[12/80] Building CXX object src/CMakeFiles/core.dir/util/strings.cpp.o\n"
      "/usr/bin/c++ -O2 -g -fPIC -Isrc -c src/util/strings.cpp -o strings.cpp.o\n"
      "src/util/strings.cpp:41:7: warning: unused variable 'n' [-Wunused-variable]\n";
  ASSERT_FALSE(lowered_search_finds(words, log));
  for_each_planting(words, log, [&](const std::string& text, size_t at) {
    ASSERT_TRUE(set.found_in(text)) << text;
    if (at % 16 == 0 || at + 2 >= log.size()) ASSERT_EQ(anchor_fault(set, occurrences_of(words, text), text), "");
  });
}

// The double-block scan also tests the byte after a place's pair, against the bytes that follow the pairs
// of its bucket, any byte where a word ends with its pair. Sets mixing such words (two-byte ones, whose pair
// is the whole word) with longer words that share their bytes, each word planted in either case at every
// place of a text whose bytes share halves with the words' (so the third byte is also the text's last, or
// lies past a double block's edge): the anchors gathered in one pass are those of the walk from anchor to
// anchor, and the walk misses no occurrence.
TEST(InfraToolsCommon, AsciiWordsEndingWithTheirPairAreFoundBesideLongerOnes) {
  const std::vector<std::vector<std::string>> sets = {
      {"pw", "pwd", "qj", "qjx", "ai", "xai", "sk", "sk-", "groq", "eyj"},
      {"oq", "oqa", "yj", "yjk", "hp", "ghp_", "hpa", "ql", "mysql", "ke", "key", "kez"},
      {"-----begin ", "://", "sig=", "add-mask", "xox", "xapp-", "npm_", "rk_", "glimt-", "gl", "value", "</"},
  };
  const std::string filler =
      "ha ha @@ co GLIBCXX_3.4 0000000000abcdef T _ZNSt6vectorIiSaIiEE9push_backEOi pa Pa :a rm um "
      "gi si mi `` [[ __cxa_throw qi Oq YJ hP -- :/ sig<<=\n\t";
  for (const std::vector<std::string>& words : sets) {
    const std::vector<std::string_view> views(words.begin(), words.end());
    const AsciiWords set(views);
    std::vector<uint64_t> tags;
    for (size_t w = 0; w < words.size(); ++w) tags.push_back(uint64_t{1} << w);
    for_each_planting(words, filler, [&](const std::string& text, size_t at) {
      ASSERT_EQ(gathered_unlike_walked(set, tags, text), "");
      uint64_t want = 0;
      for (size_t v = 0; v < words.size(); ++v) {
        if (!occurrences_of({words[v]}, text).empty()) want |= tags[v];
      }
      ASSERT_EQ(set.tags_found(text, tags), want) << text;
      if (at % 8 == 0 || at + 3 >= filler.size()) ASSERT_EQ(anchor_fault(set, occurrences_of(words, text), text), "");
    });
  }
}

// A run of hexadecimal digits of a length (those the plugins ask for, and one other) is found wherever it
// stands: across the blocks the text is read in, ending the text, at its start, beside a digit of the
// other case; against a plain count of the run.
TEST(InfraToolsCommon, HexDigitRunFoundWhereverItStands) {
  const auto plain = [](std::string_view text, size_t length, bool upper_too) {
    size_t run = 0;
    for (char c : text) {
      const char folded = upper_too ? static_cast<char>(c | 0x20) : c;
      run = (c >= '0' && c <= '9') || (folded >= 'a' && folded <= 'f') ? run + 1 : 0;
      if (run >= length) return true;
    }
    return false;
  };
  for (size_t before : {0, 1, 50, 63, 64, 65, 100, 127, 128, 190}) {
    for (size_t digits : {11, 12, 13, 31, 32, 33, 39, 40, 63, 64, 65}) {
      for (size_t after : {0, 1, 10, 70}) {
        for (char other : {'F', 'g'}) {
          const std::string text =
              std::string(before, 'x') + std::string(digits / 2, 'c') + std::string(1, other) +
              std::string(digits - digits / 2, '7') + std::string(after, '-');
          for (size_t length : {12, 32, 40, 64}) {
            for (bool upper_too : {false, true}) {
              EXPECT_EQ(has_hex_digit_run(text, length, upper_too), plain(text, length, upper_too))
                  << before << " " << digits << " " << after << " " << other << " " << length << " " << upper_too;
            }
          }
        }
      }
    }
  }
}

// The hex word test against the pattern it stands for, on random texts of hex digits, other word bytes,
// separators and UTF-8 around words of 11 to 65 digits (the lengths on both sides of the bounds).
TEST(InfraToolsCommon, HexWordAgreesWithItsPattern) {
  const ql::core::utils::Regex re(R"re(\b[0-9a-f]{12,64}\b)re");
  const std::string_view pieces[] = {"a", "f", "0", "9", "g", "A", "F", "_", "z", " ", "=", "-", "`", "/",
                                     "\n", "\xc3\xa9", "\x80", "0123456789ab", "deadbeef"};
  std::mt19937 rng(54);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      if (rng() % 4 == 0) {
        const size_t digits = 11 + rng() % 55;
        for (size_t k = 0; k < digits; ++k) text += "0123456789abcdef"[rng() % 16];
      } else {
        text += pieces[rng() % std::size(pieces)];
      }
    }
    EXPECT_EQ(has_hex_word(text, 12, 64), re.is_match(text)) << text;
  }
}

}  // namespace
