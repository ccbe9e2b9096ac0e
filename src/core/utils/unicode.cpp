#include "core/utils/unicode.hpp"

#include "core/utils/text_utils.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ql::core::utils {

namespace {

// Decodes one sequence at `pos` over a window of at most four bytes, so that positions never narrow to 32 bits.
// Returns the code point (negative for an invalid sequence) and sets `len` to the bytes consumed.
UChar32 next_sequence(std::string_view bytes, size_t pos, size_t& len) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
  int32_t window = static_cast<int32_t>(std::min<size_t>(4, bytes.size() - pos));
  int32_t i = 0;
  UChar32 cp;
  U8_NEXT(s, i, window, cp);
  len = static_cast<size_t>(i);
  return cp;
}

}  // namespace

char32_t decode_utf8(std::string_view text, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  size_t len = 0;
  UChar32 cp = next_sequence(text, pos, len);
  pos += len;
  if (cp < 0) return 0xFFFD;
  return static_cast<char32_t>(cp);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_word_char_slow(char32_t cp) {
  const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  int8_t t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

namespace {
constexpr bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
}  // namespace

// white_space_end from the start, kept as its own loop: trim is called on most lines, and this one inlines.
std::string_view trim_start_slow(std::string_view text) {
  size_t pos = 0;
  // Indentation is mostly blanks: eight bytes at a time, the first other byte found by its bit.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kBlanks = 0x2020202020202020ULL;
    while (pos + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (const uint64_t other = word ^ kBlanks; other != 0) {
        pos += static_cast<size_t>(std::countr_zero(other)) / 8;
        break;
      }
      pos += 8;
    }
  }
  while (pos < text.size()) {
    if (const auto c = static_cast<unsigned char>(text[pos]); c < 0x80) {  // ASCII without the decoder
      if (!is_ascii_white_space(c)) break;
      ++pos;
      continue;
    }
    size_t next = pos;
    if (!is_white_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    if (const auto c = static_cast<unsigned char>(text[end - 1]); c < 0x80) {  // ASCII without the decoder
      if (!is_ascii_white_space(c)) break;
      --end;
      continue;
    }
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    if (!is_white_space(decode_utf8(text, p))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (std::string_view run = next_white_space_run(text, pos); !run.empty(); run = next_white_space_run(text, pos)) {
    out.push_back(run);
  }
  return out;
}

namespace {
// Per byte, for next_white_space_run: an ASCII White_Space byte, a byte of 0x80 on (its code point tells),
// or any other ASCII byte.
enum SpaceKind : uint8_t { kNotSpace, kAsciiSpace, kNonAscii };
constexpr std::array<uint8_t, 256> kSpaceKind = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      kinds[c] = kNonAscii;
    } else if (is_ascii_white_space(static_cast<unsigned char>(c))) {
      kinds[c] = kAsciiSpace;
    }
  }
  return kinds;
}();

// Moves from `at` over the characters that are White_Space (kSpace) or not: ASCII runs by the table, the
// decoder only at a non-ASCII byte. With kLong (runs of other characters that are often long, such as
// test names), such a run goes on eight bytes at a time, past its first eight one by one, while none is a
// byte of 0x80 on or below '!' (blanks and controls): those eight are plain characters.
template <bool kSpace, bool kLong>
size_t pass_over(std::string_view text, size_t at) {
  static_assert(!(kSpace && kLong), "only runs of other characters are read eight bytes at a time");
  const size_t size = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  constexpr uint8_t kSame = kSpace ? kAsciiSpace : kNotSpace;
  while (at < size) {
    if constexpr (kLong) {
      const size_t near_end = std::min(size, at + 8);
      while (at < near_end && kSpaceKind[bytes[at]] == kNotSpace) ++at;
      if (at == near_end) {
        constexpr uint64_t kEach = 0x0101010101010101ULL;
        constexpr uint64_t kHigh = 0x8080808080808080ULL;
        for (uint64_t word; at + 8 <= size; at += 8) {
          std::memcpy(&word, bytes + at, 8);
          if (((word | ((word - kEach * '!') & ~word)) & kHigh) != 0) break;
        }
      }
    }
    while (at < size && kSpaceKind[bytes[at]] == kSame) ++at;
    if (at >= size || bytes[at] < 0x80) return at;
    size_t next = at;
    if (is_white_space(decode_utf8(text, next)) != kSpace) return at;
    at = next;
  }
  return at;
}
}  // namespace

size_t white_space_end(std::string_view text, size_t pos) { return pass_over<true, false>(text, pos); }
size_t non_white_space_end(std::string_view text, size_t pos) { return pass_over<false, true>(text, pos); }

std::string_view next_white_space_run(std::string_view text, size_t& pos) {
  // Runs between blanks are mostly short here (fields of listings): one byte at a time.
  const size_t start = pass_over<true, false>(text, pos);
  pos = pass_over<false, false>(text, start);
  return text.substr(start, pos - start);
}

bool is_ascii(std::string_view text) {
  // Blocks of 32 bytes, read as four words and or-ed together; the rest byte by byte.
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) return false;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_byte(c);
  return out;
}

namespace {

std::string icu_case(std::string_view text, bool lower) {
  std::vector<UChar> src(text.size() + 1);
  int32_t src_len = 0;
  UErrorCode err = U_ZERO_ERROR;
  std::string valid = to_valid_utf8(text);
  u_strFromUTF8(src.data(), static_cast<int32_t>(src.size()), &src_len, valid.data(),
                static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return valid;
  std::vector<UChar> dst(static_cast<size_t>(src_len) * 3 + 8);
  err = U_ZERO_ERROR;
  int32_t dst_len = lower ? u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &err)
                          : u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<size_t>(dst_len) + 1);
    err = U_ZERO_ERROR;
    dst_len = lower ? u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &err)
                    : u_strToUpper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), src_len, "", &err);
  }
  if (U_FAILURE(err)) return valid;
  std::string out(static_cast<size_t>(dst_len) * 3 + 4, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, dst.data(), dst_len, &err);
  if (U_FAILURE(err)) return valid;
  out.resize(static_cast<size_t>(out_len));
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return icu_case(text, true);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  return icu_case(text, false);
}

size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  size_t pos = 0;
  while (pos < size) {
#if defined(__SSE2__)
    // ASCII 32 bytes at a time (a text is mostly ASCII): two loads or-ed, their high bits read at once.
    while (size - pos >= 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + 16));
      if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
      pos += 32;
    }
#endif
    // ASCII eight bytes at a time.
    while (size - pos >= 8) {
      uint64_t w;
      std::memcpy(&w, data + pos, 8);
      if (w & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= size) break;
    if (data[pos] < 0x80) {
      ++pos;
      continue;
    }
    size_t len = 0;
    if (next_sequence(bytes, pos, len) < 0) return pos;
    pos += len;
  }
  return size;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

CowText view_or_repaired(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return CowText::borrowed(bytes);
  return CowText::owned(to_valid_utf8(bytes));
}

std::string to_valid_utf8(std::string_view bytes) {
  size_t valid = valid_utf8_prefix(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  // Each valid run is copied whole up to the next invalid sequence, which becomes one U+FFFD.
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t pos = 0;
  while (true) {
    out.append(bytes.substr(pos, valid));
    pos += valid;
    if (pos >= bytes.size()) break;
    size_t len = 0;
    next_sequence(bytes, pos, len);
    out += "\xEF\xBF\xBD";
    pos += len;
    valid = valid_utf8_prefix(bytes.substr(pos));
  }
  return out;
}

}  // namespace ql::core::utils
