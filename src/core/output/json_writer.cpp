// The compact JSON writer of the output document.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/output/json.hpp"
#include "core/output/json_string_bytes.hpp"
#include "core/output/shortest_digits.hpp"
#include "core/utils/page_allocator.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::output {

using namespace std::string_view_literals;

namespace {

// 0: written as it is; otherwise the letter after the reverse solidus ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// What escaping adds to a byte: 1 for a two-byte escape, 5 for \u00XX.
constexpr std::array<uint8_t, 256> make_growth_table() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kEscape[c] == 0 ? 0 : kEscape[c] == 'u' ? 5 : 1;
  return t;
}
constexpr std::array<uint8_t, 256> kGrowth = make_growth_table();

// The text is looked at a block at a time: bit i of `escape_bits` is set when byte i of the block needs an
// escape (below 0x20, '"' or '\\').
#if defined(__SSE2__)
constexpr size_t kBlock = 16;
inline uint32_t escape_bits(const char* p) {
  return json_special_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// Nonzero when a byte of the block is 0x80 or more.
inline uint32_t wide_bits(const char* p) {
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
#else
constexpr size_t kBlock = 8;
inline uint32_t escape_bits(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow = 0x7f7f7f7f7f7f7f7fULL;
  uint64_t w;
  std::memcpy(&w, p, 8);
  // Exact per byte (no borrow crosses bytes): the high bit of each byte is set when the byte is wanted.
  auto is_zero = [](uint64_t x) { return ~(((x & kLow) + kLow) | x); };
  const uint64_t below_space = ~(((w & kLow) + kOnes * 0x60) | w);
  const uint64_t high = (below_space | is_zero(w ^ (kOnes * '"')) | is_zero(w ^ (kOnes * '\\'))) & ~kLow;
  // The eight high bits gathered into the low byte, byte i to bit i (little-endian load).
  return static_cast<uint32_t>(((high >> 7) * 0x0102040810204080ULL) >> 56);
}
inline uint32_t wide_bits(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) != 0 ? 1 : 0;
}
#endif

// Copies `n` bytes, fewer than a block, in moves of a fixed size (two that overlap where `n` is not one
// of those sizes): a text's last few bytes and the runs between its escapes are that short, and most of a
// document's tokens are texts of a few dozen bytes, each of which took a call to copy a variable size.
inline void copy_short(char* to, const char* from, size_t n) {
  const auto move_two = [&](auto word) {
    constexpr size_t kWord = sizeof(word);
    decltype(word) first, last;
    std::memcpy(&first, from, kWord);
    std::memcpy(&last, from + n - kWord, kWord);
    std::memcpy(to, &first, kWord);
    std::memcpy(to + n - kWord, &last, kWord);
  };
  if (n >= 8) {
    move_two(uint64_t{});
  } else if (n >= 4) {
    move_two(uint32_t{});
  } else if (n >= 2) {
    move_two(uint16_t{});
  } else if (n == 1) {
    *to = *from;
  }
}

// The last `rest` bytes of a text of `size` bytes (0 < rest < kBlock, `at` where they start) looked at
// as a block: bit i of `bits` is set when byte i of them needs an escape, `wide` is nonzero when a byte
// of them is 0x80 or more (or of the bytes before them in the block read, which are the text's too). A
// text of a block or more is read in its last whole block, the bytes looked at already shifted out; a
// shorter one in a copy padded with spaces (which need no escape).
struct Tail {
  uint32_t bits;
  uint32_t wide;
  Tail(const char* at, size_t rest, size_t size) {
    if (size >= kBlock) {
      const char* last = at + rest - kBlock;
      bits = escape_bits(last) >> (kBlock - rest);
      wide = wide_bits(last);
      return;
    }
    char block[kBlock];
    std::memset(block, ' ', kBlock);
    copy_short(block, at, rest);
    bits = escape_bits(block);
    wide = wide_bits(block);
  }
};

// Size of `text` escaped. With kTracksWide, `wide` is set when a byte of it is 0x80 or more (escaping
// leaves those as they are), and left as it was otherwise.
template <bool kTracksWide = false>
inline size_t escaped_size(std::string_view text, bool* wide = nullptr) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t size = n;
  uint32_t high = 0;
  auto add_growth = [&](const char* block, uint32_t bits) {
    if constexpr (kTracksWide) high |= wide_bits(block);
    for (; bits != 0; bits &= bits - 1) size += kGrowth[static_cast<unsigned char>(block[__builtin_ctz(bits)])];
  };
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) add_growth(p + i, escape_bits(p + i));
  if (i < n) {
    const Tail tail(p + i, n - i, n);
    if constexpr (kTracksWide) high |= tail.wide;
    for (uint32_t bits = tail.bits; bits != 0; bits &= bits - 1) {
      size += kGrowth[static_cast<unsigned char>(p[i + __builtin_ctz(bits)])];
    }
  }
  if constexpr (kTracksWide) *wide = *wide || high != 0;
  return size;
}

// Writes the escape of the byte `c` at `at`; returns the position past it.
inline char* put_escape(char* at, unsigned char c) {
  const char e = kEscape[c];
  if (e == 'u') {
    static constexpr char kHex[] = "0123456789abcdef";
    const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    std::memcpy(at, buf, 6);
    return at + 6;
  }
  at[0] = '\\';
  at[1] = e;
  return at + 2;
}

// Writes `text` escaped at `at`, in room of at least escaped_size(text) bytes; returns the position past it.
// While a whole block of text is left, the block is copied as it is (the room left is at least the text
// left, so the copy stays inside it) and the position then moves to the first byte needing an escape.
inline char* place_escaped(std::string_view text, char* at) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (static_cast<size_t>(end - p) >= kBlock) {
    const uint32_t bits = escape_bits(p);
    std::memcpy(at, p, kBlock);
    if (bits == 0) {
      p += kBlock;
      at += kBlock;
      continue;
    }
    const auto plain = static_cast<size_t>(__builtin_ctz(bits));
    at = put_escape(at + plain, static_cast<unsigned char>(p[plain]));
    p += plain + 1;
  }
  if (p == end) return at;
  const char* const tail_start = p;
  for (uint32_t bits = Tail(p, static_cast<size_t>(end - p), text.size()).bits; bits != 0; bits &= bits - 1) {
    const char* hit = tail_start + __builtin_ctz(bits);
    copy_short(at, p, static_cast<size_t>(hit - p));
    at = put_escape(at + (hit - p), static_cast<unsigned char>(*hit));
    p = hit + 1;
  }
  copy_short(at, p, static_cast<size_t>(end - p));
  return at + (end - p);
}

// A map as a JSON object, its values written by `write_value`.
template <class Map, class WriteValue>
void write_object(const Map& map, std::string& out, WriteValue&& write_value) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(k, out);
    out.push_back(':');
    write_value(v, out);
  }
  out.push_back('}');
}

void write_string_map(const dictionary_engine::StringMap& map, std::string& out) {
  write_object(map, out, [](const std::string& v, std::string& o) { write_json_string(v, o); });
}

}  // namespace

void write_u64(uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

namespace {

// The bytes of `text` as they stand between the quotes of a JSON string, appended to `out` (a string,
// or a sink of the token writer below): counted, then placed into room of that size.
template <typename Out>
void write_escaped(std::string_view text, Out& out) {
  if constexpr (std::is_same_v<Out, std::string>) {
    const size_t base = out.size();
    out.resize(base + escaped_size(text));
    place_escaped(text, out.data() + base);
  } else {
    out.append_escaped(text);
  }
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  write_escaped(text, out);
  out.push_back('"');
}

void write_f32(float value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null"sv);
    return;
  }
  if (value == 0.0f) {
    out.append(std::signbit(value) ? "-0.0"sv : "0.0"sv);
    return;
  }
  // Written into a buffer and appended once: at most a sign, 9 digits, 12 zeros and ".0" (an integer
  // below 10^13), or "0." and 5 zeros before 9 digits, or a mantissa and "e-45".
  char buf[32];
  char* w = buf;
  const auto put = [&w](std::string_view s) {
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  if (std::signbit(value)) *w++ = '-';
  const ShortestDigits shortest = shortest_digits(std::fabs(value));
  const std::string_view digits = shortest.digits();
  const int length = static_cast<int>(digits.size());
  const int kk = shortest.exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;          // value = digits * 10^k
  if (0 <= k && kk <= 13) {
    put(digits);
    std::memset(w, '0', static_cast<size_t>(k));
    w += k;
    put(".0"sv);
  } else if (0 < kk && kk <= 13) {
    put(digits.substr(0, static_cast<size_t>(kk)));
    *w++ = '.';
    put(digits.substr(static_cast<size_t>(kk)));
  } else if (-6 < kk && kk <= 0) {
    put("0."sv);
    std::memset(w, '0', static_cast<size_t>(-kk));
    w += -kk;
    put(digits);
  } else {
    *w++ = digits[0];
    if (length > 1) {
      *w++ = '.';
      put(digits.substr(1));
    }
    *w++ = 'e';
    *w++ = kk - 1 < 0 ? '-' : '+';
    w = std::to_chars(w, buf + sizeof buf, std::abs(kk - 1)).ptr;
  }
  out.append(buf, static_cast<size_t>(w - buf));
}

void write_dictionary(const dictionary_engine::Dictionary& dict, std::string& out) {
  // A dictionary with no entry (most short documents' one) is written whole at once.
  if (dict.paths.empty() && dict.packages.empty() && dict.macros.empty() && dict.files.empty() &&
      dict.directories.empty() && dict.flags.empty() && dict.custom.empty() && dict.aliases.empty()) {
    out.append(R"({"paths":{},"packages":{},"macros":{},"files":{},"directories":{},"flags":{},"custom":{},"aliases":{}})"sv);
    return;
  }
  out.append("{\"paths\":"sv);
  write_string_map(dict.paths, out);
  out.append(",\"packages\":"sv);
  write_string_map(dict.packages, out);
  out.append(",\"macros\":"sv);
  write_string_map(dict.macros, out);
  out.append(",\"files\":"sv);
  write_string_map(dict.files, out);
  out.append(",\"directories\":"sv);
  write_string_map(dict.directories, out);
  out.append(",\"flags\":"sv);
  write_string_map(dict.flags, out);
  out.append(",\"custom\":"sv);
  write_object(dict.custom, out, write_string_map);
  out.append(",\"aliases\":"sv);
  write_string_map(dict.aliases, out);
  out.push_back('}');
}

void write_metadata(const CompressionMetadata& m, std::string& out) {
  out.append("{\"original_size\":"sv);
  write_u64(m.original_size, out);
  out.append(",\"compressed_size\":"sv);
  write_u64(m.compressed_size, out);
  out.append(",\"original_tokens\":"sv);
  write_u64(m.original_tokens, out);
  out.append(",\"compressed_tokens\":"sv);
  write_u64(m.compressed_tokens, out);
  out.append(",\"token_savings\":"sv);
  write_u64(m.token_savings, out);
  out.append(",\"compression_ratio\":"sv);
  write_f32(m.compression_ratio, out);
  out.append(",\"token_ratio\":"sv);
  write_f32(m.token_ratio, out);
  out.append(",\"slice_count\":"sv);
  write_u64(m.slice_count, out);
  out.append(",\"processing_time_ms\":"sv);
  out.append(m.processing_time_ms.to_string());
  out.append(",\"order_info\":"sv);
  if (m.order_info) {
    out.append("{\"context_groups\":"sv);
    write_u64(m.order_info->context_groups, out);
    out.push_back('}');
  } else {
    out.append("null"sv);
  }
  out.append(",\"base_timestamp\":"sv);
  if (m.base_timestamp)
    write_json_string(*m.base_timestamp, out);
  else
    out.append("null"sv);
  if (m.source_encoding) {
    out.append(",\"source_encoding\":"sv);
    write_json_string(*m.source_encoding, out);
  }
  out.push_back('}');
}

namespace {

template <typename Out>
void write_token_into(const Token& t, Out& out) {
  auto string = [&](std::string_view text) {
    out.push_back('"');
    write_escaped(text, out);
    out.push_back('"');
  };
  switch (t.kind()) {
    case Token::Kind::Text:
      out.append("{\"Text\":");
      string(t.value());
      out.push_back('}');
      break;
    case Token::Kind::DictRef:
      out.append("{\"DictRef\":");
      string(t.value());
      out.push_back('}');
      break;
    case Token::Kind::Marker:
      out.append("{\"Marker\":{\"kind\":\"");
      out.append(marker_kind_name(t.marker_kind()));
      out.append("\",\"value\":");
      string(t.value());
      out.append("}}");
      break;
  }
}

}  // namespace

void write_token(const Token& t, std::string& out) { write_token_into(t, out); }

namespace {

// What the token writer writes, counted and not kept.
// With kTracksWide, `wide` tells that a text held a byte of 0x80 or more (the rest the writer writes is ASCII).
template <bool kTracksWide>
struct CountingSink {
  size_t size = 0;
  bool wide = false;
  void push_back(char) { ++size; }
  void append(const char*, size_t n) { size += n; }
  void append(std::string_view text) { size += text.size(); }
  void append_escaped(std::string_view text) { size += escaped_size<kTracksWide>(text, &wide); }
};

// What the token writer writes, put down where `at` points, which moves on past it.
struct PlacingSink {
  char* at;
  void push_back(char c) { *at++ = c; }
  void append(const char* p, size_t n) {
    std::memcpy(at, p, n);
    at += n;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append_escaped(std::string_view text) { at = place_escaped(text, at); }
};

// Grows `out` to `size` bytes and has place(at, false, grown_to) write every byte past its old size, from
// `at` on; place calls grown_to(n) before it writes a byte below at + n (n only grows). Where the library
// allows it, the room is not zero-filled at all. Elsewhere it is zero-filled as it is grown, a stretch at
// a time, while the stretches grown before are written on the pool: a document of tens of MiB was zeroed
// whole on the calling thread, its pool waiting, before the pool wrote every one of those bytes. The
// room is reserved: growing it never moves it.
template <typename Place>
void grow_and_place(std::string& out, size_t size, Place&& place) {
  const size_t base = out.size();
#if defined(__cpp_lib_string_resize_and_overwrite)
  out.resize_and_overwrite(size, [&](char* data, size_t n) {
    place(data + base, false, [](size_t) {});
    return n;
  });
#else
  char* const at = out.data() + base;
  place(at, false, [&](size_t n) { out.resize(base + n); });
  out.resize(size);
#endif
}

// The tokens, comma-separated. A long list is written in parts on the pool, each part twice: once
// counted, to learn where it starts, then into its place, in room asked for once at the exact size of what
// it ends with; nothing is written anywhere else. A part is a run of tokens or a stretch of one long text
// (escaping reads a byte at a time, so a text escaped in stretches is the text escaped whole). A short list
// is counted and written on this thread, into room of the size counted.
//
// The room comes from `grow(size, wide, on_pool, place)`: `size` bytes of tokens, `wide` (looked for with
// kTracksWide only, false otherwise) when one of their texts holds a byte of 0x80 or more, `on_pool` when
// they are placed on the pool; it has place(at, map_in, grown_to) write the tokens from `at` on (calling
// grown_to(n) before it writes a byte below at + n, see grow_and_place), or does not call it
// when it has no room for them. With `map_in` (room on the pool that nothing has touched yet), each part's
// room is mapped in by the task that writes the part, just before it does: no pass of its own over the
// room, with the pool waiting at its end, goes before the writing.
//
// `beside()` is run once before the room is asked for: on the pool beside the cut and the count when the
// tokens are cut or written there (the rest of the document is written meanwhile rather than on this
// thread before it).
template <bool kTracksWide, typename Beside, typename Grow>
void write_tokens(const std::vector<Token>& tokens, Beside&& beside, Grow&& grow) {
  constexpr size_t kPartBytes = size_t{64} << 10;
  constexpr size_t kStretchBytes = 4 * kPartBytes;
  constexpr size_t kWrittenOnPool = size_t{1} << 20;
  struct Part {
    size_t begin, end;  // tokens [begin, end); a stretch: the token `begin`, bytes [from, to) of its text
    size_t from = 0, to = 0;
    bool stretch = false;
  };
  // Cuts tokens [begin, end) into `into`, its runs ending with it; returns the bytes of their texts.
  const auto cut = [&](size_t begin, size_t end, std::vector<Part>& into) {
    size_t bytes = 0, run = begin, run_bytes = 0;
    for (size_t i = begin; i < end; ++i) {
      const size_t size = tokens[i].value().size();
      bytes += size;
      if (tokens[i].is_text() && size > kStretchBytes) {
        if (run < i) into.push_back({run, i});
        for (size_t from = 0; from < size; from += kStretchBytes) {
          into.push_back({i, i + 1, from, std::min(size, from + kStretchBytes), true});
        }
        run = i + 1;
        run_bytes = 0;
        continue;
      }
      run_bytes += size + 16;
      if (run_bytes >= kPartBytes) {
        into.push_back({run, i + 1});
        run = i + 1;
        run_bytes = 0;
      }
    }
    if (run < end) into.push_back({run, end});
    return bytes;
  };
  // A long list is cut a block of tokens at a time on the pool (the parts only share out the work: the
  // bytes written are the same however they fall), where cutting a list of a hundred thousand tokens took
  // the calling thread most of a millisecond before any part was counted. Every block is cut whatever
  // becomes of the caller's other work, as every part is written below.
  constexpr size_t kCutBlockTokens = size_t{16} << 10;
  const size_t blocks = (tokens.size() + kCutBlockTokens - 1) / kCutBlockTokens;
  auto write_part = [&](const Part& part, auto& into) {
    if (!part.stretch) {
      for (size_t i = part.begin; i < part.end; ++i) {
        if (i != 0) into.push_back(',');
        write_token_into(tokens[i], into);
      }
      return;
    }
    const std::string_view text = tokens[part.begin].value();
    if (part.from == 0) {
      if (part.begin != 0) into.push_back(',');
      into.append("{\"Text\":\"");
    }
    write_escaped(text.substr(part.from, part.to - part.from), into);
    if (part.to == text.size()) into.append("\"}");
  };
  std::vector<Part> parts;
  size_t total = 0;
  // Where each part starts once summed (`at`, a part's size at its end before that) and which parts hold a
  // byte of 0x80 or more, for a list written on the pool.
  std::vector<size_t> at;
  std::vector<uint8_t> wide;
  const auto count_on_pool = [&] {
    at.assign(parts.size() + 1, 0);
    wide.assign(parts.size(), 0);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, parts.size(), 1), [&](const tbb::blocked_range<size_t>& span) {
      for (size_t p = span.begin(); p != span.end(); ++p) {
        CountingSink<kTracksWide> counted;
        write_part(parts[p], counted);
        at[p + 1] = counted.size;
        wide[p] = counted.wide ? 1 : 0;
      }
    });
  };
  // A list cut on the pool has `beside()` run there from the start, beside the cut and then the count
  // (when the list is written on the pool too), not once the cut is done: the rest of the document, a
  // dictionary of thousands of entries whose nodes the road left out of this thread's caches, takes up to
  // a millisecond, longer than the cut and the count together, and the room waits for it.
  bool beside_done = false;
  bool counted_on_pool = false;
  if (blocks < 2) {
    total = cut(0, tokens.size(), parts);
  } else {
    std::vector<std::vector<Part>> block_parts(blocks);
    std::vector<size_t> block_bytes(blocks, 0);
    tbb::task_group_context every_block(tbb::task_group_context::isolated);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_invoke(
          [&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& span) {
              for (size_t b = span.begin(); b != span.end(); ++b) {
                const size_t end = std::min(tokens.size(), (b + 1) * kCutBlockTokens);
                block_bytes[b] = cut(b * kCutBlockTokens, end, block_parts[b]);
              }
            });
            size_t count = 0;
            for (const auto& block : block_parts) count += block.size();
            parts.reserve(count);
            for (size_t b = 0; b < blocks; ++b) {
              parts.insert(parts.end(), block_parts[b].begin(), block_parts[b].end());
              total += block_bytes[b];
            }
            if (total >= kWrittenOnPool) {
              count_on_pool();
              counted_on_pool = true;
            }
          },
          [&] { beside(); }, every_block);
    });
    beside_done = true;
  }
  if (total < kWrittenOnPool) {
    // Counted first, then written into room of exactly that size: a text of many escapes (terminal
    // output) outgrew an estimate, and the string, grown by doubling, held its old room and its new one
    // together, then kept twice the document's size for as long as the document lived.
    if (!beside_done) beside();
    CountingSink<kTracksWide> counted;
    for (const Part& part : parts) write_part(part, counted);
    grow(counted.size, counted.wide, false, [&](char* into, bool, auto&& grown_to) {
      grown_to(counted.size);
      PlacingSink placed{into};
      for (const Part& part : parts) write_part(part, placed);
    });
    return;
  }
  // As in compress, the calling thread takes up only this document's parts while it waits. Every part is
  // counted and written whatever becomes of the caller's other work: the room holds what the allocator had
  // there until its part is written.
  tbb::task_group_context every_part(tbb::task_group_context::isolated);
  tbb::this_task_arena::isolate([&] {
    if (!counted_on_pool) tbb::parallel_invoke(count_on_pool, [&] { beside(); }, every_part);
    for (size_t p = 0; p < parts.size(); ++p) at[p + 1] += at[p];
    const bool any_wide = std::find(wide.begin(), wide.end(), 1) != wide.end();
    grow(at[parts.size()], any_wide, true, [&](char* into, bool map_in, auto&& grown_to) {
      // The parts are handed to the pool a run at a time, each run once the room is grown past it, and
      // placed while the room of the runs after it is grown.
      constexpr size_t kRuns = 16;
      const size_t per_run = (parts.size() + kRuns - 1) / kRuns;
      tbb::task_group placing(every_part);
      for (size_t first = 0; first < parts.size(); first += per_run) {
        const size_t last = std::min(parts.size(), first + per_run);
        grown_to(at[last]);
        placing.run([&, first, last] {
          tbb::parallel_for(
              tbb::blocked_range<size_t>(first, last, 1),
              [&](const tbb::blocked_range<size_t>& span) {
                for (size_t p = span.begin(); p != span.end(); ++p) {
                  if (map_in) utils::map_in_ahead(into + at[p], at[p + 1] - at[p]);
                  PlacingSink placed{into + at[p]};
                  write_part(parts[p], placed);
                }
              },
              every_part);
        });
      }
      placing.wait();
    });
  });
}

constexpr std::string_view kTokensOpen = "{\"tokens\":[";

// What follows the tokens: the dictionary and the metadata, written aside first so that the whole
// document's size is known before its room is allocated.
std::string document_tail(const CompressionOutput& doc) {
  // Room for a short text's tail (its dictionary's eight maps, few entries in them, and the metadata's
  // dozen fields), so that it is not grown over and over.
  constexpr size_t kShortTail = 512;
  std::string tail;
  tail.reserve(kShortTail);
  tail.append("],\"dictionary\":"sv);
  write_dictionary(doc.dictionary, tail);
  tail.append(",\"metadata\":"sv);
  write_metadata(doc.metadata, tail);
  tail.push_back('}');
  return tail;
}

// `size` bytes of tokens that `place` writes (see grow_and_place; their room is mapped in here, before the
// string is grown over it), appended to `out`, `tail` after them: `out`'s room is reserved once, at its
// exact final size.
template <typename Place>
void append_placed(std::string& out, size_t size, std::string_view tail, bool on_pool, Place&& place) {
  const size_t base = out.size();
  out.reserve(base + size + tail.size());
  // The room is mapped in on the pool before the parts are placed there, rather than each page taking
  // its fault on this thread while the pool waits.
  if (on_pool) utils::map_in_on_pool(out.data() + base, size);
  grow_and_place(out, base + size, place);
  out.append(tail);
}

}  // namespace

void write_output(const CompressionOutput& doc, std::string& out) {
  std::string tail;
  out.append(kTokensOpen);
  write_tokens<false>(doc.tokens, [&] { tail = document_tail(doc); }, [&](size_t size, bool, bool on_pool, auto&& place) {
    append_placed(out, size, tail, on_pool, place);
  });
}

bool write_output_into(const CompressionOutput& doc, const DocumentRoom& room, std::string& out) {
  std::string tail;
  bool tail_ascii = true;
  const auto write_tail = [&] {
    tail = document_tail(doc);
    tail_ascii = utils::is_ascii(tail);
  };
  bool placed = false;
  write_tokens<true>(doc.tokens, write_tail, [&](size_t size, bool wide, bool on_pool, auto&& place) {
    const size_t whole = kTokensOpen.size() + size + tail.size();
    char* at = room(whole, !wide && tail_ascii);
    if (at == nullptr) {
      // Declined: the document goes to `out` as write_output writes it, from the same counts.
      out.append(kTokensOpen);
      append_placed(out, size, tail, on_pool, place);
      return;
    }
    std::memcpy(at, kTokensOpen.data(), kTokensOpen.size());
    place(at + kTokensOpen.size(), on_pool, [](size_t) {});
    std::memcpy(at + kTokensOpen.size() + size, tail.data(), tail.size());
    placed = true;
  });
  return placed;
}

std::string write_output(const CompressionOutput& doc) {
  std::string out;
  write_output(doc, out);
  return out;
}

}  // namespace ql::core::output
