#include "core/plugin_dispatcher/detect_prefilter.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <typeindex>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_PREFILTER_BLOCKS 1
#endif

namespace ql::core::plugin_dispatcher {

namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; }

// The byte values a literal's byte stands for: itself, and its other case in an any-case literal.
struct Forms {
  unsigned char byte[2];
  size_t count;
};
Forms forms(unsigned char c, bool any_case) {
  if (any_case && is_letter(c)) return {{lower(c), static_cast<unsigned char>(lower(c) & ~0x20)}, 2};
  return {{c, c}, 1};
}

// How often a byte stands in machine output, roughly: spaces and lower-case letters (by English
// frequency) most, then digits, upper-case letters and the rest.
int commonness(unsigned char c) {
  static constexpr std::string_view kLetters = "zqxjkvbpygfwmucldrhsnioate";  // rarest first
  if (c == ' ') return 40;
  if (c >= 'a' && c <= 'z') return 8 + static_cast<int>(kLetters.find(static_cast<char>(c)));
  if (c >= '0' && c <= '9') return 12;
  if (c >= 'A' && c <= 'Z') return 6;
  return 4;
}

constexpr size_t kWindow = 4;
// The bytes left to scan for which the block reading's masks are narrowed to the unmarked plugins' literals.
constexpr size_t kNarrowAfter = 2048;

// The hash of the window of four bytes at `p`, each with bit 0x20 set: a text's window and a literal's
// give the same hash wherever the literal stands there, in either case of its letters when any-case.
uint32_t window_hash(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return ((v | 0x20202020u) * 0x9E3779B1u) >> 16;
}

// Which keys the plugins found so far in this thread's current text have left without a live literal:
// a key is dead while its stamp equals the text's. Stamped instead of copied per text, so a text costs
// no more than its hits; the stamps start at zero (calloc'd pages are only read where keys hit). A
// stamp is one byte: every thread of the pool keeps its tables for as long as it lives.
struct DeadKeys {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> pair{static_cast<uint8_t*>(std::calloc(65536, sizeof(uint8_t)))};
  std::unique_ptr<uint8_t[], Free> window{static_cast<uint8_t*>(std::calloc(65536, sizeof(uint8_t)))};
  uint8_t stamp = 0;

  // A fresh stamp for the next text: after 255 texts every key is cleared once.
  uint8_t next() {
    if (++stamp == 0) {
      std::memset(pair.get(), 0, 65536 * sizeof(uint8_t));
      std::memset(window.get(), 0, 65536 * sizeof(uint8_t));
      stamp = 1;
    }
    return stamp;
  }
};

}  // namespace

DetectPrefilter::DetectPrefilter(const std::vector<std::vector<DetectLiteral>>& declared)
    : undeclared_(declared.size(), 1), literals_of_(declared.size()) {
  for (size_t p = 0; p < declared.size(); ++p) {
    bool any = false;
    for (const DetectLiteral& d : declared[p]) {
      if (d.text.empty()) {  // an empty literal stands in every text: the plugin is always asked
        any = false;
        break;
      }
      any = true;
    }
    if (!any) continue;
    undeclared_[p] = 0;
    ++declaring_;
    for (const DetectLiteral& d : declared[p]) {
      Literal lit{d.text, d.any_case, static_cast<uint32_t>(p), 0};
      if (lit.any_case) std::transform(lit.text.begin(), lit.text.end(), lit.text.begin(), lower);
      const auto id = static_cast<uint32_t>(literals_.size());
      literals_of_[p].push_back(id);
      const auto& t = lit.text;
      if (t.size() == 1) {
        const Forms a = forms(static_cast<unsigned char>(t[0]), lit.any_case);
        for (size_t i = 0; i < a.count; ++i) single_bytes_.set(a.byte[i]);
        singles_.push_back(id);
      } else if (t.size() >= kWindow) {
        auto rarity = [&](size_t k) {
          int sum = 0;
          for (size_t j = k; j < k + kWindow; ++j) sum += commonness(static_cast<unsigned char>(t[j]));
          return sum;
        };
        for (size_t k = 1; k + kWindow <= t.size(); ++k) {
          if (rarity(k) < rarity(lit.anchor)) lit.anchor = static_cast<uint32_t>(k);
        }
        const uint32_t key = window_hash(reinterpret_cast<const unsigned char*>(t.data()) + lit.anchor);
        window_keys_.set(key);
        by_window_.emplace_back(key, id);
      } else {
        auto rarity = [&](size_t k) {
          return commonness(static_cast<unsigned char>(t[k])) + commonness(static_cast<unsigned char>(t[k + 1]));
        };
        for (size_t k = 1; k + 1 < t.size(); ++k) {
          if (rarity(k) < rarity(lit.anchor)) lit.anchor = static_cast<uint32_t>(k);
        }
        const Forms a = forms(static_cast<unsigned char>(t[lit.anchor]), lit.any_case);
        const Forms b = forms(static_cast<unsigned char>(t[lit.anchor + 1]), lit.any_case);
        for (size_t i = 0; i < a.count; ++i) {
          for (size_t j = 0; j < b.count; ++j) {
            const uint32_t key = (uint32_t{a.byte[i]} << 8) | b.byte[j];
            pair_keys_.set(key);
            by_pair_.emplace_back(key, id);
          }
        }
      }
      literals_.push_back(std::move(lit));
    }
  }
  std::sort(by_pair_.begin(), by_pair_.end());
  std::sort(by_window_.begin(), by_window_.end());
  // Where each key's literals start in its sorted list, so that a hit finds them without a search.
  auto firsts = [](const std::vector<std::pair<uint32_t, uint32_t>>& keyed) {
    std::vector<uint32_t> first(65537, 0);
    for (const auto& entry : keyed) ++first[entry.first + 1];
    for (size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];
    return first;
  };
  window_first_ = firsts(by_window_);
  pair_first_ = firsts(by_pair_);
  hit_keys_ = pair_keys_;
  for (size_t c = 0; c < 256; ++c) {
    if (!single_bytes_[c]) continue;
    for (size_t next = 0; next < 256; ++next) hit_keys_.set((c << 8) | next);
  }
  for (size_t key = 0; key < hit_keys_.size(); ++key) {
    if (hit_keys_[key]) opens_hit_[key >> 8] = 1;
  }
  group_literals();
  fill_masks(undeclared_, all_masks_);
}

// Each literal joins the group whose masks it widens least, by the share of the text's places the
// group then lets through (bytes weighed by their commonness, the four places taken as independent).
// The shortest literals go first: they pass every byte past their end, so they had better stand apart.
void DetectPrefilter::group_literals() {
  group_.assign(literals_.size(), 1);
  if (literals_.empty()) return;
  double weight[16][16];
  double total = 0;
  for (size_t c = 0; c < 256; ++c) total += commonness(static_cast<unsigned char>(c));
  for (size_t c = 0; c < 256; ++c) weight[c >> 4][c & 15] = commonness(static_cast<unsigned char>(c)) / total;
  struct Group {
    uint16_t low[4] = {0, 0, 0, 0};
    uint16_t high[4] = {0, 0, 0, 0};
  };
  auto with = [](Group g, const LookedFor& f) {
    for (size_t k = 0; k < 4; ++k) {
      if (k >= f.count) {
        g.low[k] = g.high[k] = 0xFFFF;
        continue;
      }
      for (size_t v = 0; v < f.forms[k]; ++v) {
        g.low[k] |= static_cast<uint16_t>(1u << (f.byte[k][v] & 15));
        g.high[k] |= static_cast<uint16_t>(1u << (f.byte[k][v] >> 4));
      }
    }
    return g;
  };
  auto share = [&](const Group& g) {
    double passed = 1;
    for (size_t k = 0; k < 4; ++k) {
      double sum = 0;
      for (size_t h = 0; h < 16; ++h) {
        if (!(g.high[k] >> h & 1)) continue;
        for (size_t l = 0; l < 16; ++l) {
          if (g.low[k] >> l & 1) sum += weight[h][l];
        }
      }
      passed *= sum;
    }
    return passed;
  };
  std::vector<uint32_t> order(literals_.size());
  for (uint32_t id = 0; id < order.size(); ++id) order[id] = id;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return looked_for(literals_[a]).count < looked_for(literals_[b]).count;
  });
  Group groups[8];
  bool used[8] = {};
  double shares[8] = {};
  for (uint32_t id : order) {
    const LookedFor f = looked_for(literals_[id]);
    size_t best = 0;
    double best_cost = 0;
    for (size_t g = 0; g < 8; ++g) {
      const double cost = share(with(groups[g], f)) - (used[g] ? shares[g] : 0);
      if (g == 0 || cost < best_cost) {
        best = g;
        best_cost = cost;
      }
    }
    groups[best] = with(groups[best], f);
    used[best] = true;
    shares[best] = share(groups[best]);
    group_[id] = static_cast<uint8_t>(1u << best);
  }
}

DetectPrefilter::LookedFor DetectPrefilter::looked_for(const Literal& literal) const {
  LookedFor f{};
  f.count = std::min<size_t>(4, literal.text.size() - literal.anchor);
  for (size_t k = 0; k < f.count; ++k) {
    const Forms a = forms(static_cast<unsigned char>(literal.text[literal.anchor + k]), literal.any_case);
    f.byte[k][0] = a.byte[0];
    f.byte[k][1] = a.byte[1];
    f.forms[k] = a.count;
  }
  return f;
}

void DetectPrefilter::fill_masks(const std::vector<uint8_t>& marked, GroupMasks& masks) const {
  std::memset(&masks, 0, sizeof masks);
  for (size_t id = 0; id < literals_.size(); ++id) {
    if (marked[literals_[id].plugin] != 0) continue;
    const LookedFor f = looked_for(literals_[id]);
    const uint8_t bit = group_[id];
    for (size_t k = 0; k < 4; ++k) {
      if (k >= f.count) {
        for (size_t v = 0; v < 16; ++v) {
          masks.low[k][v] |= bit;
          masks.high[k][v] |= bit;
        }
        continue;
      }
      for (size_t v = 0; v < f.forms[k]; ++v) {
        masks.low[k][f.byte[k][v] & 15] |= bit;
        masks.high[k][f.byte[k][v] >> 4] |= bit;
      }
    }
  }
  for (size_t k = 0; k < 4; ++k) {
    std::memcpy(masks.low[k] + 16, masks.low[k], 16);
    std::memcpy(masks.high[k] + 16, masks.high[k], 16);
  }
}

std::shared_ptr<const DetectPrefilter> DetectPrefilter::for_plugins(std::span<const std::unique_ptr<Plugin>> plugins) {
  static std::mutex mutex;
  static std::map<std::vector<std::type_index>, std::shared_ptr<const DetectPrefilter>> built;
  std::vector<std::type_index> types;
  types.reserve(plugins.size());
  for (const auto& plugin : plugins) types.emplace_back(plugin->type_id());  // a forwarding box gives its plugin's
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = built.find(types); it != built.end()) return it->second;
  }
  std::vector<std::vector<DetectLiteral>> declared;
  declared.reserve(plugins.size());
  for (const auto& plugin : plugins) declared.push_back(plugin->detect_literals());
  auto made = std::make_shared<const DetectPrefilter>(declared);
  std::lock_guard<std::mutex> lock(mutex);
  return built.try_emplace(std::move(types), std::move(made)).first->second;
}

bool DetectPrefilter::stands_at(const Literal& literal, std::string_view text, size_t at) const {
  if (text.size() - at < literal.text.size()) return false;
  if (!literal.any_case) return text.compare(at, literal.text.size(), literal.text) == 0;
  for (size_t j = 0; j < literal.text.size(); ++j) {
    if (lower(static_cast<unsigned char>(text[at + j])) != static_cast<unsigned char>(literal.text[j])) return false;
  }
  return true;
}

#if defined(QL_PREFILTER_BLOCKS)
namespace {

// The places of the 32 from `p` where some group's bit is set in the masks of all four bytes from there.
__attribute__((target("avx2"))) inline uint32_t block_places(const __m256i (&low)[4], const __m256i (&high)[4],
                                                              const unsigned char* p) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i all = _mm256_set1_epi8(-1);
  for (size_t k = 0; k < 4; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i lo = _mm256_shuffle_epi8(low[k], _mm256_and_si256(v, nibble));
    const __m256i hi = _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    all = _mm256_and_si256(all, _mm256_and_si256(lo, hi));
  }
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(all, _mm256_setzero_si256())));
}

template <class Masks>
__attribute__((target("avx2"))) inline void load_masks(const Masks* m, __m256i (&low)[4], __m256i (&high)[4]) {
  for (size_t k = 0; k < 4; ++k) {
    low[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(m->low[k]));
    high[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(m->high[k]));
  }
}

// The blocks of 32 places from 0 whose four bytes from each place lie in the text: `read(i)` reads the
// place i the masks let through and says whether the scan is done; `masks()` gives the masks to go on
// with after a block. Returns where the blocks stop, or npos when `read` said the scan is done.
template <class Masks, class Read, class Refresh>
__attribute__((target("avx2"))) size_t read_blocks(const unsigned char* p, size_t n, const Masks* masks, Read&& read,
                                                   Refresh&& refresh) {
  __m256i low[4];
  __m256i high[4];
  load_masks(masks, low, high);
  size_t i = 0;
  for (; i + 32 + 3 <= n; i += 32) {
    for (uint32_t places = block_places(low, high, p + i); places != 0; places &= places - 1) {
      if (read(i + static_cast<size_t>(__builtin_ctz(places)))) return std::string_view::npos;
    }
    if (const Masks* next = refresh(i + 32, masks); next != masks) {
      masks = next;
      load_masks(masks, low, high);
    }
  }
  return i;
}

bool blocks_supported() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

}  // namespace
#endif

void DetectPrefilter::askable(std::string_view text, std::vector<uint8_t>& out) const {
#if defined(QL_PREFILTER_BLOCKS)
  scan(text, out, blocks_supported());
#else
  scan(text, out, false);
#endif
}

void DetectPrefilter::askable_bytewise(std::string_view text, std::vector<uint8_t>& out) const {
  scan(text, out, false);
}

void DetectPrefilter::scan(std::string_view text, std::vector<uint8_t>& out, bool in_blocks) const {
  out = undeclared_;
  if (declaring_ == 0) return;
  size_t left = declaring_;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Once a plugin is marked, the keys only its literals use are dead for the rest of the text, so that a
  // common window or pair of a plugin already found costs no more searches.
  thread_local DeadKeys dead;
  const uint8_t stamp = dead.next();
  std::bitset<256> singles = single_bytes_;  // the bytes of one-byte literals of plugins not yet marked
  auto live_in = [&](const std::vector<std::pair<uint32_t, uint32_t>>& keyed, const std::vector<uint32_t>& first,
                     uint32_t key) {
    for (uint32_t k = first[key]; k < first[key + 1]; ++k) {
      if (out[literals_[keyed[k].second].plugin] == 0) return true;
    }
    return false;
  };
  auto retire = [&](uint32_t plugin) {
    out[plugin] = 1;
    --left;
    for (uint32_t id : literals_of_[plugin]) {
      const Literal& lit = literals_[id];
      if (lit.text.size() == 1) {
        const Forms a = forms(static_cast<unsigned char>(lit.text[0]), lit.any_case);
        for (size_t f = 0; f < a.count; ++f) {
          const unsigned char c = a.byte[f];
          const bool live = std::any_of(singles_.begin(), singles_.end(), [&](uint32_t other) {
            const Literal& o = literals_[other];
            const Forms b = forms(static_cast<unsigned char>(o.text[0]), o.any_case);
            return out[o.plugin] == 0 && (b.byte[0] == c || (b.count > 1 && b.byte[1] == c));
          });
          if (!live) singles.reset(c);
        }
      } else if (lit.text.size() >= kWindow) {
        const uint32_t key = window_hash(reinterpret_cast<const unsigned char*>(lit.text.data()) + lit.anchor);
        if (!live_in(by_window_, window_first_, key)) dead.window[key] = stamp;
      } else {
        const Forms a = forms(static_cast<unsigned char>(lit.text[lit.anchor]), lit.any_case);
        const Forms b = forms(static_cast<unsigned char>(lit.text[lit.anchor + 1]), lit.any_case);
        for (size_t i = 0; i < a.count; ++i) {
          for (size_t j = 0; j < b.count; ++j) {
            const uint32_t key = (uint32_t{a.byte[i]} << 8) | b.byte[j];
            if (!live_in(by_pair_, pair_first_, key)) dead.pair[key] = stamp;
          }
        }
      }
    }
  };
  // The literals anchored on the pair or the window at i, or standing at i (a one-byte literal).
  auto settle = [&](const std::vector<std::pair<uint32_t, uint32_t>>& keyed, const std::vector<uint32_t>& first,
                    size_t i, uint32_t key) {
    for (uint32_t k = first[key]; k < first[key + 1]; ++k) {
      const Literal& lit = literals_[keyed[k].second];
      if (out[lit.plugin] == 0 && i >= lit.anchor && stands_at(lit, text, i - lit.anchor)) retire(lit.plugin);
    }
  };
  auto settle_single = [&](size_t i) {
    for (uint32_t id : singles_) {
      const Literal& lit = literals_[id];
      if (out[lit.plugin] == 0 && stands_at(lit, text, i)) retire(lit.plugin);
    }
  };
  const uint8_t* const dead_window = dead.window.get();
  const uint8_t* const dead_pair = dead.pair.get();
  // The pair at i (with the one-byte literals at i): whether every declaring plugin is marked then.
  auto pair_at = [&](size_t i) {
    const uint32_t key = (uint32_t{p[i]} << 8) | p[i + 1];
    if (!hit_keys_[key]) return false;
    if (singles[p[i]]) settle_single(i);
    if (pair_keys_[key] && dead_pair[key] != stamp) settle(by_pair_, pair_first_, i, key);
    return left == 0;
  };
  // Where a window of four bytes starts, its window and then its pair: whether the scan is done then.
  auto window_at = [&](size_t i) {
    const uint32_t key = window_hash(p + i);
    if (window_keys_[key] && dead_window[key] != stamp) {
      settle(by_window_, window_first_, i, key);
      if (left == 0) return true;
    }
    return opens_hit_[p[i]] && pair_at(i);
  };
  size_t i = 0;
#if defined(QL_PREFILTER_BLOCKS)
  // The places no unmarked plugin's literal can be looked for at are passed over 32 at a time. Once
  // plugins are marked, their literals leave the masks, where enough of the text is left to repay it.
  if (in_blocks) {
    GroupMasks narrowed;
    size_t marked_at = left;
    auto refresh = [&](size_t next, const GroupMasks* masks) {
      if (left == marked_at || n - next < kNarrowAfter) return masks;
      marked_at = left;
      fill_masks(out, narrowed);
      return static_cast<const GroupMasks*>(&narrowed);
    };
    i = read_blocks(p, n, &all_masks_, window_at, refresh);
    if (i == std::string_view::npos) return;
  }
#endif
  // Past the blocks, every place.
  const size_t windows = n >= kWindow ? n - kWindow + 1 : 0;
  for (; i < windows; ++i) {
    if (window_at(i)) return;
  }
  for (; i + 1 < n; ++i) {
    if (opens_hit_[p[i]] && pair_at(i)) return;
  }
  if (n != 0 && singles[p[n - 1]]) settle_single(n - 1);
}

}  // namespace ql::core::plugin_dispatcher
