#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>
#include <vector>

#include "core/utils/digest.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/noise_filter_plugin/types.hpp"

namespace ql::plugins::noise_filter_plugin {

namespace utils = core::utils;
using core::dictionary_engine::DictionaryEngine;

namespace {

bool is_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// A carriage return that is neither part of a "\r\n" nor the text's last byte: a redraw inside a line.
bool has_inner_carriage_return(std::string_view text) {
  for (size_t pos = text.find('\r'); pos != std::string_view::npos; pos = text.find('\r', pos + 1)) {
    if (pos + 1 < text.size() && text[pos + 1] != '\n') return true;
  }
  return false;
}

// The text's first '%' directly after an ASCII digit; later ones are not looked at.
bool first_percent_follows_digit(std::string_view text) {
  const size_t pos = text.find('%');
  return pos != std::string_view::npos && pos > 0 && text[pos - 1] >= '0' && text[pos - 1] <= '9';
}

pd::Detection noise_share(std::string_view text) {
  // Lines as cut_lines cuts them; a CR kept at a line's end cannot change which keyword it starts with.
  size_t lines = 0;
  size_t noisy = 0;
  utils::for_each_line(text, [&](const utils::TextLine& l) {
    ++lines;
    noisy += is_noise_line(l.content) ? 1 : 0;
    return true;
  });
  if (noisy == 0) return {};
  const float share = static_cast<float>(noisy) / static_cast<float>(lines);
  return {true, share > 0.4f ? share : 0.4f};
}

bool is_hex_byte(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

#if defined(__SSE2__)
// Bytes of `v` in [lo, hi] (as unsigned bytes), as 0xFF.
__m128i in_range(__m128i v, char lo, char hi) {
  const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo))), shifted);
}

// Bit i set when byte i of the 64 at `p` is a hexadecimal digit.
uint64_t hex_mask64(const char* p) {
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i hex = _mm_or_si128(in_range(v, '0', '9'), in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'f'));
    mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hex))) << (16 * k);
  }
  return mask;
}
#endif

// Whether the text holds 32 hexadecimal digits in a row, which every match of hex_re needs.
bool has_hex_run(std::string_view text) {
  size_t run = 0;  // hexadecimal digits right before `i`
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= text.size(); i += 64) {
    const uint64_t m = hex_mask64(text.data() + i);
    if (run + static_cast<size_t>(std::countr_one(m)) >= 32) return true;
    uint64_t r = m;  // bit i set where a run of 2, 4, ..., 32 digits starts
    r &= r >> 1;
    r &= r >> 2;
    r &= r >> 4;
    r &= r >> 8;
    r &= r >> 16;
    if (r != 0) return true;
    run = static_cast<size_t>(std::countl_one(m));  // not all 64: those would have answered above
  }
#endif
  for (; i < text.size(); ++i) {
    run = is_hex_byte(text[i]) ? run + 1 : 0;
    if (run == 32) return true;
  }
  return false;
}

}  // namespace

const utils::Regex& hex_re() {
  static const utils::Regex re(R"(\b[0-9a-fA-F]{32,}\b)");
  return re;
}

bool is_noise_line(std::string_view line) {
  for (const std::string_view keyword : kNoiseKeywords) {
    if (line.starts_with(keyword)) return true;
  }
  return false;
}

bool is_binary(std::string_view bytes) {
  if (!bytes.empty() && std::memchr(bytes.data(), '\0', bytes.size()) != nullptr) return true;
  size_t controls = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: those below 0x20, less tab, line feed and carriage return.
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const __m128i low = in_range(v, 0, 0x1F);
    const __m128i kept = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    controls += static_cast<size_t>(std::popcount(static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(kept, low)))));
  }
#endif
  for (; i < bytes.size(); ++i) controls += is_control(static_cast<unsigned char>(bytes[i])) ? 1 : 0;
  return controls * 100 > bytes.size() * kBinaryControlPercent;
}

std::string binary_summary(std::string_view bytes) {
  std::string out = "[BINARY_DATA: Size=";
  out += std::to_string(bytes.size());
  out += "B, MD5=";
  out += utils::md5_hex(bytes).substr(0, 8);
  out += ']';
  return out;
}

std::string replace_hex_runs(const DictionaryEngine& dict, std::string_view line) {
  const std::vector<utils::Match> matches = hex_re().find_all(line);
  if (matches.empty()) return std::string(line);
  std::string out;
  out.reserve(line.size());
  size_t last = 0;
  for (const utils::Match& m : matches) {
    out.append(line.substr(last, m.start - last));
    if (m.text.size() <= kMaxKeyedHex) {
      out += dict.add_path_layered(m.text);
    } else {
      out += "[HEX_DUMP: ";
      out += std::to_string(m.text.size());
      out += " chars]";
    }
    last = m.end;
  }
  out.append(line.substr(last));
  return out;
}

std::string filter_noise(const NoiseFilterOptions& o, const DictionaryEngine& dict, std::string_view text) {
  if (is_binary(text)) return binary_summary(text);

  const std::vector<utils::LineView> lines = utils::cut_lines(text);
  std::vector<utils::LineText> out;
  out.reserve(lines.size());
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view body = lines[i].body;
    if (o.collapse_carriage_returns) {
      const size_t cr = body.rfind('\r');
      if (cr != std::string_view::npos) {
        body = utils::trim(body.substr(cr + 1));  // what the terminal shows last
        if (body.empty()) {
          ++i;
          continue;
        }
      }
    }
    std::string line = o.replace_hex_runs ? replace_hex_runs(dict, body) : std::string(body);

    if (o.suppress_similar_lines && is_noise_line(line)) {
      // The run is counted on the lines as they stand in the input.
      size_t run = 1;
      while (i + run < lines.size() && is_noise_line(lines[i + run].body)) ++run;
      if (run > kMaxNoiseRun) {
        line += " (and ";
        line += std::to_string(run - 1);
        line += " similar lines suppressed)";
        out.push_back({std::move(line), lines[i + run - 1].end});
        i += run;
        continue;
      }
    }
    out.push_back({std::move(line), lines[i].end});
    ++i;
  }
  return utils::join_lines(std::move(out), utils::text_ending(lines));
}

pd::Detection NoiseFilterPlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.view();
  if (is_binary(text.substr(0, kDetectWindow))) return {true, 1.0f};
  if (has_inner_carriage_return(text)) return {true, 0.7f};
  if (first_percent_follows_digit(text)) return {true, 0.5f};
  if (const pd::Detection noisy = noise_share(text); noisy.claims) return noisy;
  if (has_hex_run(text) && hex_re().is_match(text)) return {true, 0.6f};
  return {};
}

pd::CompressOutcome NoiseFilterPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                                core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(filter_noise(options_, dict, slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string NoiseFilterPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

std::string NoiseFilterPlugin::normalize(std::string_view text) const {
  static const utils::Regex percent(R"(\[\s*\d+%\s*\])");
  return percent.replace_all(text, "[...%]");
}

}  // namespace ql::plugins::noise_filter_plugin
