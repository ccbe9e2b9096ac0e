#include "core/utils/utf8_ranges.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

namespace ql::core::utils {

namespace {

// Ranges of this many bytes or so: a few hundred microseconds of work each, enough to outweigh a task.
constexpr size_t kRangeBytes = size_t{256} << 10;

// True when the eight bytes at `p` are all ASCII.
inline bool ascii_word(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

// Reads the sequence at `p`, whose first byte is 0x80 or more, into `c`; returns its length, 0 when invalid.
inline size_t decode_one(const unsigned char* p, const unsigned char* end, uint32_t& c) {
  const unsigned char b = *p;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    c = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    c = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return 0;
  c = (c << 6) | (p[1] & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[k] & 0x3F);
  }
  return n;
}

struct RangeCount {
  bool valid = true;
  size_t chars = 0;
  uint32_t max_char = 0;
};

// One range read alone: a sequence cut by its end is invalid, as it is in the whole text (cuts fall
// between characters of a valid text).
RangeCount count_range(const unsigned char* p, const unsigned char* end) {
  RangeCount out;
  const unsigned char* const begin = p;
  size_t wide = 0, wide_bytes = 0;  // characters of more than one byte, and bytes they took
  while (p != end) {
    if (end - p >= 8 && ascii_word(p)) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    uint32_t c = 0;
    const size_t n = decode_one(p, end, c);
    if (n == 0) {
      out.valid = false;
      return out;
    }
    out.max_char = std::max(out.max_char, c);
    p += n;
    ++wide;
    wide_bytes += n;
  }
  out.chars = static_cast<size_t>(end - begin) - wide_bytes + wide;
  return out;
}

template <typename Char>
void widen_range(const unsigned char* p, const unsigned char* end, Char* chars) {
  while (p != end) {
    if (end - p >= 8 && ascii_word(p)) {
      for (int k = 0; k < 8; ++k) chars[k] = p[k];
      chars += 8;
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      *chars++ = *p++;
      continue;
    }
    uint32_t c = 0;
    const size_t n = decode_one(p, end, c);
    if (n == 0) return;  // not reached for a text measured valid
    p += n;
    *chars++ = static_cast<Char>(c);
  }
}

template <typename Char>
void widen_all(std::string_view text, const Utf8Ranges& ranges, Char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t count = ranges.char_at.size();
  auto widen = [&](size_t r) { widen_range(bytes + ranges.byte_at[r], bytes + ranges.byte_at[r + 1], out + ranges.char_at[r]); };
  if (count == 1) {
    widen(0);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1), [&](const tbb::blocked_range<size_t>& span) {
    for (size_t r = span.begin(); r != span.end(); ++r) widen(r);
  });
}

}  // namespace

Utf8Ranges measure_utf8(std::string_view text) {
  Utf8Ranges out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  // Cuts every kRangeBytes, each moved past the continuation bytes it falls on (at most three in valid
  // text; an invalid text is found so in the range that holds the stray byte).
  out.byte_at.push_back(0);
  for (size_t cut = kRangeBytes; cut < size; cut += kRangeBytes) {
    size_t at = cut;
    for (int k = 0; k < 3 && at < size && (bytes[at] & 0xC0) == 0x80; ++k) ++at;
    if (at < size && at > out.byte_at.back()) out.byte_at.push_back(at);
  }
  out.byte_at.push_back(size);
  const size_t count = out.byte_at.size() - 1;
  std::vector<RangeCount> counts(count);
  auto count_one = [&](size_t r) { counts[r] = count_range(bytes + out.byte_at[r], bytes + out.byte_at[r + 1]); };
  if (count == 1) {
    count_one(0);
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1), [&](const tbb::blocked_range<size_t>& span) {
      for (size_t r = span.begin(); r != span.end(); ++r) count_one(r);
    });
  }
  out.char_at.resize(count);
  for (size_t r = 0; r < count; ++r) {
    if (!counts[r].valid) {
      out.valid = false;
      return out;
    }
    out.char_at[r] = out.chars;
    out.chars += counts[r].chars;
    out.max_char = std::max(out.max_char, counts[r].max_char);
  }
  return out;
}

void widen_utf8(std::string_view text, const Utf8Ranges& ranges, uint8_t* out) { widen_all(text, ranges, out); }
void widen_utf8(std::string_view text, const Utf8Ranges& ranges, uint16_t* out) { widen_all(text, ranges, out); }
void widen_utf8(std::string_view text, const Utf8Ranges& ranges, uint32_t* out) { widen_all(text, ranges, out); }

}  // namespace ql::core::utils
