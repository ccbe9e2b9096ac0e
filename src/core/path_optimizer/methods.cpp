#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/path_optimizer/path_optimizer.hpp"
#include "core/path_optimizer/prefix_trie.hpp"
#include "core/utils/cpu_features.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_FIND_ANY_WIDE 1
#endif

namespace ql::core::path_optimizer {

namespace {

constexpr std::string_view kBlockPrefix = "paths: ";
constexpr uint64_t kNoId = std::numeric_limits<uint64_t>::max();

using utils::is_ascii_digit;

// Unicode scalar values of a UTF-8 text: one per byte that does not continue a sequence.
uint64_t count_chars(std::string_view text) {
  uint64_t chars = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  return chars;
}

template <class Lines>
std::string join_lf(const Lines& lines) {
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  bool first = true;
  for (const auto& l : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(l);
  }
  return out;
}

size_t expansion_budget(size_t input) {
  return std::max<size_t>(size_t{64} << 20, input > (SIZE_MAX / 64) ? SIZE_MAX : input * 64);
}

// The entries of one block line ("paths: k=v; k=v"), in order; pieces without '=' or with an empty value
// or a key not starting with "$P" are skipped.
void read_block_line(std::string_view line, std::vector<PathEntry>& entries) {
  std::string_view rest = line.substr(kBlockPrefix.size());
  while (true) {
    const size_t semi = rest.find(';');
    const std::string_view piece = utils::trim(rest.substr(0, semi));
    const size_t eq = piece.find('=');
    if (!piece.empty() && eq != std::string_view::npos) {
      const std::string_view key = utils::trim(piece.substr(0, eq));
      const std::string_view value = utils::trim(piece.substr(eq + 1));
      if (key.starts_with("$P") && !value.empty()) entries.push_back({std::string(key), std::string(value)});
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
}

// A candidate prefix of the greedy passes: its text and the occurrences it covers, in line order.
struct Candidate {
  std::string_view text;
  std::vector<uint32_t> occurrences;
  uint64_t tokens = 0;
  size_t unassigned = 0;
};

struct Chosen {
  std::string_view prefix;
  int64_t gain = 0;
  size_t first_line = 0;
};

// One greedy pass over `occ` (paths and the lines they stand on). `accept` says which candidate texts
// count; `gain_of(u, tokens)` the signed gain of a candidate covering u unassigned occurrences.
// The highest gain wins; equal gains go to the smaller text (byte order).
// Returns the chosen prefixes in choice order and fills `assigned` (index of the chosen prefix per
// occurrence, or -1).
template <class Accept, class Gain>
std::vector<Chosen> greedy_pass(const std::vector<VcsPathOccurrence>& occ, uint64_t min_uses, Accept&& accept,
                                Gain&& gain_of, std::vector<int32_t>& assigned) {
  PrefixTrie trie;
  std::vector<Candidate> cands;
  std::vector<std::vector<uint32_t>> of_occurrence(occ.size());  // candidates covering each occurrence
  for (uint32_t i = 0; i < occ.size(); ++i) {
    const std::string_view path = occ[i].path;
    uint32_t node = PrefixTrie::kTop;
    size_t prev = 0;
    uint64_t chars = 0;  // characters of the previous candidate: each candidate's count costs its new piece only
    for (size_t len : generate_prefix_candidates(path)) {
      // The key of the node is the piece added since the previous candidate (the first one whole).
      const std::string_view piece = path.substr(prev, len - prev);
      const auto [id, created] = trie.child(node, piece);
      node = id;
      prev = len;
      chars += count_chars(piece);
      if (created) cands.push_back({path.substr(0, len), {}, (chars + 3) / 4, 0});
      if (!accept(cands[id].text)) continue;
      cands[id].occurrences.push_back(i);
      of_occurrence[i].push_back(id);
    }
  }
  // Gains only fall as occurrences are taken, so a lazily refreshed heap finds the best candidate.
  // Equal gains go to the smaller text, as if candidates were examined in byte order.
  struct HeapItem {
    int64_t gain;
    std::string_view text;
    uint32_t id;
    size_t unassigned;
    bool operator<(const HeapItem& o) const {
      if (gain != o.gain) return gain < o.gain;
      return text > o.text;
    }
  };
  std::priority_queue<HeapItem> heap;
  auto push_if_qualifies = [&](uint32_t id) {
    Candidate& c = cands[id];
    if (c.unassigned < min_uses) return;
    const int64_t gain = gain_of(c.unassigned, c.tokens);
    if (gain < 0) return;
    heap.push({gain, c.text, id, c.unassigned});
  };
  for (uint32_t id = 0; id < cands.size(); ++id) {
    if (cands[id].occurrences.empty()) continue;
    cands[id].unassigned = cands[id].occurrences.size();
    push_if_qualifies(id);
  }

  assigned.assign(occ.size(), -1);
  std::vector<Chosen> chosen;
  while (!heap.empty()) {
    const HeapItem top = heap.top();
    heap.pop();
    Candidate& c = cands[top.id];
    if (top.unassigned != c.unassigned) {  // stale: its occurrences were partly taken since
      push_if_qualifies(top.id);
      continue;
    }
    const auto index = static_cast<int32_t>(chosen.size());
    size_t first_line = SIZE_MAX;
    for (uint32_t o : c.occurrences) first_line = std::min(first_line, occ[o].line_index);
    chosen.push_back({c.text, top.gain, first_line});
    for (uint32_t o : c.occurrences) {
      if (assigned[o] != -1) continue;
      assigned[o] = index;
      for (uint32_t other : of_occurrence[o]) --cands[other].unassigned;
    }
  }
  return chosen;
}

// Numbers the chosen prefixes: first covered line, then length, then bytes. Returns, per chosen index,
// its key.
std::vector<std::string> number_chosen(const std::vector<Chosen>& chosen, const KeyNumberSource& next_number,
                                       std::vector<PathEntry>& entries) {
  std::vector<size_t> order(chosen.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Chosen& x = chosen[a];
    const Chosen& y = chosen[b];
    if (x.first_line != y.first_line) return x.first_line < y.first_line;
    if (x.prefix.size() != y.prefix.size()) return x.prefix.size() < y.prefix.size();
    return x.prefix < y.prefix;
  });
  std::vector<std::string> keys(chosen.size());
  for (size_t i : order) {
    keys[i] = dictionary_manager::numbered_key(dictionary_manager::KeyKind::Path, next_number());
    entries.push_back({keys[i], std::string(chosen[i].prefix)});
  }
  return keys;
}

// Rewrites the lines of the assigned occurrences as status, key, '/', rest of path, suffix.
void rewrite_assigned(const std::vector<VcsPathOccurrence>& occ, const std::vector<int32_t>& assigned,
                      const std::vector<Chosen>& chosen, const std::vector<std::string>& keys,
                      std::vector<std::string_view>& lines, std::deque<std::string>& rewritten) {
  for (size_t i = 0; i < occ.size(); ++i) {
    if (assigned[i] < 0) continue;
    const auto a = static_cast<size_t>(assigned[i]);
    const VcsPathOccurrence& o = occ[i];
    std::string line;
    line.reserve(o.status_prefix.size() + keys[a].size() + o.path.size() + o.suffix.size());
    line.append(o.status_prefix).append(keys[a]).push_back('/');
    line.append(o.path.substr(chosen[a].prefix.size() + 1)).append(o.suffix);
    // The deque keeps every line it holds in place, so earlier views stay valid.
    rewritten.push_back(std::move(line));
    lines[o.line_index] = rewritten.back();
  }
}

template <class Lines, class Accept>
std::vector<VcsPathOccurrence> occurrences_of(const Lines& lines, Accept&& accept) {
  std::vector<VcsPathOccurrence> occ;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto o = parse_vcs_path_line(lines[i]);
    if (!o || !accept(o->path)) continue;
    o->line_index = i;
    occ.push_back(*o);
  }
  return occ;
}

bool holds_slash(std::string_view s) { return s.find('/') != std::string_view::npos; }

// The distinct canonical keys ("$P" and digits) that occur in `text` at a key boundary, with counts.
std::map<std::string, size_t, std::less<>> count_keys(std::string_view text) {
  std::map<std::string, size_t, std::less<>> counts;
  size_t pos = 0;
  while ((pos = token_boundary::find_bytes(text, "$P", pos)) != std::string_view::npos) {
    size_t end = pos + 2;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    if (end > pos + 2 && token_boundary::is_key_boundary(text, end)) ++counts[std::string(text.substr(pos, end - pos))];
    pos = end;
  }
  return counts;
}

// Removes entries whose key no longer occurs in the text and occurs in the value of exactly one other
// entry, folding their value into that entry; starts again from the first entry after every fold.
void fold_single_use_keys(std::string_view text, std::vector<PathEntry>& entries) {
  const auto in_text = count_keys(text);
  while (true) {
    bool folded = false;
    for (size_t i = 0; i < entries.size() && !folded; ++i) {
      const std::string& key = entries[i].key;
      if (in_text.contains(key)) continue;
      size_t user = SIZE_MAX;
      size_t users = 0;
      for (size_t j = 0; j < entries.size() && users < 2; ++j) {
        if (j != i && token_boundary::contains_path_token_boundary(entries[j].value, key)) {
          ++users;
          user = j;
        }
      }
      if (users != 1) continue;
      entries[user].value = token_boundary::replace_path_token_boundary(entries[user].value, key, entries[i].value);
      entries.erase(entries.begin() + static_cast<ptrdiff_t>(i));
      folded = true;
    }
    if (!folded) return;
  }
}

}  // namespace

// ---- key boundary ----

namespace token_boundary {

#if defined(QL_FIND_ANY_WIDE)
namespace {

// The places of the thirty-two bytes from `p` that hold one of the `N` bytes of `wanted`.
template <size_t N>
__attribute__((target("avx2"))) inline __m256i places_wide(const char* p, const __m256i* wanted) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i hit = _mm256_cmpeq_epi8(v, wanted[0]);
  for (size_t k = 1; k < N; ++k) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, wanted[k]));
  return hit;
}

__attribute__((target("avx2"))) inline uint32_t mask_wide(__m256i places) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(places));
}

// The first place at or after `from` holding one of the `N` bytes of `set`, or npos; the text holds
// sixteen bytes or more. Sixty-four places are tested at once; the last few with the text's last thirty-two
// (or its first and last sixteen), the places before `from` left out, so that no byte is read by itself.
template <size_t N>
__attribute__((target("avx2"))) size_t find_any_of_wide(std::string_view text, const char* set, size_t from) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = text.size();
  const char* p = text.data();
  if (n < 32) {
    const auto places = [&](size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      __m128i hit = _mm_cmpeq_epi8(v, _mm_set1_epi8(set[0]));
      for (size_t k = 1; k < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(set[k])));
      return static_cast<uint32_t>(_mm_movemask_epi8(hit));
    };
    if (from >= n) return npos;
    const uint32_t mask = (places(0) | places(n - 16) << (n - 16)) >> from;
    return mask != 0 ? from + static_cast<size_t>(__builtin_ctz(mask)) : npos;
  }
  __m256i wanted[N];
  for (size_t k = 0; k < N; ++k) wanted[k] = _mm256_set1_epi8(set[k]);
  for (; from + 64 <= n; from += 64) {
    const __m256i a = places_wide<N>(p + from, wanted), b = places_wide<N>(p + from + 32, wanted);
    if (mask_wide(_mm256_or_si256(a, b)) != 0) {
      const uint64_t mask = mask_wide(a) | uint64_t{mask_wide(b)} << 32;
      return from + static_cast<size_t>(__builtin_ctzll(mask));
    }
  }
  if (from + 32 <= n) {
    const uint32_t mask = mask_wide(places_wide<N>(p + from, wanted));
    if (mask != 0) return from + static_cast<size_t>(__builtin_ctz(mask));
    from += 32;
  }
  if (from >= n) return npos;
  const size_t last = n - 32;  // below `from`, by less than thirty-two
  const uint32_t mask = mask_wide(places_wide<N>(p + last, wanted)) >> (from - last);
  return mask != 0 ? from + static_cast<size_t>(__builtin_ctz(mask)) : npos;
}

// find_any_of_wide by the size of the set, one to eight bytes.
using FindAny = size_t (*)(std::string_view, const char*, size_t);
constexpr FindAny kFindAnyOfWide[8] = {find_any_of_wide<1>, find_any_of_wide<2>, find_any_of_wide<3>,
                                       find_any_of_wide<4>, find_any_of_wide<5>, find_any_of_wide<6>,
                                       find_any_of_wide<7>, find_any_of_wide<8>};

}  // namespace
#endif

size_t find_any_byte_scan(std::string_view text, std::string_view bytes, size_t from) {
#if defined(QL_FIND_ANY_WIDE)
  if (text.size() >= 16 && utils::cpu_has_avx2()) return kFindAnyOfWide[bytes.size() - 1](text, bytes.data(), from);
#endif
  return utils::ByteSet(bytes).find_in(text, from);
}

bool is_key_boundary(std::string_view text, size_t pos) {
  if (pos >= text.size()) return true;
  const char c = text[pos];
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '_');
}

std::string replace_path_token_boundary(std::string_view text, std::string_view key, std::string_view value) {
  return replace_bounded(text, key, value, is_key_boundary);
}

bool contains_path_token_boundary(std::string_view text, std::string_view key) {
  if (key.empty()) return false;
  size_t pos = 0;
  while ((pos = token_boundary::find_bytes(text, key, pos)) != std::string_view::npos) {
    pos += key.size();
    if (is_key_boundary(text, pos)) return true;
  }
  return false;
}

}  // namespace token_boundary

// ---- options ----

PathDictionaryOptions path_dictionary_preset(uint8_t preset) {
  PathDictionaryOptions o;
  if (preset == 0) {
    o.key_cost = 1;
    o.min_total_gain = 1;
    o.second_pass_use_overhead = 2;
    o.second_pass = false;
  } else if (preset == 2) {
    o.second_pass_use_overhead = 0;
  }
  return o;
}

PathDictionaryOptions current_path_dictionary_options() { return {}; }

// ---- path lines ----

std::optional<VcsPathOccurrence> split_path_with_suffix(std::string_view status_prefix, std::string_view rest) {
  const std::string_view trimmed = utils::trim(rest);
  if (trimmed.empty()) return std::nullopt;
  VcsPathOccurrence o;
  o.status_prefix = status_prefix;
  // A suffix closes the text: only then is its opening looked for.
  const size_t open = trimmed.ends_with(')') ? trimmed.rfind(" (") : std::string_view::npos;
  if (open != std::string_view::npos) {
    o.path = utils::trim(trimmed.substr(0, open));
    o.suffix = trimmed.substr(open);
  } else {
    o.path = trimmed;
  }
  return o;
}

std::optional<VcsPathOccurrence> parse_vcs_path_line(std::string_view line) {
  // Status columns: "M x" and " M x", and "?? x" and "MM x", whose third byte is the blank.
  if (line.size() >= 2 && line[1] == ' ') return split_path_with_suffix(line.substr(0, 2), line.substr(2));
  if (line.size() >= 3 && line[2] == ' ') return split_path_with_suffix(line.substr(0, 3), line.substr(3));
  const std::string_view t = utils::trim(line);
  if (t.empty()) return std::nullopt;
  // A bare path holds no blank and holds a separator or starts with '.'.
  bool slash = t.front() == '.';
  for (const char c : t) {
    if (c == ' ') return std::nullopt;
    slash = slash || c == '/' || c == '\\';
  }
  if (!slash) return std::nullopt;
  for (std::string_view head : {"commit ", "Author:", "Date:", "branch:", "changes:", "untracked:", "diff --", "@@",
                                "+++", "---", "paths: "}) {
    if (t.starts_with(head)) return std::nullopt;
  }
  VcsPathOccurrence o;
  o.path = t;
  return o;
}

std::vector<size_t> generate_prefix_candidates(std::string_view path) {
  std::vector<size_t> out;
  if (token_boundary::find_bytes(path, " -> ", 0) != std::string_view::npos) return out;
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t lead = 0;
  while (lead < end && path[lead] == '/') ++lead;
  // Segment ends before each '/' between lead and end; a doubled '/' ends the literal prefixes.
  size_t seg_start = lead;
  for (size_t i = lead; i < end; ++i) {
    if (path[i] != '/') continue;
    if (i == seg_start) break;  // empty segment
    out.push_back(i);
    seg_start = i + 1;
  }
  return out;
}

uint64_t path_key_id(std::string_view key) {
  if (!key.starts_with("$P")) return kNoId;
  std::string_view digits = key.substr(2);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kNoId;
  uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return kNoId;
    const auto d = static_cast<uint64_t>(c - '0');
    if (value > (kNoId - d) / 10) return kNoId;
    value = value * 10 + d;
  }
  return value;
}

namespace {

const PathEntry& entry_of(const PathEntry& e) { return e; }
const PathEntry& entry_of(const PathEntry* e) { return *e; }

// A stable sort of entries (or references to entries) by `less(a, id of a, b, id of b)`, each key's id read
// once.
template <class Item, class Less>
void stable_sort_by_id(std::span<Item> items, Less&& less) {
  constexpr size_t kFew = 16;
  // One entry (a build line's usual lot) is in order already: no key's id is read.
  if (items.size() < 2) return;
  if (items.size() <= kFew) {
    // A few entries (the usual case): an insertion sort in place, stable and without a buffer.
    std::array<uint64_t, kFew> ids;
    for (size_t i = 0; i < items.size(); ++i) ids[i] = path_key_id(entry_of(items[i]).key);
    for (size_t i = 1; i < items.size(); ++i) {
      if (!less(entry_of(items[i]), ids[i], entry_of(items[i - 1]), ids[i - 1])) continue;
      Item item = std::move(items[i]);
      const uint64_t id = ids[i];
      size_t j = i;
      for (; j > 0 && less(entry_of(item), id, entry_of(items[j - 1]), ids[j - 1]); --j) {
        items[j] = std::move(items[j - 1]);
        ids[j] = ids[j - 1];
      }
      items[j] = std::move(item);
      ids[j] = id;
    }
    return;
  }
  std::vector<std::pair<uint64_t, size_t>> ids(items.size());
  for (size_t i = 0; i < items.size(); ++i) ids[i] = {path_key_id(entry_of(items[i]).key), i};
  std::stable_sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) {
    return less(entry_of(items[a.second]), a.first, entry_of(items[b.second]), b.first);
  });
  std::vector<Item> ordered;
  ordered.reserve(items.size());
  for (const auto& [id, i] : ids) ordered.push_back(std::move(items[i]));
  std::move(ordered.begin(), ordered.end(), items.begin());
}

template <class Less>
void stable_sort_by_id(std::vector<PathEntry>& entries, Less&& less) {
  stable_sort_by_id(std::span<PathEntry>(entries), std::forward<Less>(less));
}

bool by_increasing_id(const PathEntry&, uint64_t ia, const PathEntry&, uint64_t ib) { return ia < ib; }

}  // namespace

uint64_t estimate_tokens(std::string_view text) { return (count_chars(text) + 3) / 4; }

namespace {

// The order keys are expanded in: the longer key first (so no key expands inside a longer one), then the
// higher id.
bool expands_before(const PathEntry& a, uint64_t ia, const PathEntry& b, uint64_t ib) {
  if (a.key.size() != b.key.size()) return a.key.size() > b.key.size();
  return ia > ib;
}

void order_for_expansion(std::vector<PathEntry>& entries) { stable_sort_by_id(entries, expands_before); }

bool is_canonical_key(std::string_view key) {
  if (key.size() < 3 || !key.starts_with("$P")) return false;
  return std::all_of(key.begin() + 2, key.end(), is_ascii_digit);
}

// The passes of replace_all_path_tokens_by_passes in one scan, for the usual blocks: every key "$P" and
// digits, every value non-empty, free of '$' and not starting with a digit or 'P' (so no value, alone or
// with the text around it, can hold a key). Then the keys found in the text are all there is to expand,
// and whether one ends at a boundary when its pass comes depends only on its right neighbour: a key
// expanded by an earlier pass right after it puts its value's first byte there. Nothing when the
// entries do not qualify or the result would pass the budget.
// `uses`, when not empty, takes the count of each ordered entry's keys in the text once they are all found,
// and `scanned` tells that they were (whether or not the budget then lets the expansion through).
std::optional<std::string> expand_in_one_scan(std::string_view text, std::span<const PathEntry* const> ordered,
                                              std::span<uint64_t> uses, bool& scanned) {
  scanned = false;
  // Key -> its pass (the first entry of a key): a few entries are searched directly.
  constexpr size_t kDirectSearch = 8;
  std::unordered_map<std::string_view, size_t> rank;
  for (size_t i = 0; i < ordered.size(); ++i) {
    const PathEntry& e = *ordered[i];
    if (!is_canonical_key(e.key) || e.value.empty() || e.value.find('$') != std::string::npos ||
        is_ascii_digit(e.value.front()) || e.value.front() == 'P') {
      return std::nullopt;
    }
    if (ordered.size() > kDirectSearch) rank.try_emplace(e.key, i);
  }
  auto pass_of = [&](std::string_view key) -> std::optional<size_t> {
    if (ordered.size() <= kDirectSearch) {
      for (size_t i = 0; i < ordered.size(); ++i) {
        const std::string& k = ordered[i]->key;
        if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return i;
      }
      return std::nullopt;
    }
    const auto it = rank.find(key);
    if (it == rank.end()) return std::nullopt;
    return it->second;
  };
  struct Occurrence {
    size_t start, end, pass;
    bool expanded = false;
  };
  // A buffer of the thread: most texts are a line or two, expanded one after another.
  thread_local std::vector<Occurrence> occ;
  occ.clear();
  constexpr size_t kKeptOccurrences = 1024;
  struct Release {
    ~Release() {
      if (occ.capacity() > kKeptOccurrences) occ = {};
    }
  } const release;
  for (size_t pos = 0; (pos = token_boundary::find_bytes(text, "$P", pos)) != std::string_view::npos;) {
    size_t end = pos + 2;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    if (end > pos + 2) {
      if (const auto pass = pass_of(std::string_view(text.data() + pos, end - pos))) occ.push_back({pos, end, *pass});
    }
    pos = end;
  }
  scanned = true;
  if (!uses.empty()) {
    for (const Occurrence& o : occ) ++uses[o.pass];
  }
  size_t size = text.size();
  for (size_t i = occ.size(); i-- > 0;) {
    Occurrence& o = occ[i];
    bool boundary = o.end == text.size();
    if (!boundary) {
      char next = text[o.end];
      if (i + 1 < occ.size() && occ[i + 1].start == o.end && occ[i + 1].expanded && occ[i + 1].pass < o.pass) {
        next = ordered[occ[i + 1].pass]->value.front();
      }
      boundary = token_boundary::is_key_boundary(std::string_view(&next, 1), 0);
    }
    o.expanded = boundary;
    if (boundary) size += ordered[o.pass]->value.size() - (o.end - o.start);
  }
  if (size > expansion_budget(text.size())) return std::nullopt;
  std::string out;
  out.reserve(size);
  size_t copied = 0;
  for (const Occurrence& o : occ) {
    if (!o.expanded) continue;
    out.append(text.substr(copied, o.start - copied)).append(ordered[o.pass]->value);
    copied = o.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string replace_all_path_tokens_by_passes(std::string_view text, std::vector<PathEntry> entries) {
  order_for_expansion(entries);
  const size_t budget = expansion_budget(text.size());
  std::string current(text);
  for (const PathEntry& e : entries) {
    std::string next = token_boundary::replace_path_token_boundary(current, e.key, e.value);
    if (next.size() > budget) break;
    current = std::move(next);
  }
  return current;
}

std::string replace_all_path_tokens(std::string_view text, std::vector<PathEntry> entries) {
  return replace_all_path_tokens(text, std::span<const PathEntry>(entries));
}

std::string replace_all_path_tokens(std::string_view text, std::span<const PathEntry> entries) {
  // One entry in a short text (a build line's usual lot) is its own pass: nothing to order, and the one scan
  // would read the same occurrences at the same boundaries. (A long text is searched for "$P" there, which
  // sets up no table as a search for the whole key does.)
  if (entries.size() == 1 && text.size() <= 256) {
    std::string out = token_boundary::replace_path_token_boundary(text, entries[0].key, entries[0].value);
    if (out.size() > expansion_budget(text.size())) return std::string(text);
    return out;
  }
  bool counted = false;
  return replace_all_path_tokens(text, entries, {}, counted);
}

std::string replace_all_path_tokens(std::string_view text, std::span<const PathEntry> entries,
                                    std::span<uint64_t> uses, bool& counted) {
  counted = false;
  // A few references (and counts in expansion order) are held on the stack.
  constexpr size_t kFew = 16;
  // Only the first entries.size() places are written and read.
  std::array<const PathEntry*, kFew> few;
  std::array<uint64_t, kFew> few_uses;
  std::vector<const PathEntry*> many;
  std::vector<uint64_t> many_uses;
  if (entries.size() > few.size()) many.resize(entries.size());
  const std::span<const PathEntry*> ordered =
      many.empty() ? std::span<const PathEntry*>(few.data(), entries.size()) : std::span<const PathEntry*>(many);
  for (size_t i = 0; i < entries.size(); ++i) ordered[i] = &entries[i];
  stable_sort_by_id(ordered, expands_before);
  std::span<uint64_t> ordered_uses;
  if (!uses.empty()) {
    if (entries.size() > few_uses.size()) many_uses.resize(entries.size());
    ordered_uses = many_uses.empty() ? std::span<uint64_t>(few_uses.data(), entries.size()) : std::span<uint64_t>(many_uses);
    for (uint64_t& u : ordered_uses) u = 0;
  }
  bool scanned = false;
  std::optional<std::string> one_scan = expand_in_one_scan(text, ordered, ordered_uses, scanned);
  if (scanned && !ordered_uses.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) uses[static_cast<size_t>(ordered[i] - entries.data())] = ordered_uses[i];
    counted = true;
  }
  if (one_scan) return std::move(*one_scan);
  return replace_all_path_tokens_by_passes(text, {entries.begin(), entries.end()});
}

// ---- the optimiser ----

std::string optimize_path_dictionary_blocks_with_options(std::string_view text, const PathDictionaryOptions& options) {
  uint64_t n = 0;
  return optimize_path_dictionary_blocks_with_options(text, options, [&n] { return ++n; });
}

std::string optimize_path_dictionary_blocks_with_options(std::string_view text, const PathDictionaryOptions& options,
                                                         const KeyNumberSource& next_number) {
  if (!options.enabled) return std::string(text);

  // 1. Lines; block lines read and left out.
  std::vector<std::string_view> kept;
  std::vector<PathEntry> entries;
  for (std::string_view line : utils::line_contents(text)) {
    if (line.starts_with(kBlockPrefix)) {
      read_block_line(line, entries);
    } else {
      kept.push_back(line);
    }
  }
  if (entries.empty()) return std::string(text);

  // 2. The first definition of each key, ordered by id.
  stable_sort_by_id(entries, by_increasing_id);
  {
    // The keys are copied: a short key lives inside its entry, which is moved away.
    std::set<std::string, std::less<>> seen;
    std::vector<PathEntry> unique;
    for (PathEntry& e : entries) {
      if (seen.insert(e.key).second) unique.push_back(std::move(e));
    }
    entries = std::move(unique);
  }

  // 3. Expansion; the expanded text holds every view taken below.
  const std::string expanded = replace_all_path_tokens(join_lf(kept), std::move(entries));
  // Lines as views into `expanded`, or into `rewritten` once rewritten. A pass finds its occurrences
  // before it rewrites any line, and they view the lines' texts, not this list: no copy of it is kept.
  std::vector<std::string_view> lines = utils::line_contents(expanded);
  std::deque<std::string> rewritten;

  // 4. First pass over the path lines (views into `expanded`).
  auto first_occ = occurrences_of(lines, holds_slash);
  auto plain = [&] { return join_lf(lines); };
  if (first_occ.empty()) return plain();
  std::vector<int32_t> assigned;
  const auto key_cost = static_cast<int64_t>(options.key_cost);
  const std::vector<Chosen> chosen = greedy_pass(
      first_occ, options.min_uses, [](std::string_view) { return true; },
      [&](size_t u, uint64_t t) {
        const auto tok = static_cast<int64_t>(t);
        return static_cast<int64_t>(u) * (tok - 1) - tok - key_cost - 1;
      },
      assigned);
  int64_t total = 0;
  for (const Chosen& c : chosen) total += c.gain;
  if (chosen.empty() || total < 0 || static_cast<uint64_t>(total) < options.min_total_gain) return plain();

  std::vector<PathEntry> first_entries;
  std::vector<PathEntry> second_entries;
  const std::vector<std::string> keys = number_chosen(chosen, next_number, first_entries);
  rewrite_assigned(first_occ, assigned, chosen, keys, lines, rewritten);
  // Read no more: the room goes before the second pass takes its own.
  std::vector<VcsPathOccurrence>().swap(first_occ);

  // 5. Second pass: keys extended by further directories.
  if (options.second_pass) {
    auto keyed = [](std::string_view p) { return p.starts_with("$P") && holds_slash(p); };
    const auto second_occ = occurrences_of(lines, keyed);
    const auto overhead = static_cast<int64_t>(options.second_pass_use_overhead);
    std::vector<int32_t> assigned2;
    const std::vector<Chosen> chosen2 = greedy_pass(
        second_occ, options.second_pass_min_uses, keyed,
        [&](size_t u, uint64_t t) {
          const auto tok = static_cast<int64_t>(t);
          return static_cast<int64_t>(u) * (tok - 1 - overhead) - tok - 1;
        },
        assigned2);
    const std::vector<std::string> keys2 = number_chosen(chosen2, next_number, second_entries);
    rewrite_assigned(second_occ, assigned2, chosen2, keys2, lines, rewritten);
  }

  // 6. Output: lines, LF, then the block with single-use keys folded away.
  std::string out = join_lf(lines);
  if (!out.ends_with('\n')) out.push_back('\n');
  std::sort(first_entries.begin(), first_entries.end(),
            [](const PathEntry& a, const PathEntry& b) { return a.key < b.key; });
  std::vector<PathEntry> all = std::move(first_entries);
  for (PathEntry& e : second_entries) all.push_back(std::move(e));
  fold_single_use_keys(out, all);
  stable_sort_by_id(all, by_increasing_id);
  out.append(kBlockPrefix);
  for (size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out.append("; ");
    out.append(all[i].key).push_back('=');
    out.append(all[i].value);
  }
  out.push_back('\n');
  return out;
}

// ---- the inline path dictionary ----

std::string append_optimized_inline_path_dictionary_with_options(
    std::string_view text, const std::shared_ptr<dictionary_manager::DictionaryManager>& manager,
    const PathDictionaryOptions& options) {
  if (!options.enabled || text.size() < 3 || manager == nullptr) return std::string(text);
  const auto counts = count_keys(text);
  std::vector<std::string_view> listed;
  for (const auto& [key, count] : counts) {
    if (count >= options.min_token_occurrences) listed.push_back(key);
  }
  if (listed.empty()) return std::string(text);
  std::stable_sort(listed.begin(), listed.end(),
                   [](std::string_view a, std::string_view b) { return path_key_id(a) < path_key_id(b); });

  const dictionary_engine::Dictionary dict = manager->snapshot();
  std::string block;
  for (std::string_view key : listed) {
    auto it = dict.paths.find(key);
    if (it == dict.paths.end()) continue;
    block.append(block.empty() ? kBlockPrefix : std::string_view("; "));
    block.append(key).push_back('=');
    block.append(dict.resolve_or_self(it->second));
  }
  if (block.empty()) return std::string(text);

  std::string with_block(text);
  if (!with_block.ends_with('\n')) with_block.push_back('\n');
  with_block.append(block).push_back('\n');
  // Numbers the manager hands out but never stores: no key of ours can be read as one of its keys.
  return optimize_path_dictionary_blocks_with_options(
      with_block, options, [&manager] { return manager->issue_unstored_number(dictionary_manager::KeyKind::Path); });
}

}  // namespace ql::core::path_optimizer
