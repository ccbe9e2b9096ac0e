#include "core/utils/text_utils.hpp"
#include "core/path_optimizer/token_boundary.hpp"
#include "core/utils/token_estimate.hpp"
#include "core/utils/unicode.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ql::core::utils {

size_t count_byte(std::string_view text, char byte) {
  size_t count = 0;
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(byte);
  const size_t whole = text.size() - text.size() % 16;  // past the last full sixteen bytes
  while (at < whole) {
    // Each of the sixteen lanes counts its matches in one byte: at most 255 steps before they are summed.
    const size_t stop = std::min(whole, at + 255 * 16);
    __m128i lanes = _mm_setzero_si128();
    for (; at < stop; at += 16) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(here, want));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; at < text.size(); ++at) count += text[at] == byte ? 1 : 0;
  return count;
}

bool contains_any_case(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.empty()) return true;
  if (lower_needle.size() > text.size()) return false;
  auto stands_at = [&](size_t at) {
    for (size_t k = 1; k < lower_needle.size(); ++k) {
      if (ascii_lower_byte(text[at + k]) != lower_needle[k]) return false;
    }
    return true;
  };
  const size_t last = text.size() - lower_needle.size();  // the last place the needle may start
  const char first = lower_needle[0];
  // A letter in either case with bit 0x20 set is the lower-case letter, and no other byte is.
  if (first >= 'a' && first <= 'z') return any_place_of_either_letter(text.substr(0, last + 1), first, first, stands_at);
  for (size_t at = 0; at <= last; ++at) {
    if (ascii_lower_byte(text[at]) == first && stands_at(at)) return true;
  }
  return false;
}

bool contains_any_case_of(std::string_view text, std::span<const std::string_view> lower_words) {
  // Bit w of a byte's entry: word w starts with that byte in either case.
  std::array<uint8_t, 256> starts{};
  const size_t words = std::min<size_t>(lower_words.size(), 8);
  for (size_t w = 0; w < words; ++w) {
    const auto first = static_cast<unsigned char>(lower_words[w][0]);
    starts[first] |= static_cast<uint8_t>(1u << w);
    if (first >= 'a' && first <= 'z') starts[first - 0x20] |= static_cast<uint8_t>(1u << w);
  }
  const size_t n = text.size();
  for (size_t at = 0; at < n; ++at) {
    for (uint8_t here = starts[static_cast<unsigned char>(text[at])]; here != 0; here &= static_cast<uint8_t>(here - 1)) {
      const std::string_view word = lower_words[static_cast<size_t>(std::countr_zero(here))];
      if (word.size() > n - at) continue;
      size_t k = 1;
      while (k < word.size() && ascii_lower_byte(text[at + k]) == word[k]) ++k;
      if (k == word.size()) return true;
    }
  }
  return false;
}

size_t find_text(std::string_view text, std::string_view needle, size_t from) {
  if (needle.size() < 2 || from > text.size()) return text.find(needle, from);
  if (needle.size() > text.size() - from) return std::string_view::npos;
  const size_t last = text.size() - needle.size();  // the last place the needle may start
  size_t at = from;
  // The library's search for the first byte while it is rare; once its finds come less than 256 bytes
  // apart on average (a find and its comparison cost what the steps below pass over in that much), the
  // places of the first two bytes many at a time.
  for (size_t finds = 0; at <= last;) {
    const auto* hit = static_cast<const char*>(std::memchr(text.data() + at, needle[0], last + 1 - at));
    if (hit == nullptr) return std::string_view::npos;
    const size_t place = static_cast<size_t>(hit - text.data());
    if (std::memcmp(hit + 1, needle.data() + 1, needle.size() - 1) == 0) return place;
    at = place + 1;
    if (++finds >= 16 && at - from < finds * 256) break;
  }
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  // The places among sixteen from `place` on where the needle's first two bytes stand, as bits.
  auto pairs = [&](size_t place) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + place));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + place + 1));
    return _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second));
  };
  // The first place of `mask` (bits of places from `base` on) where the whole needle stands, or npos.
  auto first_standing = [&](size_t base, uint32_t mask) {
    for (; mask != 0; mask &= mask - 1) {
      const size_t place = base + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(text.data() + place + 2, needle.data() + 2, needle.size() - 2) == 0) return place;
    }
    return std::string_view::npos;
  };
  // Thirty-two places a step, both halves tested at once: a long text without the needle (a tag looked
  // for in the whole of a restored log) is passed over in about half the instructions of sixteen a step.
  // Places from `at` on read a byte past them: the needle's two bytes reach that far.
  for (; at + 32 <= last + 1; at += 32) {
    const __m128i low = pairs(at);
    const __m128i high = pairs(at + 16);
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) == 0) continue;
    const size_t place = first_standing(at, static_cast<uint32_t>(_mm_movemask_epi8(low)) |
                                                (static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16));
    if (place != std::string_view::npos) return place;
  }
  if (at + 16 <= last + 1) {
    const size_t place = first_standing(at, static_cast<uint32_t>(_mm_movemask_epi8(pairs(at))));
    if (place != std::string_view::npos) return place;
    at += 16;
  }
#endif
  return at > last ? std::string_view::npos : text.find(needle, at);
}

namespace {

std::unique_ptr<Regex> compile_fixed(std::string_view pattern, const char* failure) {
  std::string error;
  auto re = Regex::compile(pattern, &error);
  if (!re) {
    std::fprintf(stderr, "%s: %s\n", failure, error.c_str());
    std::abort();
  }
  return re;
}

bool contains_byte(std::string_view text, char c) {
  return !text.empty() && std::memchr(text.data(), c, text.size()) != nullptr;
}

// Whether `before` ends in an escape written out in source or a shell prompt ("\033", "\e", "\x1b",
// "\u001b"): the colour code after it is the text's own, not one that lost its ESC byte.
bool ends_in_written_escape(std::string_view before) {
  static constexpr std::string_view kForms[] = {"\\033", "\\e", "\\E", "\\x1b", "\\x1B", "\\u001b", "\\u001B"};
  for (std::string_view form : kForms) {
    if (before.ends_with(form)) return true;
  }
  return false;
}

}  // namespace

const Regex& ansi_re() {
  static const std::unique_ptr<Regex> ANSI_RE =
      compile_fixed(R"(\x1B(?:\][^\x07\x1B\n]*(?:\x07|\x1B\\)|[@-Z\-_]|\[[0-?]*[ -/]*[@-~]))", "ANSI 剥离正则编译失败");
  return *ANSI_RE;
}

const Regex& naked_csi_re() {
  static const std::unique_ptr<Regex> NAKED_CSI_RE = compile_fixed(R"(\[[0-9;]+m)", "裸 CSI 剥离正则编译失败");
  return *NAKED_CSI_RE;
}

std::optional<std::pair<size_t, size_t>> find_terminal_escape(std::string_view text, size_t from) {
  const auto in = [&](size_t at, unsigned char low, unsigned char high) {
    return at < text.size() && static_cast<unsigned char>(text[at]) >= low && static_cast<unsigned char>(text[at]) <= high;
  };
  for (size_t at = text.find('\x1b', from); at != std::string_view::npos; at = text.find('\x1b', at + 1)) {
    if (at + 1 >= text.size()) break;
    const char kind = text[at + 1];
    if (kind == ']') {
      // An operating system command reads up to its end on the line: the pattern finds it or the next match.
      if (const auto m = ansi_re().find(text, at)) return std::make_pair(m->start, m->end);
      return std::nullopt;
    }
    if (in(at + 1, '@', 'Z') || kind == '-' || kind == '_') return std::make_pair(at, at + 2);
    if (kind == '[') {
      size_t end = at + 2;
      while (in(end, '0', '?')) ++end;
      while (in(end, ' ', '/')) ++end;
      if (in(end, '@', '~')) return std::make_pair(at, end + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::pair<size_t, size_t>> find_bare_colour_code(std::string_view text, size_t from) {
  for (size_t at = text.find('[', from); at != std::string_view::npos;) {
    size_t end = at + 1;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
    if (end > at + 1 && end < text.size() && text[end] == 'm') return std::make_pair(at, end + 1);
    // No '[' stands among the digits passed over.
    at = text.find('[', end);
  }
  return std::nullopt;
}

std::string strip_ansi(std::string_view text) {
  if (auto stripped = strip_ansi_if_any(text)) return std::move(*stripped);
  return std::string(text);
}

std::optional<std::string> strip_ansi_if_any(std::string_view text) {
  const bool has_esc = contains_byte(text, '\x1b');
  if (!has_esc && !contains_byte(text, '[')) return std::nullopt;

  // First pass: escape sequences. Without an ESC byte nothing can match; the text is copied only from
  // its first match on.
  std::optional<std::string> first;
  if (has_esc) {
    size_t pos = 0;
    while (const auto sequence = find_terminal_escape(text, pos)) {
      if (!first) first.emplace().reserve(text.size());
      first->append(text.substr(pos, sequence->first - pos));
      pos = sequence->second;
    }
    if (first) first->append(text.substr(pos));
  }
  const std::string_view src = first ? std::string_view(*first) : text;
  if (!contains_byte(src, '[')) return first;

  // Second pass: bare colour codes, kept when a lone ']' follows them or an escape written out precedes
  // them. The text is written anew from the first code taken out.
  std::optional<std::string> out;
  size_t pos = 0;  // the bytes before it are in `out`, once it is made
  while (const auto code = find_bare_colour_code(src, pos)) {
    const auto [start, after] = *code;
    const bool keep = (after < src.size() && src[after] == ']' && (after + 1 == src.size() || src[after + 1] != '[')) ||
                      ends_in_written_escape(src.substr(0, start));
    if (out) {
      out->append(src.substr(pos, (keep ? after : start) - pos));
    } else if (!keep) {
      out.emplace().reserve(src.size());
      out->append(src.substr(0, start));
    }
    pos = after;
  }
  if (!out) return first;
  out->append(src.substr(pos));
  return out;
}

LineView line_view_at(std::string_view text, size_t& pos) {
  const size_t nl = text.find('\n', pos);
  const bool last = nl == std::string_view::npos;
  std::string_view body = last ? text.substr(pos) : text.substr(pos, nl - pos);
  size_t end_len = last ? 0 : 1;
  if (body.ends_with('\r')) {
    body.remove_suffix(1);
    ++end_len;
  }
  const LineView line{body, text.substr(pos + body.size(), end_len)};
  pos = last ? text.size() : nl + 1;
  return line;
}

std::vector<LineView> cut_lines(std::string_view text) {
  std::vector<LineView> out;
  // A short text (a slice of a few lines, the most cut) takes its vector at once, not by doubling: its
  // line feeds are counted first. A long one grows as usual, where a second pass over it would cost more
  // than its few doublings.
  constexpr size_t kCountedBytes = size_t{4} << 10;
  if (text.size() <= kCountedBytes) out.reserve(count_byte(text, '\n') + 1);
  size_t pos = 0;
  while (pos < text.size()) out.push_back(line_view_at(text, pos));
  return out;
}

std::string join_lines(std::vector<LineText> lines, std::string_view text_end) {
  while (text_end.empty() && !lines.empty() && lines.back().text().empty()) lines.pop_back();
  size_t size = 0;
  for (const LineText& l : lines) size += l.text().size() + l.end.size();
  std::string out;
  out.reserve(size + text_end.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i].text();
    out += i + 1 == lines.size() ? text_end : lines[i].end;
  }
  return out;
}

size_t shared_prefix_length(std::string_view a, std::string_view b) {
  const size_t most = std::min(a.size(), b.size());
  size_t at = 0;
  for (; at + 8 <= most; at += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    if (x != y) return at + static_cast<size_t>(std::countr_zero(x ^ y) >> 3);
  }
  while (at < most && a[at] == b[at]) ++at;
  return at;
}

size_t shared_prefix_length_on_pool(std::string_view a, std::string_view b) {
  // Most texts part within their opening, which costs less to compare than a task of the pool does.
  constexpr size_t kHere = size_t{64} << 10;
  constexpr size_t kBlock = size_t{256} << 10;
  const size_t most = std::min(a.size(), b.size());
  const size_t opening = shared_prefix_length(a.substr(0, kHere), b.substr(0, kHere));
  if (most <= kHere || opening < kHere) return opening;
  const size_t blocks = (most - kHere + kBlock - 1) / kBlock;
  // The first block the texts part in (`blocks` while none is known): a block after it is not compared,
  // every block before it is.
  std::atomic<size_t> parting{blocks};
  std::vector<size_t> shared(blocks);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      if (i > parting.load(std::memory_order_relaxed)) return;
      const size_t begin = kHere + i * kBlock;
      const size_t length = std::min(kBlock, most - begin);
      shared[i] = shared_prefix_length(a.substr(begin, length), b.substr(begin, length));
      if (shared[i] == length) continue;
      size_t known = parting.load(std::memory_order_relaxed);
      while (i < known && !parting.compare_exchange_weak(known, i, std::memory_order_relaxed)) {
      }
    }
  });
  const size_t first = parting.load(std::memory_order_relaxed);
  return first == blocks ? most : kHere + first * kBlock + shared[first];
}

namespace roi {

std::string prefer_non_expanding(std::string_view input, std::string candidate) {
  // An unchanged text reads no more than itself: nothing to count.
  if (candidate == input || reads_no_more(input, candidate)) return candidate;
  return std::string(input);
}

}  // namespace roi

namespace json {

namespace {

// Follows a left-to-right scan in and out of JSON strings: a '"' opens a string, and inside one a '\'
// escapes the next byte and an unescaped '"' closes it.
struct StringScan {
  bool in_string = false;
  bool escaped = false;

  // True when `c` lies outside any string and is not itself a quote.
  bool outside(char c) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      return false;
    }
    if (c == '"') {
      in_string = true;
      return false;
    }
    return true;
  }
};

}  // namespace

std::optional<JsonObjectSpan> extract_json_object(std::string_view text) {
  namespace tb = path_optimizer::token_boundary;
  const size_t first_brace = text.find('{');
  if (first_brace == std::string_view::npos) return std::nullopt;
  // Only quotes and braces, and inside a string backslashes, move the scan: the bytes between them are
  // passed over sixteen at a time. The place after the string opened just before `i`; npos when it runs
  // to the end. A backslash escapes the byte after it, whatever it is.
  const auto past_string = [text](size_t i) {
    while ((i = tb::find_any_byte(text, "\\\"", i)) != std::string_view::npos) {
      if (text[i] == '"') return i + 1;
      if (text.size() - i <= 2) return std::string_view::npos;
      i += 2;
    }
    return i;
  };

  // The start: the first '{' outside a string, else the first '{' at all.
  size_t start = first_brace;
  for (size_t i = 0; (i = tb::find_any_byte(text, "\"{", i)) != std::string_view::npos;) {
    if (text[i] == '{') {
      start = i;
      break;
    }
    i = past_string(i + 1);
  }

  size_t depth = 0;
  for (size_t i = start; (i = tb::find_any_byte(text, "\"{}", i)) != std::string_view::npos;) {
    if (text[i] == '"') {
      i = past_string(i + 1);
      continue;
    }
    if (text[i] == '{') {
      ++depth;
    } else if (--depth == 0) {  // the scan starts on a '{', so depth is at least 1 here
      return JsonObjectSpan{text.substr(start, i + 1 - start), start, i + 1};
    }
    ++i;
  }
  return std::nullopt;
}

bool holds_stray_byte(std::string_view text, size_t limit) {
  constexpr std::string_view kJsonBytes = " \t\n\r{}[]:,-+.eEtrufalsn";
  const size_t end = std::min(text.size(), limit);
  StringScan scan;
  for (size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < end; ++i) {
    const char c = text[i];
    if (scan.outside(c) && !(c >= '0' && c <= '9') && kJsonBytes.find(c) == std::string_view::npos) return true;
  }
  return false;
}

// The deepest nesting of arrays and objects in a JSON text, strings skipped; stops counting past `cap`.
size_t nesting_depth(std::string_view text, size_t cap) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
      if (deepest > cap) return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool nesting_exceeds(std::string_view text, size_t cap) { return nesting_depth(text, cap) > cap; }

}  // namespace json

std::string excerpt(std::string_view text) {
  size_t pos = 0;
  for (size_t chars = 0; chars < kExcerptChars && pos < text.size(); ++chars) (void)decode_utf8(text, pos);
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

std::string debug_quoted(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t start = pos;
    char32_t cp = decode_utf8(raw, pos);
    if (cp == 0xFFFD && raw.substr(start, pos - start) != "\xEF\xBF\xBD") {
      for (size_t i = start; i < pos; ++i) {
        auto b = static_cast<unsigned char>(raw[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\u{";
          if (cp >= 0x10) out += kHex[cp >> 4];
          out += kHex[cp & 15];
          out += "}";
        } else {
          out.append(raw.substr(start, pos - start));
        }
    }
  }
  out += "\"";
  return out;
}

std::vector<size_t> line_block_starts(std::string_view text, size_t block_bytes) {
  std::vector<size_t> starts{0};
  for (size_t at = block_bytes; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos || nl + 1 == text.size()) break;
    starts.push_back(nl + 1);
    at = nl + 1 + block_bytes;
  }
  return starts;
}

}  // namespace ql::core::utils
