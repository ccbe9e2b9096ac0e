#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#define QL_BLOCK_SCAN 1
#endif
#include <unordered_map>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/plugin_dispatcher/gate_words.hpp"
#include "core/rehydration_pipeline/types.hpp"
#include "core/utils/cpu_features.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace ql::plugins::infra_tools_common {

namespace utils = core::utils;

namespace {

using utils::is_ascii_letter;
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// How common a byte is in logs, for picking the byte a word is looked for by: lower is rarer. Rare
// letters and brackets first; frequent letters, separators, digits and white space last.
int byte_commonness(unsigned char c) {
  static constexpr std::string_view kLetters = "zqxjkvbpygfwmucldrhsnioate";  // rare to common
  if (is_ascii_letter(c)) return 10 + static_cast<int>(kLetters.find(static_cast<char>(c | 0x20)));
  if (c >= 0x80) return 0;
  if (is_digit(c) || c == ':' || c == '/' || c == '.' || c == '-' || c == '_' || c == ',') return 40;
  if (c == ' ' || c == '\t') return 50;
  if (c == '(' || c == ')' || c == '=' || c == '\'') return 25;
  return 5;
}

// A word's byte as the scan meets it: itself and, for a letter, its upper case.
std::array<int, 2> both_cases(int c) {
  return {c, is_ascii_letter(static_cast<unsigned char>(c)) ? c & ~0x20 : c};
}

// Marks in `keys` (a bit per pair: its first byte plus 256 times its second) the pairs of byte `first`
// followed by either case of `second`, or by any byte when `second` is -1.
void set_pairs(std::vector<uint64_t>& keys, int first, int second) {
  const auto set = [&](int s) {
    const size_t key = static_cast<size_t>(first) | static_cast<size_t>(s) << 8;
    keys[key / 64] |= uint64_t{1} << (key % 64);
  };
  if (second >= 0) {
    for (int s : both_cases(second)) set(s);
    return;
  }
  for (int s = 0; s < 256; ++s) set(s);
}

// About how many of ten thousand bytes of a log a byte is (measured over build logs, tool outputs and
// system logs), for weighing how often a scan's test lets a place through.
uint32_t byte_share(unsigned char c) {
  static constexpr std::array<uint16_t, 26> kLower = {305, 108, 261, 219, 505, 103, 98,  95,  334, 21,  41,  199, 143,
                                                      363, 281, 172, 7,   345, 346, 394, 199, 49,  55,  57,  38,  14};
  if (c >= 'a' && c <= 'z') return kLower[c - 'a'];
  if (c >= 'A' && c <= 'Z') return kLower[c - 'A'] / 10 + 5;
  if (is_digit(c)) return 150;
  switch (c) {
    case ' ': return 1450;
    case '\n': return 130;
    case ':': case '/': case '.': case '-': return 200;
    case '_': return 130;
    default: break;
  }
  return c > 0x20 && c < 0x7F ? 30 : 1;
}

// Spreads anchor pairs (a first byte and a second, -1 for any) over the block-wise scan's eight buckets,
// bucket by pair. A bucket lets through every place whose byte has a low half and a high half among those
// of its pairs' first bytes (either case of a letter) and whose next byte does so among their second
// bytes: most of what it lets through is no pair of its own. Starting from runs of neighbouring pairs,
// each pair is moved to the bucket where it lets through least, by the bytes' shares in logs, until no
// move helps: the pairs a text holds are found in any spread, only the places tested one by one change.
// `thirds[k]`: the bytes that may follow pair k in a word (-1: any, where a word ends with the pair), which
// the double-block scan tests too: a place passes a bucket when its third byte fits as well.
std::vector<uint8_t> spread_pairs(const std::vector<std::pair<int, int>>& pairs, const std::vector<std::vector<int>>& thirds) {
  constexpr size_t kBuckets = 8;
  const size_t count = pairs.size();
  std::vector<uint8_t> bucket(count);
  for (size_t k = 0; k < count; ++k) bucket[k] = static_cast<uint8_t>(k * kBuckets / count);
  if (count <= kBuckets) return bucket;
  // The halves of a pair's bytes, one bit each among sixteen.
  struct Halves {
    uint16_t low = 0, high = 0;
    bool operator==(const Halves&) const = default;
  };
  auto halves_of = [](int c) {
    Halves h;
    if (c < 0) return Halves{0xFFFF, 0xFFFF};
    for (int v : both_cases(c)) {
      h.low |= static_cast<uint16_t>(1u << (v & 0x0F));
      h.high |= static_cast<uint16_t>(1u << (v >> 4));
    }
    return h;
  };
  // The shares of the bytes of a high half whose low halves are among eight, by the eight's bits: the
  // sum over a high half and sixteen low halves is two look-ups (a set is spread many times over).
  using RowSums = std::array<std::array<std::array<uint32_t, 256>, 2>, 16>;
  static const RowSums row_sums = [] {
    RowSums sums{};
    for (size_t hi = 0; hi < 16; ++hi) {
      for (size_t part = 0; part < 2; ++part) {
        for (size_t lows = 0; lows < 256; ++lows) {
          for (size_t lo = 0; lo < 8; ++lo) {
            if ((lows >> lo & 1) != 0) sums[hi][part][lows] += byte_share(static_cast<unsigned char>(hi << 4 | (part * 8 + lo)));
          }
        }
      }
    }
    return sums;
  }();
  auto share_of = [](Halves h) {
    uint64_t sum = 0;
    for (uint32_t hi = h.high; hi != 0; hi &= hi - 1) {
      const auto& row = row_sums[static_cast<size_t>(std::countr_zero(hi))];
      sum += row[0][h.low & 0xFFu] + row[1][h.low >> 8];
    }
    return sum;
  };
  std::vector<std::array<Halves, 3>> own(count);
  for (size_t k = 0; k < count; ++k) {
    own[k] = {halves_of(pairs[k].first), halves_of(pairs[k].second), Halves{}};
    for (const int c : thirds[k]) {
      const Halves h = halves_of(c);
      own[k][2].low |= h.low;
      own[k][2].high |= h.high;
    }
  }
  // What a bucket lets through, from the union of its pairs' halves (nothing when it holds no pair).
  using Sides = std::array<Halves, 3>;
  auto add_to = [](Sides& into, const Sides& h) {
    for (size_t side = 0; side < 3; ++side) {
      into[side].low |= h[side].low;
      into[side].high |= h[side].high;
    }
  };
  auto let_through = [&](const Sides& h) { return share_of(h[0]) * share_of(h[1]) * share_of(h[2]); };
  // Each bucket's union and what it lets through, kept up to date as pairs move (an empty bucket's lets
  // nothing through), and how many of its pairs hold each half: with a pair more, a bucket's union is its
  // own with the pair's; with one fewer, its own without the halves that pair alone held.
  struct Bucket {
    Sides whole{};
    uint64_t share = 0;
    std::array<std::array<uint32_t, 32>, 3> holding{};  // by side: the low halves, then the high ones
  };
  std::array<Bucket, kBuckets> buckets{};
  auto count_in = [&](Bucket& b, size_t k, int step) {
    for (size_t side = 0; side < 3; ++side) {
      for (uint32_t bits = own[k][side].low | uint32_t{own[k][side].high} << 16; bits != 0; bits &= bits - 1) {
        b.holding[side][static_cast<size_t>(std::countr_zero(bits))] += static_cast<uint32_t>(step);
      }
    }
  };
  // Bucket `b` without pair k, one of its own.
  auto without = [&](const Bucket& b, size_t k) {
    Sides rest = b.whole;
    for (size_t side = 0; side < 3; ++side) {
      for (uint32_t bits = own[k][side].low | uint32_t{own[k][side].high} << 16; bits != 0; bits &= bits - 1) {
        const auto bit = static_cast<size_t>(std::countr_zero(bits));
        if (b.holding[side][bit] > 1) continue;
        if (bit < 16) {
          rest[side].low &= static_cast<uint16_t>(~(1u << bit));
        } else {
          rest[side].high &= static_cast<uint16_t>(~(1u << (bit - 16)));
        }
      }
    }
    return rest;
  };
  for (size_t k = 0; k < count; ++k) {
    add_to(buckets[bucket[k]].whole, own[k]);
    count_in(buckets[bucket[k]], k, 1);
  }
  for (Bucket& b : buckets) b.share = let_through(b.whole);
  constexpr int kMostRounds = 6;
  for (int round = 0; round < kMostRounds; ++round) {
    bool moved = false;
    for (size_t k = 0; k < count; ++k) {
      const size_t from = bucket[k];
      const Sides rest = without(buckets[from], k);
      const uint64_t before_from = buckets[from].share, after_from = let_through(rest);
      size_t best = from;
      uint64_t best_gain = 0;
      for (size_t to = 0; to < kBuckets; ++to) {
        if (to == from) continue;
        const uint64_t before = before_from + buckets[to].share;
        Sides with = buckets[to].whole;
        add_to(with, own[k]);
        const uint64_t after = after_from + (with == buckets[to].whole ? buckets[to].share : let_through(with));
        if (after < before && before - after > best_gain) {
          best_gain = before - after;
          best = to;
        }
      }
      if (best != from) {
        bucket[k] = static_cast<uint8_t>(best);
        buckets[from].whole = rest;
        buckets[from].share = after_from;
        count_in(buckets[from], k, -1);
        add_to(buckets[best].whole, own[k]);
        buckets[best].share = let_through(buckets[best].whole);
        count_in(buckets[best], k, 1);
        moved = true;
      }
    }
    if (!moved) break;
  }
  return bucket;
}

// "$", upper-case letters, then one or more digits up to the end.
bool is_token_shape(std::string_view run) {
  size_t i = 1;
  while (i < run.size() && is_upper(static_cast<unsigned char>(run[i]))) ++i;
  if (i == run.size()) return false;
  for (; i < run.size(); ++i) {
    if (!is_digit(static_cast<unsigned char>(run[i]))) return false;
  }
  return true;
}

// Whether a text names an error: "error", "fatal" or "panic" in any case.
bool mentions_error_signal(std::string_view text) {
  static const AsciiWords kSignals{"error", "fatal", "panic"};
  return kSignals.found_in(text);
}

// The final line end of a text: "\r\n", "\n" or nothing.
std::string_view final_line_end(std::string_view text) {
  if (!text.ends_with('\n')) return {};
  return text.ends_with("\r\n") ? std::string_view("\r\n") : std::string_view("\n");
}

}  // namespace

// ---- Word search -------------------------------------------------------------------------------------

AsciiWords::AsciiWords(std::initializer_list<std::string_view> words)
    : AsciiWords(std::vector<std::string_view>(words)) {}

AsciiWords::AsciiWords(std::initializer_list<std::string_view> words, SliceGate gate)
    : AsciiWords(std::vector<std::string_view>(words), gate) {}

AsciiWords::AsciiWords(const std::vector<std::string_view>& words, SliceGate) : AsciiWords(words) {
  if (words_.empty()) return;  // such a set finds nothing anywhere
  std::vector<pd::DetectLiteral> literals;
  literals.reserve(words_.size());
  for (const std::string& w : words_) literals.push_back({w, /*any_case=*/true});
  gate_ = pd::register_gate_words(std::move(literals));
}

bool AsciiWords::absent_from_slice(std::string_view text) const {
  return gate_ != kNoGate && pd::gate_words_absent(gate_, text);
}

AsciiWords::AsciiWords(const std::vector<std::string_view>& words) {
  // Each word is looked for by its rarest pair of neighbouring bytes (both cases of a letter): only where
  // the pair's first byte stands are the words anchored there compared.
  std::vector<std::vector<Anchor>> by_byte(256);
  for (std::string_view w : words) {
    if (w.empty()) continue;
    std::string low;
    ascii_lower_into(w, low);
    auto rarity = [&low](size_t i) {
      const int pair = byte_commonness(static_cast<unsigned char>(low[i]));
      return i + 1 < low.size() ? pair + byte_commonness(static_cast<unsigned char>(low[i + 1])) : pair;
    };
    size_t best = 0;
    for (size_t i = 1; i + 1 < low.size(); ++i) {
      if (rarity(i) < rarity(best)) best = i;
    }
    const Anchor anchor{static_cast<uint32_t>(words_.size()), static_cast<uint32_t>(low.size()), best,
                        utils::WordHead::of(low, /*any_case=*/true),
                        utils::WordHead::of(std::string_view(low).substr(best), /*any_case=*/true)};
    const auto c = static_cast<unsigned char>(low[best]);
    by_byte[c].push_back(anchor);
    if (is_ascii_letter(c)) by_byte[c & ~0x20u].push_back(anchor);
    words_.push_back(std::move(low));
  }
  for (size_t c = 0; c < 256; ++c) {
    first_[c] = static_cast<uint32_t>(anchors_.size());
    anchors_.insert(anchors_.end(), by_byte[c].begin(), by_byte[c].end());
  }
  first_[256] = static_cast<uint32_t>(anchors_.size());
  if (anchors_.empty()) return;
  // The distinct anchor pairs (second byte -1 for a one-byte word), in order of their bytes: the buckets
  // start from runs of neighbours, so that the pairs of a bucket share their halves as far as they can
  // (pairs dealt out one by one would let every half of one meet every half of another), and spread_pairs
  // then moves pairs to where they let fewer places through.
  std::vector<std::pair<int, int>> pairs_seen;
  for (const Anchor& a : anchors_) {
    const std::string& w = words_[a.word];
    const int first = static_cast<unsigned char>(w[a.offset]);  // lower-cased
    const int second = a.offset + 1 < w.size() ? static_cast<unsigned char>(w[a.offset + 1]) : -1;
    pairs_seen.emplace_back(first, second);
  }
  std::sort(pairs_seen.begin(), pairs_seen.end());
  pairs_seen.erase(std::unique(pairs_seen.begin(), pairs_seen.end()), pairs_seen.end());
  pairs_.assign(65536 / 64, 0);
  std::vector<std::vector<int>> thirds(pairs_seen.size());
  for (const Anchor& a : anchors_) {
    const std::string& w = words_[a.word];
    const std::pair<int, int> pair{static_cast<unsigned char>(w[a.offset]),
                                   a.offset + 1 < w.size() ? static_cast<unsigned char>(w[a.offset + 1]) : -1};
    const auto k = static_cast<size_t>(std::lower_bound(pairs_seen.begin(), pairs_seen.end(), pair) - pairs_seen.begin());
    thirds[k].push_back(a.offset + 2 < w.size() ? static_cast<unsigned char>(w[a.offset + 2]) : -1);
  }
  const std::vector<uint8_t> buckets = spread_pairs(pairs_seen, thirds);
  // Byte `c` (-1: any byte) let through by the buckets `bit` in table `t`.
  const auto add = [](NibbleTables& t, uint8_t bit, int c) {
    if (c < 0) {
      for (size_t k = 0; k < 16; ++k) {
        t.low[k] |= bit;
        t.high[k] |= bit;
      }
      return;
    }
    for (int v : both_cases(c)) {
      t.low[static_cast<size_t>(v & 0x0F)] |= bit;
      t.high[static_cast<size_t>(v >> 4)] |= bit;
    }
  };
  for (size_t k = 0; k < pairs_seen.size(); ++k) {
    const auto [first, second] = pairs_seen[k];
    const auto bit = static_cast<uint8_t>(1u << buckets[k]);
    add(nibbles_[0], bit, first);
    for (int f : both_cases(first)) {
      if (second < 0) lone_.set(static_cast<size_t>(f));
      set_pairs(pairs_, f, second);
    }
    add(nibbles_[1], bit, second);  // any byte after a one-byte word
  }
  // The byte after each anchor pair, in its pair's bucket (any byte where the word ends with the pair):
  // a place passes the double-block scan's test only when its next two bytes fit one bucket's pairs too.
  // Most places a bucket lets through on the pair alone hold two bytes of different pairs' halves, and
  // few of them go on with a third byte that fits.
  for (size_t k = 0; k < pairs_seen.size(); ++k) {
    for (const int c : thirds[k]) add(nibbles_[2], static_cast<uint8_t>(1u << buckets[k]), c);
  }
  // The third byte's test pays only when some bucket holds no pair that a word ends with.
  for (size_t b = 0; b < 8; ++b) {
    const auto bit = static_cast<uint8_t>(1u << b);
    const bool any_third = std::ranges::any_of(nibbles_[2].low, [bit](uint8_t v) { return (v & bit) == 0; }) ||
                           std::ranges::any_of(nibbles_[2].high, [bit](uint8_t v) { return (v & bit) == 0; });
    const bool used = std::ranges::any_of(nibbles_[0].low, [bit](uint8_t v) { return (v & bit) != 0; });
    third_byte_scan_ = third_byte_scan_ || (used && any_third);
  }
  // The pairs that follow the anchor pairs' first bytes (the anchor pair's second byte and the byte
  // after it, any byte where the word ends there), when no word is a single byte.
  if (lone_.none()) {
    next_pairs_.assign(65536 / 64, 0);
    for (const Anchor& a : anchors_) {
      const std::string& w = words_[a.word];
      const int third = a.offset + 2 < w.size() ? static_cast<unsigned char>(w[a.offset + 2]) : -1;
      for (int s : both_cases(static_cast<unsigned char>(w[a.offset + 1]))) set_pairs(next_pairs_, s, third);
    }
  }
#if defined(QL_BLOCK_SCAN)
  __builtin_cpu_init();  // a set may be built before the processor checks are set up by their own constructor
  block_scan_ = __builtin_cpu_supports("ssse3");
  double_block_scan_ = __builtin_cpu_supports("avx2");
#endif
}

bool AsciiWords::anchored_at(const Anchor& a, const unsigned char* p, size_t n, size_t i) const {
  if (utils::WordHead::kReadable && i + 8 <= n && !a.from_anchor.agrees(p + i)) return false;
  if (i < a.offset || i - a.offset + a.size > n) return false;
  const unsigned char* s = p + (i - a.offset);
  size_t j = 0;
  if (utils::WordHead::kReadable && i - a.offset + 8 <= n) {  // the first eight bytes at once
    if (!a.head.agrees(s)) return false;
    j = std::min<size_t>(a.size, 8);
    if (j == a.size) return true;
  }
  const std::string& w = words_[a.word];
  while (j < w.size()) {
    const unsigned char t = s[j];
    if ((is_ascii_letter(t) ? (t | 0x20) : t) != static_cast<unsigned char>(w[j])) return false;
    ++j;
  }
  return true;
}

bool AsciiWords::pairs_stand_at(const unsigned char* p, size_t n, size_t i) const {
  const size_t key = p[i] | static_cast<size_t>(p[i + 1]) << 8;
  if (((pairs_[key / 64] >> (key % 64)) & 1) == 0) return false;
  if (next_pairs_.empty() || i + 2 >= n) return true;
  const size_t next = p[i + 1] | static_cast<size_t>(p[i + 2]) << 8;
  return ((next_pairs_[next / 64] >> (next % 64)) & 1) != 0;
}

bool AsciiWords::word_at(const unsigned char* p, size_t n, size_t i) const {
  const unsigned char c = p[i];
  if (i + 1 < n) {
    if (!pairs_stand_at(p, n, i)) return false;
  } else if (!lone_[c]) {
    return false;
  }
  return word_anchored_at(p, n, i);
}

bool AsciiWords::word_anchored_at(const unsigned char* p, size_t n, size_t i) const {
  const unsigned char c = p[i];
  for (uint32_t k = first_[c]; k < first_[c + 1]; ++k) {
    if (anchored_at(anchors_[k], p, n, i)) return true;
  }
  return false;
}

#if defined(QL_BLOCK_SCAN)
namespace {

// The buckets each of the sixteen bytes at `at` may belong to, by its low and high halves.
__attribute__((target("ssse3"))) inline __m128i nibble_buckets(const std::array<uint8_t, 16>& low,
                                                                const std::array<uint8_t, 16>& high,
                                                                const unsigned char* at) {
  const __m128i halves = _mm_set1_epi8(0x0F);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i by_low =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low.data())), _mm_and_si128(v, halves));
  const __m128i by_high = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high.data())),
                                           _mm_and_si128(_mm_srli_epi16(v, 4), halves));
  return _mm_and_si128(by_low, by_high);
}

// The same for thirty-two bytes, the tables repeated in both halves.
__attribute__((target("avx2"))) inline __m256i nibble_buckets_double(__m256i low, __m256i high, const unsigned char* at) {
  const __m256i halves = _mm256_set1_epi8(0x0F);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(v, halves)),
                          _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), halves)));
}

__attribute__((target("avx2"))) inline __m256i doubled(const std::array<uint8_t, 16>& table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data())));
}

}  // namespace

template <bool kAll, bool kThird>
__attribute__((target("avx2"))) bool AsciiWords::double_blockwise(const unsigned char* p, size_t n, size_t& i,
                                                                  std::vector<size_t>* all) const {
  const __m256i first_low = doubled(nibbles_[0].low), first_high = doubled(nibbles_[0].high);
  const __m256i second_low = doubled(nibbles_[1].low), second_high = doubled(nibbles_[1].high);
  const __m256i third_low = doubled(nibbles_[2].low), third_high = doubled(nibbles_[2].high);
  // The bytes read past a block's last position: its pair's second byte, and the third with kThird.
  constexpr size_t kPast = kThird ? 2 : 1;
  // The buckets of the thirty-two positions from `at`: none (zero) where no anchor pair can start.
  auto buckets = [&](size_t at) __attribute__((target("avx2"))) {
    const __m256i pair = _mm256_and_si256(nibble_buckets_double(first_low, first_high, p + at),
                                          nibble_buckets_double(second_low, second_high, p + at + 1));
    if constexpr (kThird) return _mm256_and_si256(pair, nibble_buckets_double(third_low, third_high, p + at + 2));
    return pair;
  };
  auto candidates = [](__m256i both) __attribute__((target("avx2"))) {
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(both, _mm256_setzero_si256())));
  };
  size_t b = i;  // a copy the compiler keeps in a register: `i` may alias the text
  while (b + 32 + kPast <= n) {
    // Sixty-four positions at a time while no candidate stands among them (most of a text): one test for
    // both halves, the candidates' bits read only once some stands.
    uint64_t mask = 0;
    size_t width = 64;
    for (; b + 64 + kPast <= n; b += 64) {
      const __m256i low = buckets(b), high = buckets(b + 32);
      const __m256i any = _mm256_or_si256(low, high);
      if (!_mm256_testz_si256(any, any)) {
        mask = candidates(low) | static_cast<uint64_t>(candidates(high)) << 32;
        break;
      }
    }
    if (mask == 0) {
      if (b + 32 + kPast > n) break;
      mask = candidates(buckets(b));  // the last whole block of thirty-two
      width = 32;
    }
    for (; mask != 0; mask &= mask - 1) {
      // The words anchored on the candidate's byte are compared straight away: with its third byte tested
      // too, few candidates are left, and the test of the pair first cost more than it spared (where no
      // word is anchored on the byte, none is compared).
      const size_t at = b + static_cast<size_t>(std::countr_zero(mask));
      if (word_anchored_at(p, n, at)) {
        if constexpr (kAll) {
          all->push_back(at);
          continue;
        }
        // The upper halves of the vector registers are cleared before returning (the compiler leaves
        // them in use on this way out, the tables being live across the call): the caller's code, built
        // for any processor, would otherwise run with them in use, and each switch between it and vector
        // code (the C library's searches, its exp) would pay for that until something cleared them.
        _mm256_zeroupper();
        i = at;
        return true;
      }
    }
    b += width;
  }
  i = b;
  return false;
}

bool AsciiWords::found_double_blockwise(const unsigned char* p, size_t n, size_t& i) const {
  return third_byte_scan_ ? double_blockwise<false, true>(p, n, i, nullptr) : double_blockwise<false, false>(p, n, i, nullptr);
}

__attribute__((target("ssse3"))) bool AsciiWords::found_blockwise(const unsigned char* p, size_t n, size_t& i) const {
  // A block of sixteen anchors from `at`, those before `from` passed over; `i` is left at a word's anchor.
  auto block = [&](size_t at, size_t from) __attribute__((target("ssse3"))) {
    const __m128i both = _mm_and_si128(nibble_buckets(nibbles_[0].low, nibbles_[0].high, p + at),
                                       nibble_buckets(nibbles_[1].low, nibbles_[1].high, p + at + 1));
    auto mask = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(both, _mm_setzero_si128()))) & 0xFFFFu;
    if (from > at) mask &= ~((1u << (from - at)) - 1u);
    for (; mask != 0; mask &= mask - 1) {
      if (word_at(p, n, at + static_cast<size_t>(__builtin_ctz(mask)))) {
        i = at + static_cast<size_t>(__builtin_ctz(mask));
        return true;
      }
    }
    return false;
  };
  for (; i + 17 <= n; i += 16) {
    if (block(i, i)) return true;
  }
  // The rest but the last byte as one more block, overlapping the one before.
  if (n >= 17 && i + 1 < n) {
    if (block(n - 17, i)) return true;
    i = n - 1;
  }
  return false;
}
#else
bool AsciiWords::found_blockwise(const unsigned char*, size_t, size_t&) const { return false; }
bool AsciiWords::found_double_blockwise(const unsigned char*, size_t, size_t&) const { return false; }
template <bool kAll, bool kThird>
bool AsciiWords::double_blockwise(const unsigned char*, size_t, size_t&, std::vector<size_t>*) const {
  return false;
}
#endif

bool AsciiWords::found_bytewise(const unsigned char* p, size_t n, size_t& i) const {
  for (; i < n; ++i) {
    if (first_[p[i]] != first_[p[i] + 1] && word_at(p, n, i)) return true;
  }
  return false;
}

bool AsciiWords::found_in(std::string_view text) const { return anchor_at_or_after(text, 0) != std::string_view::npos; }

size_t AsciiWords::anchor_at_or_after(std::string_view text, size_t from) const {
  if (anchors_.empty()) return std::string_view::npos;
  if (absent_from_slice(text)) return std::string_view::npos;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = from;
  if (double_block_scan_ && found_double_blockwise(p, n, i)) return i;
  if (block_scan_ && found_blockwise(p, n, i)) return i;
  if (found_bytewise(p, n, i)) return i;
  return std::string_view::npos;
}

uint64_t AsciiWords::tags_at(std::string_view text, size_t at, std::span<const uint64_t> tags) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t found = 0;
  for (uint32_t k = first_[p[at]]; k < first_[p[at] + 1]; ++k) {
    if (anchored_at(anchors_[k], p, text.size(), at)) found |= tags[anchors_[k].word];
  }
  return found;
}

void AsciiWords::tagged_anchors(std::string_view text, std::span<const uint64_t> tags,
                                std::vector<TaggedAnchor>& out) const {
  if (anchors_.empty() || absent_from_slice(text)) return;
  // As far as whole double blocks reach, one scan gathers every anchor (a text dense with words would
  // otherwise start a scan, and set up its tables, once an anchor); the rest is read anchor by anchor.
  size_t from = 0;
  if (double_block_scan_) {
    thread_local std::vector<size_t> places;
    places.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (third_byte_scan_) {
      double_blockwise<true, true>(p, text.size(), from, &places);
    } else {
      double_blockwise<true, false>(p, text.size(), from, &places);
    }
    for (const size_t at : places) out.push_back({at, tags_at(text, at, tags)});
  }
  for (size_t at = anchor_at_or_after(text, from); at != std::string_view::npos; at = anchor_at_or_after(text, at + 1)) {
    out.push_back({at, tags_at(text, at, tags)});
  }
}

uint64_t AsciiWords::tags_found(std::string_view text, std::span<const uint64_t> tags, uint64_t all) const {
  uint64_t found = 0;
  for (size_t at = anchor_at_or_after(text, 0); at != std::string_view::npos; at = anchor_at_or_after(text, at + 1)) {
    found |= tags_at(text, at, tags);
    if ((found & all) == all) break;
  }
  return found;
}

#if defined(QL_BLOCK_SCAN)
namespace {

// Bytes of `v` in [lo, hi] (as unsigned bytes), as 0xFF.
__m128i bytes_in(__m128i v, char lo, char hi) {
  const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo))), shifted);
}

}  // namespace
#endif

namespace {

// Bit k of `m` kept where `length` set bits in a row start, by halving shifts.
inline uint64_t run_starts(uint64_t m, size_t length) {
  size_t have = 1;
  while (have * 2 <= length) {
    m &= m >> have;
    have *= 2;
  }
  if (have < length) m &= m >> (length - have);
  return m;
}

// The same for a length known here, its shifts unrolled. A run of 64 is a block whole, which the caller
// tells before: none is left to find.
template <size_t Length>
uint64_t run_starts(uint64_t m) {
  if constexpr (Length >= 64) {
    return 0;
  } else {
    return run_starts(m, Length);
  }
}

#if defined(QL_BLOCK_SCAN)
// Bytes of `v` in [lo, hi] (as unsigned bytes), as 0xFF; thirty-two at a time.
__attribute__((target("avx2"))) inline __m256i bytes_in_wide(__m256i v, char lo, char hi) {
  const __m256i shifted = _mm256_sub_epi8(v, _mm256_set1_epi8(lo));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(static_cast<char>(hi - lo))), shifted);
}

// The digits among the sixty-four bytes from `at` (bit k for byte k), by sixteen bytes at a time.
inline uint64_t hex_digits_of(const char* at, __m128i case_bit) {
  uint64_t m = 0;
  for (size_t k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
    const __m128i digit = _mm_or_si128(bytes_in(v, '0', '9'), bytes_in(_mm_or_si128(v, case_bit), 'a', 'f'));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(digit))) << (16 * k);
  }
  return m;
}

// The same thirty-two bytes at a time.
__attribute__((target("avx2"))) inline uint64_t hex_digits_of_wide(const char* at, __m256i case_bit) {
  uint64_t m = 0;
  for (size_t k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 * k));
    const __m256i digit =
        _mm256_or_si256(bytes_in_wide(v, '0', '9'), bytes_in_wide(_mm256_or_si256(v, case_bit), 'a', 'f'));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(digit))) << (32 * k);
  }
  return m;
}

// Where the first run of `length` starts that stands within the block of sixty-four bytes at `at` whose
// digits are `m` (bit k for byte k), or goes on into it from `run` digits before; npos when none does, and
// `run` becomes the digits that end the block. A run within the block starting before another is among
// the block's starts, its least one.
template <class Starts>
inline size_t hex_run_in_block(uint64_t m, size_t at, size_t length, size_t& run, Starts&& starts) {
  if (run + static_cast<size_t>(std::countr_one(m)) >= length) return at - run;
  if (const uint64_t begun = starts(m); begun != 0) return at + static_cast<size_t>(std::countr_zero(begun));
  run = static_cast<size_t>(std::countl_one(m));  // not all 64: those would have answered above
  return std::string_view::npos;
}

// The blocks of sixty-four bytes of `text` from `i` on, read thirty-two bytes at a time: where the first run
// of `length` within them starts, or npos. `i` and `run` are left where the bytes after the last whole
// block take over.
template <class Starts>
__attribute__((target("avx2"))) size_t hex_run_in_blocks_wide(std::string_view text, size_t length, bool upper_too,
                                                              size_t& i, size_t& run, Starts&& starts) {
  const __m256i case_bit = _mm256_set1_epi8(upper_too ? 0x20 : 0);
  size_t found = std::string_view::npos;
  size_t at = i, before = run;  // copies the compiler keeps in registers
  for (; at + 64 <= text.size(); at += 64) {
    found = hex_run_in_block(hex_digits_of_wide(text.data() + at, case_bit), at, length, before, starts);
    if (found != std::string_view::npos) break;
  }
  i = at, run = before;
  // The caller's code, built for any processor, runs on: the vector registers' upper halves are cleared.
  _mm256_zeroupper();
  return found;
}
#endif

// first_hex_digit_run, with `starts(m)` for the places where runs of `length` begin in a block's bits.
template <class Starts>
size_t hex_digit_run(std::string_view text, size_t length, bool upper_too, Starts&& starts) {
  constexpr size_t npos = std::string_view::npos;
  size_t run = 0;  // digits right before `i`
  size_t i = 0;
#if defined(QL_BLOCK_SCAN)
  // Bit k of a block's digits for a digit at byte k of sixty-four; a run going on from the bytes before by
  // the carry.
  if (text.size() >= 64) {
    if (utils::cpu_has_avx2()) {
      if (const size_t at = hex_run_in_blocks_wide(text, length, upper_too, i, run, starts); at != npos) return at;
    } else {
      const __m128i case_bit = _mm_set1_epi8(upper_too ? 0x20 : 0);
      for (; i + 64 <= text.size(); i += 64) {
        if (const size_t at = hex_run_in_block(hex_digits_of(text.data() + i, case_bit), i, length, run, starts);
            at != npos) {
          return at;
        }
      }
    }
  }
#endif
  // The bytes left, with the digits before them, must still make the run.
  if (run + (text.size() - i) < length) return npos;
#if defined(QL_BLOCK_SCAN)
  // They are read as one more block, the bits of the bytes before them shifted out (the last sixty-four
  // bytes of a longer text), or copied after them zeros, no digit (a shorter text): most texts asked are
  // lines and slices, whose rest a byte at a time cost more than all their blocks.
  const size_t rest = text.size() - i;
  if (rest == 0) return npos;
  const __m128i case_bit = _mm_set1_epi8(upper_too ? 0x20 : 0);
  uint64_t m = 0;
  if (text.size() >= 64) {
    m = hex_digits_of(text.data() + text.size() - 64, case_bit) >> (64 - rest);
  } else {
    char last[64] = {};
    std::memcpy(last, text.data() + i, rest);
    m = hex_digits_of(last, case_bit);
  }
  return hex_run_in_block(m, i, length, run, starts);
#endif
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const char folded = upper_too ? static_cast<char>(c | 0x20) : c;
    run = (c >= '0' && c <= '9') || (folded >= 'a' && folded <= 'f') ? run + 1 : 0;
    if (run == length) return i + 1 - length;
    if (run == 0 && text.size() - i - 1 < length) return npos;
  }
  return npos;
}

}  // namespace

bool has_hex_digit_run(std::string_view text, size_t length, bool upper_too) {
  return first_hex_digit_run(text, length, upper_too) != std::string_view::npos;
}

size_t first_hex_digit_run(std::string_view text, size_t length, bool upper_too) {
  // The lengths asked for get their shifts unrolled: the halving loop cost more than reading the block.
  switch (length) {
    case 12: return hex_digit_run(text, length, upper_too, [](uint64_t m) { return run_starts<12>(m); });
    case 32: return hex_digit_run(text, length, upper_too, [](uint64_t m) { return run_starts<32>(m); });
    case 64: return hex_digit_run(text, length, upper_too, [](uint64_t m) { return run_starts<64>(m); });
    default: return hex_digit_run(text, length, upper_too, [length](uint64_t m) { return run_starts(m, length); });
  }
}

bool has_hex_word(std::string_view text, size_t min_length, size_t max_length) {
  if (min_length == 0 || max_length < min_length) return false;
  // Such a word is a run of that many digits: most texts hold none, and the block scan tells at once. A
  // word starts where such a run does, so none starts before the first run (a build's hash comes at the
  // end of its command line): the words are read from there.
  size_t from = 0;
  if (min_length <= 64) {
    from = first_hex_digit_run(text, min_length, /*upper_too=*/false);
    if (from == std::string_view::npos) return false;
  }
  const auto word_byte = utils::is_ascii_word_byte;
  const auto hex_byte = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto byte_at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Every word of the length sought starting at `from` or later covers the byte `min_length - 1` past
  // `from`, so only every `min_length`-th byte is probed; a probe on a hex digit reads its word whole. A
  // probe that fails moves `from` past itself, a word read past its end: no byte is read twice. The byte
  // before the first run is no digit (the run would start there), as a failed probe's.
  for (size_t i = from + min_length - 1; i < text.size(); i = from + min_length - 1) {
    if (!hex_byte(text[i])) {
      from = i + 1;
      continue;
    }
    size_t start = i;
    while (start > from && word_byte(byte_at(start - 1))) --start;
    // A word running on before `from` holds the byte before it, which was probed and is not a hex digit.
    bool hex = !(start == from && from > 0 && word_byte(byte_at(from - 1)));
    size_t end = i + 1;
    for (; end < text.size() && word_byte(byte_at(end)); ++end) hex = hex && hex_byte(text[end]);
    for (size_t k = start; hex && k < i; ++k) hex = hex_byte(text[k]);
    if (hex && end - start >= min_length && end - start <= max_length) return true;
    from = end + 1;
  }
  return false;
}

bool contains_any(std::string_view low, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (low.find(w) != std::string_view::npos) return true;
  }
  return false;
}

void ascii_lower_into(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

size_t token_run_end(std::string_view text, size_t dollar) {
  size_t pos = dollar + 1;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (!is_ascii_letter(c) && !is_digit(c) && c != '_') break;
      ++pos;
      continue;
    }
    size_t next = pos;
    if (!utils::is_alphanumeric(utils::decode_utf8(text, next))) break;
    pos = next;
  }
  return pos;
}

// ---- Helpers -----------------------------------------------------------------------------------------

void push_anchor(std::vector<std::string>& lines, std::string_view text) {
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (t.empty()) return true;
    lines.emplace_back(t);
    return false;
  });
}

bool is_error_line(std::string_view line) {
  std::string low;
  ascii_lower_into(line, low);
  return contains_any(low, {"error", "fatal", "panic", "failed", "rollback"});
}

std::string compact_spaces(std::string_view line) {
  const std::string_view t = utils::trim(line);
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != ' ' && t[i] != '\t') {
      out += t[i++];
      continue;
    }
    size_t run = i;
    while (run < t.size() && (t[run] == ' ' || t[run] == '\t')) ++run;
    if (run - i >= 2) {
      out += ' ';
    } else {
      out += t[i];
    }
    i = run;
  }
  return out;
}

std::string keep_error_signal(std::string_view input, std::string summary) {
  if (!mentions_error_signal(input) || mentions_error_signal(summary)) return summary;
  std::string_view first;
  utils::for_each_line(input, [&](const utils::TextLine& line) {
    if (!mentions_error_signal(line.content)) return true;
    first = utils::trim(line.content);
    return false;
  });
  summary += '\n';
  summary.append(first);
  return summary;
}

std::string fallback_if_anchor_only(std::vector<std::string> lines, std::string_view text) {
  if (lines.size() < 2) return std::string(text);
  size_t size = lines.size();
  for (const std::string& l : lines) size += l.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::string> resolve_dict_tokens(std::string_view text, const Dictionary& dictionary,
                                               size_t max_output_bytes, size_t size_hint) {
  std::optional<std::string> out;
  // Tokens already looked up in this call; a value is resolved once however often its token repeats.
  std::unordered_map<std::string_view, std::optional<std::string>> seen;
  size_t copied_to = 0;  // bytes of `text` accounted for in `out`
  size_t i = 0;
  while (i < text.size()) {
    const void* hit = std::memchr(text.data() + i, '$', text.size() - i);
    if (hit == nullptr) break;
    const size_t dollar = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    const size_t end = token_run_end(text, dollar);
    i = end;
    const std::string_view run = text.substr(dollar, end - dollar);
    if (!is_token_shape(run)) continue;
    auto [it, fresh] = seen.try_emplace(run);
    if (fresh) it->second = dictionary.resolve(run);
    if (!it->second) continue;
    const std::string& value = *it->second;
    const size_t written = out ? out->size() : 0;
    const size_t gap = dollar - copied_to;
    if (written + gap + value.size() > max_output_bytes) break;  // the rest stays as written
    if (!out) {
      out.emplace();
      out->reserve(std::max(text.size(), std::min(size_hint, max_output_bytes)));
    }
    out->append(text.substr(copied_to, gap));
    out->append(value);
    copied_to = end;
  }
  if (out) out->append(text.substr(copied_to));
  return out;
}

namespace {

// Whether `value` still holds a whole token the dictionary knows (a value whose own resolution stopped
// short).
bool holds_known_token(std::string_view value, const Dictionary& dictionary) {
  for (size_t i = value.find('$'); i != std::string_view::npos; i = value.find('$', i)) {
    const size_t end = token_run_end(value, i);
    const std::string_view run = value.substr(i, end - i);
    i = end;
    if (is_token_shape(run) && dictionary.resolve_one_level(run)) return true;
  }
  return false;
}

// Whether every token of `text` resolves within `budget` bytes of output into values that hold no further
// known token: then one pass gives the final text, and a later pass over it finds nothing to do.
// `size` receives the size of the text resolved, `any` whether a token resolved at all.
bool resolves_whole(std::string_view text, const Dictionary& dictionary, size_t budget, size_t& size, bool& any) {
  std::unordered_map<std::string_view, std::optional<size_t>> seen;  // token -> value size
  size = text.size();
  for (size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i)) {
    const size_t end = token_run_end(text, i);
    const std::string_view run = text.substr(i, end - i);
    i = end;
    if (!is_token_shape(run)) continue;
    auto [it, fresh] = seen.try_emplace(run);
    if (fresh) {
      auto value = dictionary.resolve(run);
      if (value && holds_known_token(*value, dictionary)) return false;
      if (value) it->second = value->size();
    }
    if (!it->second) continue;
    any = true;
    size = size - run.size() + *it->second;
    if (size > budget) return false;
  }
  return true;
}

// resolve_dict_tokens within the dictionary's default budget for the text's size, never above the
// rehydration's hard ceiling; all or nothing. The rehydration runs every summary plugin over the whole
// text in turn, so a pass that stopped half way would let the next one, with a budget scaled from the
// grown text, grow it again. A text that does not resolve whole is left to the engine's resolution,
// bounded by the document.
std::optional<std::string> resolve_within_default_budget(std::string_view text, const Dictionary& dictionary) {
  if (text.find('$') == std::string_view::npos) return std::nullopt;
  const size_t budget = std::min<uint64_t>(Dictionary::default_resolve_budget(text.size()),
                                            core::rehydration_pipeline::kMaxResolveBudgetBytes);
  // A text none of whose tokens resolves stays as it is: it is not read a second time.
  bool any = false;
  size_t size = 0;
  if (!resolves_whole(text, dictionary, budget, size, any) || !any) return std::nullopt;
  return resolve_dict_tokens(text, dictionary, budget, size);
}

}  // namespace

std::string decompress_with_dict(std::string_view text, const Dictionary& dictionary) {
  auto resolved = resolve_within_default_budget(text, dictionary);
  return resolved ? std::move(*resolved) : std::string(text);
}

std::string echoed_command(std::string_view command) {
  std::string sign = R"(^(?:[^ \t\n$#]*[$#] )?(?:)";
  sign += command;
  sign += ')';
  return sign;
}

// ---- The plugin shape -------------------------------------------------------------------------------

pd::Detection ToolSummaryPlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.view();
  return {words_->found_in(text) && signed_lines(text), traits_.confidence};
}

bool ToolSummaryPlugin::signed_lines(std::string_view text) const {
  if (signs_ == nullptr || traits_.sign_words == nullptr) return signed_lines_read_whole(text);
  const AsciiWords& words = *traits_.sign_words;
  return signs_->found_in_lines_at(text, [&](size_t from) { return words.anchor_at_or_after(text, from); });
}

std::vector<pd::DetectLiteral> ToolSummaryPlugin::detect_literals() const {
  std::vector<pd::DetectLiteral> literals;
  for (const std::string& word : words_->words()) literals.push_back({word, true});
  return literals;
}

namespace {

// A shell transcript's prompt line carrying a command: "$ make", "dev@box:~/src$ cargo build".
const utils::ToolSigns& command_prompts() {
  static const utils::ToolSigns kPrompts = {R"(^[^ \t\n$#]*\$[ \t]+[^ \t\n])"};
  return kPrompts;
}

// A Markdown fence line: what a fence holds may be a tool's output, what lies outside is the writer's own.
const utils::ToolSigns& fence_lines() {
  static const utils::ToolSigns kFences = {R"(^(?:```|~~~))"};
  return kFences;
}

// Where the text's stretches start: at each prompt line carrying a command, after each fence line that
// opens a fence and at each one that closes it; 0 first, the text's size last.
std::vector<size_t> stretch_starts(std::string_view text) {
  // A prompt line holds its "$", a fence line its backquotes or tildes.
  std::vector<size_t> cuts = command_prompts().line_starts_holding(text, '$', '$');
  const std::vector<size_t> fences = fence_lines().line_starts_holding(text, '`', '~');
  for (size_t i = 0; i < fences.size(); ++i) {
    if (i % 2 == 1) {
      cuts.push_back(fences[i]);
    } else if (const size_t nl = text.find('\n', fences[i]); nl != std::string_view::npos) {
      cuts.push_back(nl + 1);
    }
  }
  cuts.push_back(0);
  cuts.push_back(text.size());
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// The first line of `block` (its command) and whether a line beyond it is not blank.
std::pair<std::string_view, bool> command_and_output(std::string_view block) {
  const size_t nl = block.find('\n');
  if (nl == std::string_view::npos) return {block, false};
  return {block.substr(0, nl), block.find_first_not_of(" \t\r\n", nl + 1) != std::string_view::npos};
}

}  // namespace

std::string ToolSummaryPlugin::summarize(std::string_view input, DictionaryEngine& dict) const {
  if (signs_ == nullptr || traits_.runs_commands ||
      (input.find('$') == std::string_view::npos && input.find("```") == std::string_view::npos &&
       input.find("~~~") == std::string_view::npos)) {
    return redacted(summarize_own(input, dict));
  }
  // A transcript of several commands, or a tool's output pasted between the fences of a Markdown text:
  // a stretch (a command and its output; the text around a fence) that neither names the tool nor shows
  // one of its signs is not the tool's, and stays as it was written; the rest is summarised, each run of
  // stretches on its own. (A command that printed nothing goes with the output after it.)
  const std::vector<size_t> cuts = stretch_starts(input);
  std::vector<std::pair<size_t, size_t>> foreign;  // [start, end) of each other tool's output
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::string_view block = input.substr(cuts[i], cuts[i + 1] - cuts[i]);
    const auto [command, output] = command_and_output(block);
    if (!output || words_->found_in(command) || signs_->found_in(block)) continue;
    if (!foreign.empty() && foreign.back().second == cuts[i]) foreign.back().second = cuts[i + 1];
    else foreign.emplace_back(cuts[i], cuts[i + 1]);
  }
  if (foreign.empty()) return redacted(summarize_own(input, dict));
  std::string out;
  size_t at = 0;
  for (const auto& [start, end] : foreign) {
    if (start > at) out += summarize_own(input.substr(at, start - at), dict);
    out.append(input.substr(start, end - start));
    at = end;
  }
  if (at < input.size()) out += summarize_own(input.substr(at), dict);
  return redacted(std::move(out));
}

std::string ToolSummaryPlugin::summarize_own(std::string_view input, DictionaryEngine& dict) const {
  std::vector<size_t> cuts = run_heads_ != nullptr ? run_heads_->line_starts(input) : std::vector<size_t>{};
  // Text before the first head is the tail of a run that began before this text: a piece of its own.
  if (cuts.empty() || cuts.front() != 0) cuts.insert(cuts.begin(), 0);
  if (cuts.size() < 2) return summarize_run(input, dict);
  cuts.push_back(input.size());
  std::string out;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    out += summarize_run(input.substr(cuts[i], cuts[i + 1] - cuts[i]), dict);
  }
  return out;
}

std::string ToolSummaryPlugin::summarize_run(std::string_view input, DictionaryEngine& dict) const {
  const std::string clean = utils::strip_ansi(input);
  std::string summary = compact(clean, dict);
  std::string kept =
      keep_error_signal(traits_.signal_from_raw_input ? input : std::string_view(clean), std::move(summary));
  // A summary stands where the text stood: it ends as the text ended.
  const std::string_view end = final_line_end(input);
  if (!end.empty() && !kept.ends_with('\n')) kept.append(end);
  return utils::roi::prefer_non_expanding(input, std::move(kept));
}

std::string ToolSummaryPlugin::redacted(std::string text) const {
  std::call_once(redactor_once_, [this] {
    redactor_ = std::make_shared<const privacy_plugin::PrivacyPlugin>(privacy_plugin::PrivacyPlugin::make());
  });
  if (!redactor_->must_see_every_copy(text)) return text;
  return redactor_->redact_text(text);
}

pd::CompressOutcome ToolSummaryPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                                core::dedup_engine::DedupEngine&, core::utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(summarize(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), traits_.name);
}

std::string ToolSummaryPlugin::decompress(std::string_view text, const Dictionary& dictionary) const {
  return decompress_with_dict(text, dictionary);
}

std::optional<std::string> ToolSummaryPlugin::decompress_if_changed(std::string_view text,
                                                                    const Dictionary& dictionary) const {
  return resolve_within_default_budget(text, dictionary);
}

}  // namespace ql::plugins::infra_tools_common
