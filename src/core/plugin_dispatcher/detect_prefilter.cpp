#include "core/plugin_dispatcher/detect_prefilter.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <typeindex>

#include "core/plugin_dispatcher/gate_words.hpp"
#include "core/plugin_dispatcher/shared_list.hpp"
#include "core/utils/cpu_features.hpp"
#include "core/utils/page_allocator.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_PREFILTER_WIDE 1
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
// frequency) most, then the punctuation of paths, options and fields, digits, upper-case letters and the
// rest.
int commonness(unsigned char c) {
  static constexpr std::string_view kLetters = "zqxjkvbpygfwmucldrhsnioate";  // rarest first
  static constexpr std::string_view kPunctuation = "/.-_:=,()[]'\"";
  if (c == ' ') return 40;
  if (c >= 'a' && c <= 'z') return 8 + static_cast<int>(kLetters.find(static_cast<char>(c)));
  if (c >= '0' && c <= '9') return 12;
  if (c >= 'A' && c <= 'Z') return 6;
  if (kPunctuation.find(static_cast<char>(c)) != std::string_view::npos) return 14;
  return 4;
}
// The same for a byte read as a window key reads it, with bit 0x20 set: a letter's key is that of its
// lower case, however the literal writes it.
int folded_commonness(unsigned char c) { return commonness(is_letter(c) ? lower(c) : c); }

constexpr size_t kWindow = 4;

// The hash of the window of four bytes at `p`, each with bit 0x20 set: a text's window and a literal's
// give the same hash wherever the literal stands there, in either case of its letters when any-case.
uint32_t window_hash(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return ((v | 0x20202020u) * 0x9E3779B1u) >> 16;
}

// Which keys the plugins found so far in this thread's current text have left without a live literal:
// a key is dead while its stamp equals the text's. Stamped instead of copied per text, so a text costs
// no more than its hits; the stamps start at zero (a page of them is resident once a key in it is hit). A
// stamp is one byte: every thread of the pool keeps its tables for as long as it lives.
struct DeadKeys {
  // Each table in mapped pages of its own, which the system gives zeroed: a page is made resident when a
  // key in it is first stamped, not for every table of every thread that ever scans.
  static constexpr size_t kKeys = 65536;
  static_assert(kKeys >= utils::kMappedBlockBytes);
  struct Free {
    void operator()(uint8_t* p) const { utils::free_pages(p, kKeys, 1); }
  };
  static uint8_t* zeroed() { return static_cast<uint8_t*>(utils::allocate_pages(kKeys, 1)); }
  std::unique_ptr<uint8_t[], Free> pair{zeroed()};
  std::unique_ptr<uint8_t[], Free> window{zeroed()};
  std::vector<uint8_t*> stamped;  // the entries of either table stamped since they were last cleared
  uint8_t stamp = 0;

  // A fresh stamp for the next text: after 255 texts the stamped keys are cleared, a few hundred entries
  // where clearing the tables would write both whole.
  uint8_t next() {
    if (++stamp == 0) {
      for (uint8_t* entry : stamped) *entry = 0;
      stamped.clear();
      stamp = 1;
    }
    return stamp;
  }
  void kill(uint8_t* entry, uint8_t now) {
    if (*entry == 0) stamped.push_back(entry);
    *entry = now;
  }
};

// A thread's dead keys, taken from those of threads that ended when there are any. The tables are
// mapped pages: unmapped as each thread ends, they would make the system flush the address caches of
// every core that runs a thread of this process (the pool's workers and any other call's thread among
// them), and the next thread, a caller's new one for each call say, would map and fault them in again.
// The spares are never freed: a thread that ends after the process's statics are gone still finds them.
class ThreadDeadKeys {
 public:
  ThreadDeadKeys() : keys_(take()) {}
  ~ThreadDeadKeys() {
    Spares& spares = spares_of_process();
    std::lock_guard<std::mutex> lock(spares.mutex);
    spares.keys.push_back(std::move(keys_));
  }
  ThreadDeadKeys(const ThreadDeadKeys&) = delete;
  ThreadDeadKeys& operator=(const ThreadDeadKeys&) = delete;
  DeadKeys& operator*() { return *keys_; }

 private:
  struct Spares {
    std::mutex mutex;
    std::vector<std::unique_ptr<DeadKeys>> keys;
  };
  static Spares& spares_of_process() {
    static Spares* const spares = new Spares;
    return *spares;
  }
  // A thread's stamps go on where the last owner's stopped: a stamp it left in a table is never the
  // next text's, as in the thread that stamped it.
  static std::unique_ptr<DeadKeys> take() {
    Spares& spares = spares_of_process();
    {
      std::lock_guard<std::mutex> lock(spares.mutex);
      if (!spares.keys.empty()) {
        std::unique_ptr<DeadKeys> keys = std::move(spares.keys.back());
        spares.keys.pop_back();
        return keys;
      }
    }
    return std::make_unique<DeadKeys>();
  }

  std::unique_ptr<DeadKeys> keys_;
};

// This thread's copy of a prefilter's pair filter (hit_words_) for the current text: the pairs opening
// with a byte of one-byte literals leave it once the plugins of that byte's literals are all marked, so
// that a byte common in the text (a path's '/', a call's '(') is passed over with the rest. The rows
// changed for a text are put back before the next.
struct TextHits {
  static constexpr size_t kRow = 256 / 32;  // the words of one first byte's row
  uint64_t owner = 0;
  std::vector<uint32_t> words;
  std::vector<uint8_t> changed;  // the first bytes whose rows differ from the prefilter's

  uint32_t* start(uint64_t prefilter, const std::vector<uint32_t>& hit_words) {
    if (owner != prefilter) {
      owner = prefilter;
      words = hit_words;
      changed.clear();
    }
    for (uint8_t c : changed) std::copy_n(hit_words.begin() + c * kRow, kRow, words.begin() + c * kRow);
    changed.clear();
    return words.data();
  }
  // Byte c's row as the pair keys alone hold it.
  void narrow(unsigned char c, const std::vector<uint32_t>& pair_words) {
    std::copy_n(pair_words.begin() + c * kRow, kRow, words.begin() + c * kRow);
    changed.push_back(c);
  }
};

}  // namespace

DetectPrefilter::DetectPrefilter(const std::vector<std::vector<DetectLiteral>>& declared)
    : undeclared_(declared.size(), 1), singles_of_(declared.size()) {
  static std::atomic<uint64_t> made{0};
  id_ = ++made;
  // How many literals hold each window of four bytes, as the keys read it (letters folded): a window that
  // many plugins look for is a common word of the outputs they read ("build", "test"), so a literal is
  // anchored elsewhere when it can be.
  std::map<uint32_t, int> shared_windows;
  for (const auto& literals : declared) {
    for (const DetectLiteral& d : literals) {
      std::vector<uint32_t> windows;
      for (size_t k = 0; k + kWindow <= d.text.size(); ++k) {
        windows.push_back(window_hash(reinterpret_cast<const unsigned char*>(d.text.data()) + k));
      }
      std::sort(windows.begin(), windows.end());
      windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
      for (uint32_t key : windows) ++shared_windows[key];
    }
  }
  constexpr int kSharedCost = 24;  // a literal more holding the piece weighs as much as a common letter
  constexpr int kRepeatCost = 10;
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
      Literal lit{d.text, d.any_case, static_cast<uint32_t>(p), 0, {}};
      if (lit.any_case) std::transform(lit.text.begin(), lit.text.end(), lit.text.begin(), lower);
      lit.head = utils::WordHead::of(lit.text, lit.any_case);
      const auto id = static_cast<uint32_t>(literals_.size());
      const auto& t = lit.text;
      if (t.size() == 1) {
        singles_of_[p].push_back(id);
        const Forms a = forms(static_cast<unsigned char>(t[0]), lit.any_case);
        for (size_t i = 0; i < a.count; ++i) {
          single_bytes_.set(a.byte[i]);
          singles_by_byte_[a.byte[i]].push_back(id);
        }
      } else if (t.size() >= kWindow) {
        auto rarity = [&](size_t k) {
          int sum = 0;
          for (size_t j = k; j < k + kWindow; ++j) {
            sum += folded_commonness(static_cast<unsigned char>(t[j]));
            // A byte repeated ("----", "====", "    ") draws the rules and padding of machine output.
            if (j > k && lower(static_cast<unsigned char>(t[j])) == lower(static_cast<unsigned char>(t[j - 1]))) {
              sum += kRepeatCost;
            }
          }
          const uint32_t key = window_hash(reinterpret_cast<const unsigned char*>(t.data()) + k);
          return sum + kSharedCost * (shared_windows[key] - 1);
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
  window_words_.assign(65536 / 32, 0);
  hit_words_.assign(65536 / 32, 0);
  pair_words_.assign(65536 / 32, 0);
  for (size_t key = 0; key < 65536; ++key) {
    if (window_keys_[key]) window_words_[key >> 5] |= uint32_t{1} << (key & 31);
    if (pair_keys_[key]) pair_words_[key >> 5] |= uint32_t{1} << (key & 31);
    if (hit_keys_[key]) {
      opens_hit_[key >> 8] = 1;
      hit_words_[key >> 5] |= uint32_t{1} << (key & 31);
    }
  }
}

std::shared_ptr<const DetectPrefilter> DetectPrefilter::for_plugins(std::span<const std::unique_ptr<Plugin>> plugins) {
  // A shared list finds its set's prefilter at once while no gate word set was registered since it was
  // built; any other list is looked up by its plugins' types.
  static SharedListCache<DetectPrefilter> by_list;
  return by_list.get_or(
      plugins, [&] { return by_types(plugins); },
      [](const DetectPrefilter& kept) { return kept.gate_sets() == registered_gate_word_sets(); });
}

std::shared_ptr<const DetectPrefilter> DetectPrefilter::by_types(std::span<const std::unique_ptr<Plugin>> plugins) {
  static std::mutex mutex;
  static std::map<std::vector<std::type_index>, std::shared_ptr<const DetectPrefilter>> built;
  std::vector<std::type_index> types;
  types.reserve(plugins.size());
  for (const auto& plugin : plugins) types.emplace_back(plugin->type_id());  // a forwarding box gives its plugin's
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = built.find(types); it != built.end() && it->second->gate_sets() == registered_gate_word_sets()) {
      return it->second;
    }
  }
  std::vector<std::vector<DetectLiteral>> declared;
  declared.reserve(plugins.size());
  for (const auto& plugin : plugins) declared.push_back(plugin->detect_literals());
  std::vector<std::vector<DetectLiteral>> sets = registered_gate_words();
  const size_t gate_sets = sets.size();
  for (auto& set : sets) declared.push_back(std::move(set));
  auto made = std::make_shared<DetectPrefilter>(declared);
  made->gate_sets_ = gate_sets;
  std::lock_guard<std::mutex> lock(mutex);
  auto& kept = built[std::move(types)];
  if (kept == nullptr || kept->gate_sets() < gate_sets) kept = std::move(made);
  return kept;
}

bool DetectPrefilter::stands_at(const Literal& literal, std::string_view text, size_t at) const {
  if (text.size() - at < literal.text.size()) return false;
  size_t j = 0;
  // Most hits are no literal: its first eight bytes, read at once, turn them away.
  if (utils::WordHead::kReadable && text.size() - at >= 8) {
    if (!literal.head.agrees(reinterpret_cast<const unsigned char*>(text.data()) + at)) return false;
    j = std::min<size_t>(literal.text.size(), 8);
  }
  const std::string_view rest = std::string_view(literal.text).substr(j);
  if (!literal.any_case) return text.substr(at + j, rest.size()) == rest;
  for (; j < literal.text.size(); ++j) {
    if (lower(static_cast<unsigned char>(text[at + j])) != static_cast<unsigned char>(literal.text[j])) return false;
  }
  return true;
}

#if defined(QL_PREFILTER_WIDE)
namespace {

// The places of the eight from `p` whose window of four bytes (read as window_hash does) or pair of
// bytes is a key, one bit each. Reads sixteen bytes from `p`.
__attribute__((target("avx2"))) inline uint32_t keyed_places(const unsigned char* p, const uint32_t* window_words,
                                                              const uint32_t* hit_words) {
  const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  // Lane j holds bytes j to j + 3 (both halves of the register hold the same sixteen bytes).
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6,  //
                                          4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10);
  const __m256i windows = _mm256_shuffle_epi8(bytes, spread);
  const __m256i hashes = _mm256_srli_epi32(
      _mm256_mullo_epi32(_mm256_or_si256(windows, _mm256_set1_epi32(0x20202020)),
                        _mm256_set1_epi32(static_cast<int>(0x9E3779B1u))),
      16);
  // Lane j holds byte j + 1 and then byte j, the pair's key, zeros above (a shuffle's index with its top
  // bit set gives zero).
  const __m256i pair_spread = _mm256_setr_epi8(1, 0, -1, -1, 2, 1, -1, -1, 3, 2, -1, -1, 4, 3, -1, -1,  //
                                               5, 4, -1, -1, 6, 5, -1, -1, 7, 6, -1, -1, 8, 7, -1, -1);
  const __m256i pairs = _mm256_shuffle_epi8(bytes, pair_spread);
  // Key k's bit, bit k % 32 of its word, shifted up by 31 - k % 32 to the sign bit that the mask reads.
  const __m256i low_bits = _mm256_set1_epi32(31);
  const __m256i window_bits = _mm256_sllv_epi32(
      _mm256_i32gather_epi32(reinterpret_cast<const int*>(window_words), _mm256_srli_epi32(hashes, 5), 4),
      _mm256_andnot_si256(hashes, low_bits));
  const __m256i pair_bits = _mm256_sllv_epi32(
      _mm256_i32gather_epi32(reinterpret_cast<const int*>(hit_words), _mm256_srli_epi32(pairs, 5), 4),
      _mm256_andnot_si256(pairs, low_bits));
  const __m256i either = _mm256_or_si256(window_bits, pair_bits);
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(either)));
}

// The places from 0 with sixteen bytes from them, eight at a time: `read(i)` reads a place whose window or
// pair is a key and says whether the scan is done. Returns where the reading stops, or npos when done.
template <class Read>
__attribute__((target("avx2"))) size_t read_keyed(const unsigned char* p, size_t n, const uint32_t* window_words,
                                                  const uint32_t* hit_words, Read&& read) {
  size_t i = 0;
  while (i + 16 <= n) {
    // The places with no key, most of a text, are passed over in a loop of their own: no call in it, its
    // constants stay in registers.
    uint32_t places = 0;
    size_t width = 16;
    for (; i + 24 <= n; i += 16) {  // sixteen places a test
      places = keyed_places(p + i, window_words, hit_words) | keyed_places(p + i + 8, window_words, hit_words) << 8;
      if (places != 0) break;
    }
    if (places == 0 && i + 16 <= n) {
      places = keyed_places(p + i, window_words, hit_words);
      width = 8;
    }
    for (; places != 0; places &= places - 1) {
      if (read(i + static_cast<size_t>(__builtin_ctz(places)))) return std::string_view::npos;
    }
    if (i + 16 <= n) i += width;
  }
  return i;
}

// The places of the text's last `n - i` bytes (fewer than sixteen), one bit each, read as read_keyed reads
// its places but from a copy of those bytes padded with zeros: a short text (a slice of a line or two) is
// not read place by place. A place whose window or pair runs past the text may get a bit it does not have;
// its reader reads the text itself.
__attribute__((target("avx2"))) inline uint32_t last_places(const unsigned char* p, size_t n, size_t i,
                                                             const uint32_t* window_words, const uint32_t* hit_words) {
  unsigned char rest[32] = {};
  std::memcpy(rest, p + i, n - i);
  const uint32_t places =
      keyed_places(rest, window_words, hit_words) | keyed_places(rest + 8, window_words, hit_words) << 8;
  return places & ((uint32_t{1} << (n - i)) - 1);
}

}  // namespace
#endif

void DetectPrefilter::askable(std::string_view text, std::vector<uint8_t>& out) const {
  out.resize(flags());
  askable(text, std::span<uint8_t>(out));
}

void DetectPrefilter::askable(std::string_view text, std::span<uint8_t> out) const {
#if defined(QL_PREFILTER_WIDE)
  scan(text, out, utils::cpu_has_avx2());
#else
  scan(text, out, false);
#endif
}

void DetectPrefilter::askable_bytewise(std::string_view text, std::vector<uint8_t>& out) const {
  out.resize(flags());
  scan(text, out, false);
}

void DetectPrefilter::scan(std::string_view text, std::span<uint8_t> out, bool skipping) const {
  std::copy(undeclared_.begin(), undeclared_.end(), out.begin());
  if (declaring_ == 0) return;
  size_t left = declaring_;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Once a plugin is marked, the keys only its literals use are dead for the rest of the text, so that a
  // common window or pair of a plugin already found costs no more searches.
  thread_local ThreadDeadKeys held;
  DeadKeys& dead = *held;
  const uint8_t stamp = dead.next();
  thread_local TextHits text_hits;
  uint32_t* const hit_words = skipping ? text_hits.start(id_, hit_words_) : nullptr;
  std::bitset<256> singles = single_bytes_;  // the bytes of one-byte literals of plugins not yet marked
  // A marked plugin's one-byte literals leave the bytes searched once no unmarked plugin's literal is that
  // byte; its longer literals' keys die where they are next hit (settle), so that a plugin with many
  // literals costs nothing for the keys the rest of the text never holds.
  auto retire = [&](uint32_t plugin) {
    out[plugin] = 1;
    --left;
    for (uint32_t id : singles_of_[plugin]) {
      const Literal& lit = literals_[id];
      const Forms a = forms(static_cast<unsigned char>(lit.text[0]), lit.any_case);
      for (size_t f = 0; f < a.count; ++f) {
        const unsigned char c = a.byte[f];
        const auto& standing = singles_by_byte_[c];
        const bool live = std::any_of(standing.begin(), standing.end(),
                                      [&](uint32_t other) { return out[literals_[other].plugin] == 0; });
        if (!live) {
          singles.reset(c);
          if (hit_words != nullptr) text_hits.narrow(c, pair_words_);
        }
      }
    }
  };
  // The literals anchored on the pair or the window at i: each standing there marks its plugin, and a key
  // left with no unmarked plugin's literal is dead for the rest of the text.
  auto settle = [&](const std::vector<std::pair<uint32_t, uint32_t>>& keyed, const std::vector<uint32_t>& first,
                    size_t i, uint32_t key, uint8_t* dead_keys) {
    bool live = false;
    for (uint32_t k = first[key]; k < first[key + 1]; ++k) {
      const Literal& lit = literals_[keyed[k].second];
      if (out[lit.plugin] != 0) continue;
      // A literal of eight bytes or fewer, with eight bytes of the text from its start, stands there when
      // its head agrees: the compare stands_at would make, without the call.
      const size_t at = i - lit.anchor;
      if (i >= lit.anchor && (utils::WordHead::kReadable && lit.text.size() <= 8 && n - at >= 8
                                  ? lit.head.agrees(p + at)
                                  : stands_at(lit, text, at))) {
        retire(lit.plugin);
      } else {
        live = true;
      }
    }
    if (!live) dead.kill(dead_keys + key, stamp);
  };
  auto settle_single = [&](size_t i) {
    for (uint32_t id : singles_by_byte_[p[i]]) {
      if (out[literals_[id].plugin] == 0) retire(literals_[id].plugin);
    }
  };
  uint8_t* const dead_window = dead.window.get();
  uint8_t* const dead_pair = dead.pair.get();
  // The pair at i (with the one-byte literals at i): whether every declaring plugin is marked then.
  auto pair_at = [&](size_t i) {
    const uint32_t key = (uint32_t{p[i]} << 8) | p[i + 1];
    if (!hit_keys_[key]) return false;
    if (singles[p[i]]) settle_single(i);
    if (pair_keys_[key] && dead_pair[key] != stamp) settle(by_pair_, pair_first_, i, key, dead_pair);
    return left == 0;
  };
  // Where a window of four bytes starts, its window and then its pair: whether the scan is done then.
  auto window_at = [&](size_t i) {
    const uint32_t key = window_hash(p + i);
    if (window_keys_[key] && dead_window[key] != stamp) {
      settle(by_window_, window_first_, i, key, dead_window);
      if (left == 0) return true;
    }
    return opens_hit_[p[i]] && pair_at(i);
  };
  size_t i = 0;
  // Where a window of four bytes starts, its window and then its pair; past them, the pairs alone.
  const size_t windows = n >= kWindow ? n - kWindow + 1 : 0;
#if defined(QL_PREFILTER_WIDE)
  // The places whose window and pair are both no key, the most by far, are passed over eight at a time,
  // the last ones too.
  if (skipping) {
    i = read_keyed(p, n, window_words_.data(), hit_words, window_at);
    if (i == std::string_view::npos) return;
    for (uint32_t places = last_places(p, n, i, window_words_.data(), hit_words); places != 0; places &= places - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(places));
      if (at < windows ? window_at(at) : at + 1 < n && opens_hit_[p[at]] && pair_at(at)) return;
    }
    if (n != 0 && singles[p[n - 1]]) settle_single(n - 1);
    return;
  }
#else
  (void)skipping;
#endif
  for (; i < windows; ++i) {
    if (window_at(i)) return;
  }
  for (; i + 1 < n; ++i) {
    if (opens_hit_[p[i]] && pair_at(i)) return;
  }
  if (n != 0 && singles[p[n - 1]]) settle_single(n - 1);
}

}  // namespace ql::core::plugin_dispatcher
