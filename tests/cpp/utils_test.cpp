#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/utils/block_scan.hpp"
#include "core/utils/flat_text_map.hpp"
#include "core/utils/pool_for.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/sharded_map.hpp"
#include "core/utils/summary_note.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "core/utils/utf8_ranges.hpp"

using namespace ql::core::utils;

TEST(Regex, ClassesAreUnicodeAware) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {R"(^\d+$)", "١٢٣", true},           // Arabic-Indic digits are decimal digits
      {R"(^\w+$)", "größe_1", true},
      {R"(^\s$)", "\u00a0", true},          // no-break space is white space
      {R"(^\s$)", "\u3000", true},
      {R"(^\S+$)", "abc", true},
      {R"(^\W$)", "é", false},
      {R"(^[\w.-]+$)", "naïve-file.txt", true},
      {R"(^\D$)", "x", true},
      {R"(\bfoo\b)", "a foo b", true},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern);
    EXPECT_EQ(re.is_match(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, NamedGroupsAndReplacement) {
  Regex re(R"((?<key>\w+)=(?<val>\d+))");
  auto caps = re.captures("a=1 bb=22");
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps->name("key"), "a");
  EXPECT_EQ(re.replace_all("a=1 bb=22", "${val}:$key $$"), "1:a $ 22:bb $");
  EXPECT_EQ(re.replace_all_with("x=5", [](const Captures& c) { return std::string(c[2]) + "!"; }), "5!");
}

TEST(Regex, GroupsHeldInPlaceOrApartReadAlike) {
  // Up to eight groups are held in the captures object, more apart: both read the same, an unmatched
  // group as none, each group's place in the text it was found in, also after the object is copied.
  struct Case {
    std::string pattern;
    std::string text;
    std::vector<std::optional<std::string>> groups;
  };
  const std::vector<Case> cases = {
      {R"(x(a)(z)?(b))", "..xab", {"xab", "a", std::nullopt, "b"}},
      {R"((a)(b)(c)(d)(e)(f)(g))", "-abcdefg", {"abcdefg", "a", "b", "c", "d", "e", "f", "g"}},
      {R"((a)(b)(c)(d)(e)(f)(g)(h)(q)?(i))", "--abcdefghi",
       {"abcdefghi", "a", "b", "c", "d", "e", "f", "g", "h", std::nullopt, "i"}},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern);
    const auto found = re.captures(c.text);
    ASSERT_TRUE(found) << c.pattern;
    const Captures caps = *found;  // a copy reads as the original
    ASSERT_EQ(caps.size(), c.groups.size()) << c.pattern;
    for (size_t i = 0; i < c.groups.size(); ++i) {
      const auto got = caps.get(i);
      EXPECT_EQ(got.has_value(), c.groups[i].has_value()) << c.pattern << " group " << i;
      if (!got || !c.groups[i]) continue;
      EXPECT_EQ(*got, *c.groups[i]) << c.pattern << " group " << i;
      EXPECT_EQ(c.text.substr(caps.start(i), caps.end(i) - caps.start(i)), *c.groups[i]) << c.pattern << " group " << i;
    }
  }
  const std::string text = "0123456789";
  const std::string_view t = text;
  const std::vector<std::string_view> many = {t.substr(0, 9), t.substr(0, 1), t.substr(1, 1), t.substr(2, 1),
                                              t.substr(3, 1), t.substr(4, 1), t.substr(5, 1), t.substr(6, 1),
                                              t.substr(7, 1), t.substr(8, 1)};
  const Captures apart = Captures::of(t, many);
  ASSERT_EQ(apart.size(), many.size());
  EXPECT_EQ(apart[9], "8");
  EXPECT_EQ(apart.start(9), 8u);
  const Captures in_place = Captures::of(t, {t.substr(2, 3), std::string_view(), t.substr(4, 1)});
  EXPECT_EQ(in_place.size(), 3u);
  EXPECT_FALSE(in_place.get(1));
  EXPECT_EQ(in_place.end(2), 5u);
}

TEST(Regex, EmptyMatchesAdvanceByCharacter) {
  Regex re("a*");
  auto all = re.find_all("bé");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].start, 1u);
  EXPECT_EQ(all[2].start, 3u);
}

TEST(Regex, ConfiguredPatternErrorsAreReported) {
  std::string err;
  EXPECT_EQ(Regex::compile("(unclosed", &err), nullptr);
  EXPECT_FALSE(err.empty());
  EXPECT_NE(Regex::compile(regex_escape("a.b*(c)")), nullptr);
  EXPECT_TRUE(Regex::compile(regex_escape("a.b*(c)"))->is_match("xa.b*(c)y"));
}

TEST(Unicode, TrimAndProperties) {
  EXPECT_EQ(trim("\u3000 héllo\t\u00a0"), "héllo");
  EXPECT_EQ(trim(""), "");
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_TRUE(is_numeric(U'Ⅻ'));   // Nl
  EXPECT_TRUE(is_numeric(U'½'));   // No
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

// Every text of up to `most` pieces, the empty one included.
static std::vector<std::string> joins_of(const std::vector<std::string>& pieces, int most) {
  std::vector<std::string> texts = {""};
  for (int depth = 0; depth < most; ++depth) {
    const size_t n = texts.size();
    for (size_t i = 0; i < n; ++i) {
      for (const std::string& p : pieces) texts.push_back(texts[i] + p);
    }
  }
  return texts;
}

// Trimming gives what the character-by-character reading gives (invalid bytes included), on texts of
// ASCII and other white space.
TEST(Unicode, TrimAgreesWithTheCharacterReading) {
  auto reference_start = [](std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t next = pos;
      if (!is_white_space(decode_utf8(text, next))) break;
      pos = next;
    }
    return text.substr(pos);
  };
  auto reference_end = [](std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
      size_t start = end - 1;
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      size_t p = start;
      if (!is_white_space(decode_utf8(text, p))) break;
      end = start;
    }
    return text.substr(0, end);
  };
  const std::vector<std::string> pieces = {" ", "\t", "\n", "\v", "\f", "\r", "\x1c", "x", "\u00a0", "\u3000",
                                           "\u0085", "\u200b", "é", "\xff", "\x80"};
  const std::vector<std::string> texts = joins_of(pieces, 3);
  for (const std::string& text : texts) {
    const std::string_view view(text);
    EXPECT_EQ(trim_start(view), reference_start(view)) << text;
    EXPECT_EQ(trim_end(view), reference_end(view)) << text;
    EXPECT_EQ(trim(view), reference_end(reference_start(view))) << text;
  }
  // Indentation of blanks is read eight bytes at a time: runs short of, at and past a word's end, then
  // the same pieces.
  for (size_t blanks : {7, 8, 9, 15, 16, 17}) {
    for (const std::string& piece : texts) {
      const std::string text = std::string(blanks, ' ') + piece;
      EXPECT_EQ(trim_start(text), reference_start(text)) << blanks << ' ' << piece;
    }
  }
  EXPECT_EQ(trim(" \t\u3000x y\u00a0\r\n"), "x y");
}

// The runs between White_Space characters are the ones the character-by-character reading gives (invalid
// bytes included), whole or one at a time.
TEST(Unicode, WhiteSpaceRunsAgreeWithTheCharacterReading) {
  auto reference = [](std::string_view text) {
    std::vector<std::string_view> runs;
    size_t pos = 0, run = std::string_view::npos;
    while (pos < text.size()) {
      const size_t start = pos;
      const bool space = is_white_space(decode_utf8(text, pos));
      if (space && run != std::string_view::npos) runs.push_back(text.substr(run, start - run));
      if (space) run = std::string_view::npos;
      if (!space && run == std::string_view::npos) run = start;
    }
    if (run != std::string_view::npos) runs.push_back(text.substr(run));
    return runs;
  };
  const std::vector<std::string> pieces = {" ", "\t", "\n", "\r", "\x1c", "x", "\u00a0", "\u3000", "\u200b",
                                           "é", "\xff", "\x80", "\xe3\x80"};
  const std::vector<std::string> texts = joins_of(pieces, 3);
  for (const std::string& text : texts) {
    const std::vector<std::string_view> want = reference(text);
    EXPECT_EQ(split_white_space(text), want) << text;
    std::vector<std::string_view> one_at_a_time;
    size_t pos = 0;
    for (std::string_view run = next_white_space_run(text, pos); !run.empty(); run = next_white_space_run(text, pos)) {
      one_at_a_time.push_back(run);
    }
    EXPECT_EQ(one_at_a_time, want) << text;
    EXPECT_EQ(pos, text.size()) << text;
  }
}

// The ends of a run of blanks and of a run of other characters agree with the character-by-character
// reading wherever one character stands in a long run (every place in a block of eight bytes, and past
// the text's end): a control byte or a byte of 0x80 on stops a block read at once, only White_Space ends a run.
TEST(Unicode, RunEndsAgreeWithTheCharacterReadingInLongRuns) {
  auto reference_end = [](std::string_view text, size_t pos, bool space) {
    while (pos < text.size()) {
      size_t next = pos;
      if (is_white_space(decode_utf8(text, next)) != space) break;
      pos = next;
    }
    return pos;
  };
  const std::vector<std::string> pieces = {" ",      "\t",     "\n",     "\x1c",   "\x1f", "\x01", "\x7f",
                                           "!",      "~",      "\u00a0", "\u3000", "\u0085", "\u200b", "\u2028",
                                           "\u00e9", "\xff",   "\x80",   "\xe3\x80"};
  for (const char filler : {'x', ' '}) {
    for (const std::string& piece : pieces) {
      for (size_t at = 0; at <= 40; ++at) {
        const std::string text = std::string(at, filler) + piece + std::string(40 - at, filler);
        for (const size_t from : {size_t{0}, size_t{1}, size_t{7}, size_t{9}, text.size(), text.size() + 3}) {
          EXPECT_EQ(non_white_space_end(text, from), reference_end(text, from, false)) << text << " from " << from;
          EXPECT_EQ(white_space_end(text, from), reference_end(text, from, true)) << text << " from " << from;
        }
      }
    }
  }
}

// Only A-Z change, by every byte value and in every place of a long text.
TEST(Unicode, AsciiLowerChangesOnlyCapitals) {
  std::string all;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  }
  const std::string lowered = ascii_lower(all);
  ASSERT_EQ(lowered.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const char c = all[i];
    EXPECT_EQ(lowered[i], c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) << i;
  }
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ÀÉÎ"), "àéî");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(to_lower("ABC"), "abc");
  EXPECT_EQ(to_valid_utf8(std::string("a\xff" "b")), "a\xEF\xBF\xBD" "b");
}

// Invalid sequences (stray continuation bytes, bad leads, overlong and surrogate forms, sequences cut
// short, at the end too) become one U+FFFD each, wherever they stand among runs of ASCII and of valid
// multi-byte characters; every valid byte comes back as it was.
TEST(Unicode, ToValidUtf8ReplacesEachInvalidSequenceAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii text", "plain ascii text"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xff", r},
      {"\x80\x80", r + r},
      {"abcdefghijklmnop\xffqrstuvwxyz", "abcdefghijklmnop" + r + "qrstuvwxyz"},
      {"\xC3\xA9\xC3(\xE2\x82", "\xC3\xA9" + r + "(" + r},
      {"\xC0\xAF overlong", r + r + " overlong"},
      {"\xED\xA0\x80 surrogate", r + r + r + " surrogate"},
      {"0123456\xF0\x9F\x98", "0123456" + r},
      {"ok\xF8\x88\x80\x80\x80ok", "ok" + r + r + r + r + r + "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in))) << c.in;
  }
}

// One byte from 0x80 up anywhere in a text (in a block of 32 or in the tail after the blocks) makes it
// not ASCII; 0x7f and NUL are ASCII.
TEST(Unicode, IsAsciiFindsAHighByteAtEveryPlace) {
  for (size_t size : {0, 1, 7, 31, 32, 33, 63, 64, 65, 100}) {
    std::string text(size, 'a');
    if (size > 0) text[size / 2] = '\x7f';
    if (size > 1) text[1] = '\0';
    EXPECT_TRUE(is_ascii(text)) << size;
    for (size_t at = 0; at < size; ++at) {
      for (char high : {'\x80', '\xff', '\xc3'}) {
        std::string with = text;
        with[at] = high;
        EXPECT_FALSE(is_ascii(with)) << size << " " << at;
      }
    }
  }
}

// The flat set against std::set on numbers that collide in their slots, with 0 (its empty mark) among
// them, across growth and after a clear; laid out ahead for fewer, exactly as many or more numbers than
// come, before the first or among them (the numbers in it moved to the larger array).
TEST(FlatU64Set, AgreesWithAnOrderedSet) {
  struct Reserve {
    uint64_t after;  // inserts before the set is laid out
    size_t values;   // 0: never laid out ahead
  };
  for (const Reserve reserve : {Reserve{0, 0}, Reserve{0, 1700}, Reserve{0, 100}, Reserve{900, 5000}, Reserve{900, 10}}) {
    FlatU64Set flat;
    std::set<uint64_t> ref;
    for (int round = 0; round < 2; ++round) {
      for (uint64_t i = 0; i < 5000; ++i) {
        if (reserve.values != 0 && i == reserve.after) flat.reserve(reserve.values);
        const uint64_t v = (i % 1700) << 40;  // low bits all zero, many repeats, 0 included
        EXPECT_EQ(flat.insert(v), ref.insert(v).second) << v << " " << reserve.values;
        ASSERT_EQ(flat.size(), ref.size());
      }
      for (uint64_t i = 0; i < 2000; ++i) EXPECT_EQ(flat.contains(i << 40), ref.count(i << 40) == 1) << i;
      EXPECT_FALSE(flat.contains(12345));
      flat.clear();
      ref.clear();
      EXPECT_EQ(flat.size(), 0u);
      EXPECT_FALSE(flat.contains(0));
    }
  }
}

// The flat text map against std::map: texts that repeat, texts handed in with one shared hash (every one
// in the same probe run, told apart by their bytes), the empty text, across growth, laid out ahead or not;
// a text's value is the one it was first given and keeps what was written through its reference.
TEST(TextUtils, LineStartAtReadsBackToTheLastLineFeedAboveItsFloor) {
  // Against a byte-by-byte reading back, at every place and floor of texts whose line feeds stand at
  // the ends, side by side, and far apart (past memrchr's wide reads).
  const std::vector<std::string> texts = {"", "\n", "\n\n", "ab", "a\nb", "a\r\n\r\nb\n",
                                          std::string(70, 'x') + "\n" + std::string(40, 'y') + "\n\n" + std::string(33, 'z')};
  for (const std::string& text : texts) {
    for (size_t floor = 0; floor <= text.size(); ++floor) {
      for (size_t at = 0; at <= text.size(); ++at) {
        size_t expected = at <= floor ? floor : at;
        while (expected > floor && text[expected - 1] != '\n') --expected;
        EXPECT_EQ(line_start_at(text, at, floor), expected) << "at " << at << " floor " << floor << " of " << text.size();
        if (floor == 0) EXPECT_EQ(line_start_at(text, at), expected);
      }
    }
  }
}

TEST(FlatTextMap, AgreesWithAnOrderedMap) {
  for (const size_t reserve : {size_t{0}, size_t{10}, size_t{700}, size_t{5000}}) {
    FlatTextMap<uint32_t> flat;
    if (reserve != 0) flat.reserve(reserve);
    std::map<std::string, uint32_t> ref;
    std::vector<std::string> texts;
    for (int i = 0; i < 700; ++i) texts.push_back(i == 0 ? std::string() : "line " + std::to_string(i % 350) + std::string(i % 7, 'x'));
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < texts.size(); ++i) {
        const std::string& text = texts[i];
        const bool shared_hash = i % 5 == 0;  // a fifth of them all hashed alike
        const uint32_t given = static_cast<uint32_t>(ref.size());
        auto found = shared_hash ? flat.try_emplace_hashed(text, 42, given) : flat.try_emplace(text, given);
        const auto [at, fresh] = ref.try_emplace(text + (shared_hash ? "#" : ""), given);
        EXPECT_EQ(found.fresh, fresh) << text << " " << reserve;
        EXPECT_EQ(found.value, at->second) << text << " " << reserve;
        if (round == 1) found.value += 1000, at->second += 1000;
        ASSERT_EQ(flat.size(), ref.size());
      }
    }
  }
}

// The shards are made by the first write: a map read before it is empty, and threads that all write
// first at once keep every entry between them.
TEST(ShardedMap, ThreadsWritingFirstTogetherKeepEveryEntry) {
  for (int round = 0; round < 20; ++round) {
    ShardedMap<std::string, int> map;
    EXPECT_EQ(map.size(), 0u);
    EXPECT_FALSE(map.contains("k0-0"));
    EXPECT_FALSE(map.get("k0-0").has_value());
    EXPECT_EQ(map.clear(), 0u);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 4) {
        }
        for (int i = 0; i < 50; ++i) map.insert_or_assign("k" + std::to_string(t) + "-" + std::to_string(i), i);
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(map.size(), 200u);
    size_t seen = 0;
    map.for_each([&](const auto&) { ++seen; });
    EXPECT_EQ(seen, 200u);
    EXPECT_EQ(map.get("k3-49"), std::optional<int>(49));
    EXPECT_EQ(map.clear(), 200u);
    EXPECT_EQ(map.size(), 0u);
  }
}

// An owner that alone holds the map empties ranges of its shards without their locks: exactly the
// entries of those shards go, whatever the range, and the lock-free count agrees with the locked one.
// Entries made apart from the map, their keys set afterwards, are found under those keys once linked in,
// whichever threads made them; making one leaves nothing behind for the next.
TEST(ShardedMap, NodesMadeBeforeTheLockAreFoundUnderTheirKeys) {
  using Map = ShardedMap<std::string, std::string, TextHash, 8>;
  Map map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 300; ++i) {
        Map::Node node = Map::make_node(std::string(), "value " + std::to_string(t) + "/" + std::to_string(i));
        node.key() = "key " + std::to_string(t) + "/" + std::to_string(i);
        const std::string key = node.key();
        const bool inserted = map.with_exclusive(key, [&](auto& table) { return table.insert(std::move(node)).inserted; });
        EXPECT_TRUE(inserted) << key;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(map.size(), 1200u);
  for (int t = 0; t < 4; ++t) {
    for (int i : {0, 150, 299}) {
      const std::string suffix = std::to_string(t) + "/" + std::to_string(i);
      EXPECT_EQ(map.get("key " + suffix), "value " + suffix);
      // A key hashed once beforehand finds the same shard and entry.
      const std::string key = "key " + suffix;
      const ql::core::utils::HashedText hashed(key);
      EXPECT_EQ(map.get(hashed), "value " + suffix);
      EXPECT_TRUE(map.with_exclusive(hashed, [&](auto& table) { return table.find(hashed) != table.end(); }));
    }
  }
  EXPECT_EQ(map.get(ql::core::utils::HashedText(std::string_view("key 0/1500"))), std::nullopt);
}

TEST(ShardedMap, ClearingShardRangesUnlockedTakesOnlyTheirEntries) {
  using Map = ShardedMap<std::string, int, TextHash, 8>;
  static_assert(Map::shard_count() == 8);
  const std::vector<std::pair<size_t, size_t>> ranges = {{0, 0}, {0, 1}, {3, 5}, {7, 8}, {0, 8}, {6, 20}, {9, 12}};
  for (const auto& [begin, end] : ranges) {
    Map map;
    EXPECT_EQ(map.size_unlocked(), 0u);
    map.clear_unlocked(begin, end);  // nothing written yet: no shards to empty
    for (int i = 0; i < 500; ++i) map.insert_or_assign("key " + std::to_string(i), i);
    // Which shard each key lies in, read through the map itself: a key is in shard s when emptying s alone
    // takes it.
    size_t expected_left = 0;
    std::vector<bool> in_range(500, false);
    for (size_t shard = 0; shard < Map::shard_count(); ++shard) {
      Map probe;
      for (int i = 0; i < 500; ++i) probe.insert_or_assign("key " + std::to_string(i), i);
      probe.clear_unlocked(shard, shard + 1);
      for (int i = 0; i < 500; ++i) {
        if (!probe.contains("key " + std::to_string(i)) && shard >= begin && shard < end) in_range[i] = true;
      }
    }
    for (bool taken : in_range) expected_left += taken ? 0 : 1;
    map.clear_unlocked(begin, end);
    EXPECT_EQ(map.size(), expected_left) << begin << ".." << end;
    EXPECT_EQ(map.size_unlocked(), expected_left) << begin << ".." << end;
    for (int i = 0; i < 500; ++i) {
      EXPECT_EQ(map.get("key " + std::to_string(i)).has_value(), !in_range[i]) << i << " in " << begin << ".." << end;
    }
  }
}

TEST(ShardedMap, ReadingShardRangesVisitsEachEntryOnceAcrossThem) {
  using Map = ShardedMap<std::string, int, TextHash, 8>;
  Map map;
  size_t visited = 0;
  map.for_each_in(0, Map::shard_count(), [&](const auto&) { ++visited; });  // nothing written yet
  EXPECT_EQ(visited, 0u);
  for (int i = 0; i < 500; ++i) map.insert_or_assign("key " + std::to_string(i), i);
  // Ranges that together cover every shard once (the last runs past the end), each read on its own thread.
  const std::vector<std::pair<size_t, size_t>> ranges = {{0, 3}, {3, 3}, {3, 5}, {5, 20}};
  std::vector<std::vector<int>> seen(ranges.size());
  std::vector<std::thread> threads;
  for (size_t r = 0; r < ranges.size(); ++r) {
    threads.emplace_back([&, r] {
      map.for_each_in(ranges[r].first, ranges[r].second, [&](const auto& entry) { seen[r].push_back(entry.second); });
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> all;
  for (const auto& part : seen) all.insert(all.end(), part.begin(), part.end());
  std::ranges::sort(all);
  std::vector<int> expected(500);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(seen[1].empty());
}

TEST(SummaryNote, MoreNotShownCarriesTheTrueCount) {
  EXPECT_EQ(more_not_shown(0, "problems"), "");
  EXPECT_EQ(more_not_shown(11, "problems"), "\u2026 11 more problems not shown");
  std::string out = "kept\n";
  append_more_not_shown(out, 0, "diagnostics");
  EXPECT_EQ(out, "kept\n");
  append_more_not_shown(out, 3, "diagnostics");
  EXPECT_EQ(out, "kept\n\u2026 3 more diagnostics not shown\n");
}

TEST(SummaryNote, ProblemLinesByWholeWords) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"FAIL: //pkg:calc_test (see test.log)", true},
      {"pkg/calc_test.cc:8: Failure", true},
      {"Executed 1 out of 1 test: 1 test fails locally.", true},
      {"{\"level\":\"error\",\"msg\":\"x\"}", true},
      {"thread 'b' panicked at tests/i.rs:2:27:", true},
      {"request timed out after 30s", true},
      {"module not found: left-pad", true},
      {"ValueError: bad value", true},
      {"java.io.IOException: closed", true},
      {"error_count=3", true},
      {"Upstream TIMEOUT", true},
      {"errorless run", false},
      {"a terror film", false},
      {"failover completed", false},
      {"INFO: Elapsed time: 2.1s, Critical Path: 1.8s", false},
      {"not  found (two blanks)", false},
      {"Errors", true},
      {"", false},
  };
  for (const auto& [line, problem] : cases) EXPECT_EQ(is_problem_line(line), problem) << line;
}

// The first block that holds what is looked for is found wherever it lies, however the pool takes the
// blocks up (each later block holds it too); a text shorter than four blocks is asked whole; none: the
// size. The overlapping form finds a byte standing in a block's overlap in the block before.
TEST(BlockScan, FirstBlockIsTheEarliestThatHolds) {
  constexpr size_t kBlock = kScanBlockBytes;
  struct Case {
    size_t size;
    size_t holds_from;  // blocks starting here or later hold it (npos: none does)
    size_t first;
  } cases[] = {
      {10 * kBlock + 7, std::string::npos, 10 * kBlock + 7},
      {10 * kBlock + 7, 0, 0},
      {10 * kBlock + 7, 6 * kBlock, 6 * kBlock},
      {10 * kBlock + 7, 10 * kBlock, 10 * kBlock},
      {3 * kBlock, 2 * kBlock, 0},
      {3 * kBlock, std::string::npos, 3 * kBlock},
  };
  for (const Case& c : cases) {
    const size_t first =
        first_block(c.size, [&](size_t, size_t end) { return c.holds_from != std::string::npos && end > c.holds_from; });
    EXPECT_EQ(first, c.first) << c.size << " " << c.holds_from;
  }
  std::string text(6 * kBlock, 'a');
  // "xy" across the third block's edge, then wholly inside the fourth block.
  for (const size_t at : {3 * kBlock - 1, 3 * kBlock + 5}) {
    std::string marked = text;
    marked[at] = 'x';
    marked[at + 1] = 'y';
    const size_t first =
        first_block_overlapping(marked, 1, [](std::string_view block) { return block.find("xy") != std::string_view::npos; });
    EXPECT_EQ(first, at / kBlock * kBlock) << at;
  }
}

// Every index of the range reaches the body once, in ranges of at most the grain; a range that fits one
// grain is given whole in one call, and an empty one to nobody. The reduce adds up to the same sum, an empty
// range giving the identity.
TEST(PoolFor, EachIndexOnceInRangesOfAtMostTheGrain) {
  struct Case {
    size_t begin, end, grain;
  } cases[] = {{0, 0, 1}, {5, 5, 64}, {0, 1, 1}, {3, 10, 100}, {0, 512, 512}, {0, 513, 512}, {7, 20000, 64}, {0, 100, 1}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> seen(c.end);
    std::atomic<size_t> calls{0};
    std::atomic<size_t> widest{0};
    pool_for(c.begin, c.end, c.grain, [&](const tbb::blocked_range<size_t>& range) {
      ++calls;
      size_t wide = widest.load();
      while (range.size() > wide && !widest.compare_exchange_weak(wide, range.size())) {
      }
      for (size_t i = range.begin(); i != range.end(); ++i) ++seen[i];
    });
    for (size_t i = 0; i < c.end; ++i) ASSERT_EQ(seen[i].load(), i < c.begin ? 0 : 1) << c.begin << ".." << c.end << " at " << i;
    EXPECT_LE(widest.load(), c.grain) << c.begin << ".." << c.end;
    const size_t count = c.end - c.begin;
    if (count <= c.grain) EXPECT_EQ(calls.load(), count == 0 ? 0u : 1u) << c.begin << ".." << c.end;

    const uint64_t sum = pool_reduce(
        c.begin, c.end, c.grain, uint64_t{7},
        [](const tbb::blocked_range<size_t>& range, uint64_t into) {
          for (size_t i = range.begin(); i != range.end(); ++i) into += i * i;
          return into;
        },
        [](uint64_t a, uint64_t b) { return a + b - 7; });
    uint64_t expected = 7;
    for (size_t i = c.begin; i < c.end; ++i) expected += uint64_t{i} * i;
    EXPECT_EQ(sum, expected) << c.begin << ".." << c.end;
  }
}

// A long text is cut into ranges at fixed offsets moved to a character's start: a character of each
// UTF-8 length that straddles a cut, at each of its inner offsets, is counted once and widened whole;
// a stray byte at a cut, and a sequence cut short at the end, make the text invalid as they would whole.
TEST(Utf8Ranges, CharactersStraddlingRangeCutsAreReadWhole) {
  constexpr size_t kCut = size_t{256} << 10;
  struct Wide {
    const char* bytes;
    uint32_t code;
  } wides[] = {{"\xC3\xA9", 0xE9}, {"\xE2\x82\xAC", 0x20AC}, {"\xF0\x9F\x98\x80", 0x1F600}};
  std::string text;
  std::vector<uint32_t> expected;
  size_t cut = kCut;
  for (const Wide& w : wides) {
    const size_t n = std::char_traits<char>::length(w.bytes);
    for (size_t inside = 1; inside < n; ++inside, cut += kCut) {
      while (text.size() < cut - inside) {
        text.push_back(static_cast<char>('a' + text.size() % 26));
        expected.push_back(static_cast<uint32_t>(text.back()));
      }
      text.append(w.bytes);
      expected.push_back(w.code);
    }
  }
  text.append("tail");
  for (char c : std::string("tail")) expected.push_back(static_cast<uint32_t>(c));

  const Utf8Ranges ranges = measure_utf8(text);
  ASSERT_TRUE(ranges.valid);
  EXPECT_GT(ranges.byte_at.size(), 6u);
  EXPECT_EQ(ranges.chars, expected.size());
  EXPECT_EQ(ranges.max_char, 0x1F600u);
  std::vector<uint32_t> wide(ranges.chars);
  widen_utf8(text, ranges, wide.data());
  EXPECT_EQ(wide, expected);

  // Only ASCII and a character below 256: one byte a character.
  const std::string latin = std::string(kCut - 1, 'x') + "\xC3\xA9" + std::string(kCut, 'y');
  const Utf8Ranges latin_ranges = measure_utf8(latin);
  ASSERT_TRUE(latin_ranges.valid);
  EXPECT_EQ(latin_ranges.max_char, 0xE9u);
  std::vector<uint8_t> narrow(latin_ranges.chars);
  widen_utf8(latin, latin_ranges, narrow.data());
  EXPECT_EQ(narrow[kCut - 1], 0xE9);
  EXPECT_EQ(narrow.size(), 2 * kCut);
  EXPECT_EQ(narrow.back(), 'y');

  for (const std::string& bad : {std::string(kCut, 'x') + "\x80" + std::string(10, 'y'),          // stray at a cut
                                 std::string(kCut - 1, 'x') + "\xE2\x82" + std::string(10, 'y'),  // cut short
                                 std::string(3 * kCut, 'x') + "\xF0\x9F\x98",                      // short at the end
                                 std::string(kCut - 2, 'x') + "\xC0\xAF" + std::string(10, 'y')}) {  // overlong
    EXPECT_FALSE(measure_utf8(bad).valid);
  }
  EXPECT_TRUE(measure_utf8("").valid);
  EXPECT_EQ(measure_utf8("").chars, 0u);
}
