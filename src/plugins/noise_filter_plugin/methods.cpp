#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <utility>
#include <vector>

#include "core/utils/digest.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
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
  // Most texts hold no noise line: their line starts are found block by block and only the first bytes
  // read, with no line cut out, before any line is counted. A keyword holds no line end, so that a line
  // opens with one exactly where the text does from the line's start.
  static const utils::ByteSet openers = [] {  // the keywords' first bytes
    std::string bytes;
    for (std::string_view keyword : kNoiseKeywords) bytes += keyword.front();
    return utils::ByteSet(bytes);
  }();
  const size_t first_noisy = utils::first_line_start_where(text, 0, text.size(), [&](size_t start) {
    return openers.has(text[start]) && is_noise_line(text.substr(start));
  });
  if (first_noisy == std::string_view::npos) return {};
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
  size_t controls = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: those below 0x20, less tab, line feed and carriage return, and the NUL bytes,
  // any one of which makes the text binary, in the same pass. A text of sixteen bytes or more reads its
  // last ones as the sixteen that end it, the bytes already read left out of the count.
  const auto controls_in = [&](size_t at, uint32_t fresh) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + at));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // below 0x20
    if (_mm_movemask_epi8(low) == 0) return false;  // most blocks: no byte below 0x20 at all
    if ((static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) & fresh) != 0) return true;
    const __m128i kept = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    // Most blocks hold none: the bit count (a library call where the processor's own is not assumed)
    // runs on the others.
    const auto found = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(kept, low))) & fresh;
    if (found != 0) controls += static_cast<size_t>(std::popcount(found));
    return false;
  };
  for (; i + 16 <= bytes.size(); i += 16) {
    if (controls_in(i, 0xFFFFu)) return true;
  }
  if (i < bytes.size() && bytes.size() >= 16) {
    if (controls_in(bytes.size() - 16, 0xFFFFu & ~((1u << (16 - (bytes.size() - i))) - 1))) return true;
    i = bytes.size();
  }
#endif
  for (size_t k = i; k < bytes.size(); ++k) {
    if (bytes[k] == '\0') return true;
  }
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

  // A hex run the pattern takes holds 32 digits in a row: a text (or a line) without such a run is kept
  // as read, its lines borrowed from the text rather than copied.
  const bool hex_runs = o.replace_hex_runs && infra_tools_common::has_hex_digit_run(text, kMinHexRun, /*upper_too=*/true);
  const std::vector<utils::LineView> lines = utils::cut_lines(text);
  std::vector<utils::LineText> out;
  out.reserve(lines.size());
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view body = lines[i].body;
    // Whether the line holds a carriage return is the block search's to tell; the byte-wise search back
    // to the last one runs on the lines that hold one.
    if (o.collapse_carriage_returns && body.find('\r') != std::string_view::npos) {
      body = utils::trim(body.substr(body.rfind('\r') + 1));  // what the terminal shows last
      if (body.empty()) {
        ++i;
        continue;
      }
    }
    utils::LineText line = hex_runs && infra_tools_common::has_hex_digit_run(body, kMinHexRun, /*upper_too=*/true)
                               ? utils::LineText(replace_hex_runs(dict, body), lines[i].end)
                               : utils::LineText::borrowed(body, lines[i].end);

    if (o.suppress_similar_lines && is_noise_line(line.text())) {
      // The run is counted on the lines as they stand in the input.
      size_t run = 1;
      while (i + run < lines.size() && is_noise_line(lines[i + run].body)) ++run;
      if (run > kMaxNoiseRun) {
        std::string folded = std::move(line).take();
        folded += " (and ";
        folded += std::to_string(run - 1);
        folded += " similar lines suppressed)";
        out.emplace_back(std::move(folded), lines[i + run - 1].end);
        i += run;
        continue;
      }
    }
    out.push_back(std::move(line));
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
  // A hex dump is noise; a shorter hex run (a request id, a task id, a digest) is part of the line it
  // stands in and left to the plugin made for that line. A run longer than kMaxKeyedHex holds 64 digits
  // in a row: a text without them is not searched.
  static_assert(kMaxKeyedHex >= 64);
  if (infra_tools_common::has_hex_digit_run(text, 64, /*upper_too=*/true)) {
    for (const utils::Match& m : hex_re().find_all(text)) {
      if (m.end - m.start > kMaxKeyedHex) return {true, 0.6f};
    }
  }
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
