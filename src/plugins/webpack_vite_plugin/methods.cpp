/*
 * Rewrites webpack and Vite console output into a shorter text, and recognises such output
 * beforehand. The core is one forward walk over the lines: noise is dropped, errors and warnings
 * are tallied, then a series of fold tests each tries to swallow a run starting at the current
 * line. A run that is too short falls through to the next test, and a line no test takes is copied
 * with its hashes turned into dictionary keys. The plugin methods wrap that walk with a minimum
 * size and a length guard. The dictionary is the only state that outlives a call.
 */
#include <charconv>
#include <cstdio>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/webpack_vite_plugin/types.hpp"

namespace ql::plugins::webpack_vite_plugin {

namespace utils = core::utils;
using core::dictionary_engine::DictionaryEngine;

namespace {

// The sign is followed by its variation selector, so a bare warning sign without the selector does
// not match.
constexpr std::string_view kWarningSign = "\xE2\x9A\xA0\xEF\xB8\x8F";  // "⚠️"

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

// Setting bit 0x20 folds upper case onto lower case, so one range test covers both. Bytes from
// 0x80 up land above 'z' and yield false.
bool is_ascii_word(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether a "$M<n>" key written right before `text[at]` would read on into it: the dictionary pass takes
// every letter, number and "_" after the "$".
bool continues_key(std::string_view text, size_t at) {
  if (at >= text.size()) return false;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return is_ascii_word(c);
  size_t pos = at;
  return utils::is_alphanumeric(utils::decode_utf8(text, pos));
}

// `line` with every hash (HASH_RE) written as its macro key, appended to `out`. A maximal run of 20 or
// more lower-case hex digits between word boundaries is exactly what HASH_RE matches; the scan by hand
// spares the pattern on the many lines that hold no such run.
void append_with_hash_keys(std::string& out, std::string_view line, const DictionaryEngine& dict) {
  // Everything before `copied` has been written to `out`; text that needs no change is appended in
  // one piece at the next hash or at the end.
  size_t copied = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (!is_lower_hex(line[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < line.size() && is_lower_hex(line[end])) ++end;
    // Upper-case hex digits, other letters and "_" next to the run break the boundary. In
    // "main.0123456789abcdef0123.js" both neighbours are dots, so the 20 digits qualify.
    const bool bounded = (i == 0 || !is_ascii_word(static_cast<unsigned char>(line[i - 1]))) &&
                         (end == line.size() || !is_ascii_word(static_cast<unsigned char>(line[end])));
    // The boundary test sees ASCII only. A hash followed by "é" passes it but is stopped by
    // continues_key, since the letter would be read as part of the key. Without a manager, or
    // right after a "$", the hash stays as written.
    if (end - i >= 20 && bounded && dict.has_manager() && (i == 0 || line[i - 1] != '$') &&
        !continues_key(line, end)) {
      out.append(line.substr(copied, i - copied));
      out += dict.add_macro(line.substr(i, end - i));
      copied = end;
    }
    // The whole run is skipped whether or not it was replaced, so no part of a rejected run is
    // tried again.
    i = end;
  }
  out.append(line.substr(copied));
}

size_t indentation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

bool is_update_line(std::string_view line) {
  return contains(line, "[vite] hmr update") || (contains(line, "hmr update") && contains(line, "/"));
}
bool is_transform_line(std::string_view line) { return contains(line, "module") && contains(line, "transformed"); }
bool is_warning_run_line(std::string_view line) { return contains(line, kWarningSign) && contains(line, "warning:"); }
bool is_asset_header(std::string_view line) {
  return contains_any(line, {"dist/", "assets/", "Asset"}) && contains_any(line, {"kB", "MB", "Size"});
}
bool is_asset_row(std::string_view line) {
  return contains_any(line, {"dist/", "assets/", ".js", ".css"}) && contains_any(line, {"kB", "MB", "emitted"});
}
bool is_built_module_line(std::string_view line) {
  const std::string_view t = utils::trim(line);
  return t.starts_with("[") && contains(t, "./");
}

// The end of the run of lines from `i` on that satisfy `pred`.
template <class Pred>
size_t run_end(const std::vector<utils::LineView>& lines, size_t i, Pred pred) {
  size_t j = i;
  while (j < lines.size() && pred(lines[j].body)) ++j;
  return j;
}

}  // namespace

// The pattern is compiled at the first call and shared afterwards. append_with_hash_keys
// implements the same rule by hand, so a change to the length or the digit set has to be made in
// both places.
const utils::Regex& HASH_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(R"(\b[0-9a-f]{20,}\b)");
  return re;
}

// Plain seconds need a decimal part: "340ms" and "1.24s" match, "3s" does not.
const utils::Regex& TIME_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(R"(\d+ms|\d+\.\d+s)");
  return re;
}

const utils::Regex& SIZE_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(R"((\d+\.?\d*)\s*(KiB|MiB|kB|MB))");
  return re;
}

// Stores a view, not a copy, so the text must outlive the classifier. Error and warning tests are
// independent: one line can count in both lists.
void ErrorClassifier::classify_error(std::string_view line) {
  if (contains(line, "ERROR in") || contains(line, "Module parse failed")) errors_.push_back(line);
}

void ErrorClassifier::classify_warning(std::string_view line) {
  if (contains(line, "warning:") || contains(line, kWarningSign)) warnings_.push_back(line);
}

std::optional<std::string> ErrorClassifier::generate_summary() const {
  if (errors_.empty() && warnings_.empty()) return std::nullopt;
  std::string out = "[BUILD_SUMMARY] ";
  if (!errors_.empty()) out += std::to_string(errors_.size()) + " errors";
  if (!warnings_.empty()) {
    if (!errors_.empty()) out += ", ";
    out += std::to_string(warnings_.size()) + " warnings";
  }
  return out;
}

bool is_noise_line(std::string_view line) {
  const std::string_view t = utils::trim(line);
  return (t.size() >= 16 && t.starts_with("Version: webpack")) || (t.starts_with("Time:") && !contains(t, "compiled")) ||
         t.starts_with("Built at:") || (t.starts_with("Hash:") && t.size() <= 49);
}

// Only the first size counts: "143.20 kB, gzip: 46.10 kB" gives 143.2, and "2 MB" gives 2048. A
// number that from_chars cannot read to its end gives no size.
std::optional<double> extract_size_kb(std::string_view line) {
  // Only a line with a digit and a unit letter can hold a size: most lines never reach the pattern.
  if (!contains_any(line, {"kB", "KiB", "MB", "MiB"})) return std::nullopt;
  const auto caps = SIZE_RE().captures(line);
  if (!caps) return std::nullopt;
  const std::string_view number = (*caps)[1];
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  const std::string_view unit = (*caps)[2];
  return unit == "MB" || unit == "MiB" ? value * 1024 : value;
}

// The order of the tests matters because one line can satisfy several of them. Noise goes first
// and is therefore never tallied; the tally comes before the folds so that a folded first line
// still counts.
std::string rewrite_bundler_log(std::string_view text, DictionaryEngine& dict) {
  const std::vector<utils::LineView> lines = utils::cut_lines(text);
  const size_t n = lines.size();
  ErrorClassifier classifier;
  std::string out;
  out.reserve(text.size());
  // A summary after a copied last line (which has no line end of its own) starts a line of its own.
  auto emit = [&](const std::string& summary) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out.append(summary).append("\n");
  };
  size_t i = 0;
  while (i < n) {
    const std::string_view line = lines[i].body;
    if (is_noise_line(line)) {
      ++i;
      continue;
    }
    classifier.classify_error(line);
    classifier.classify_warning(line);

    // Hot-module updates, each with the "transformed" line that may follow it.
    if (is_update_line(line)) {
      // `j` runs ahead while `i` stays put, so a lone update leaves the walk unchanged. Update,
      // transformed, update, transformed gives updates = 2 and moves `i` by 4.
      size_t j = i + 1;
      if (j < n && is_transform_line(lines[j].body)) ++j;
      size_t updates = 1;
      while (j < n && is_update_line(lines[j].body)) {
        ++updates;
        ++j;
        if (j < n && is_transform_line(lines[j].body)) ++j;
      }
      if (updates >= 2) {
        emit("[HMR] " + std::to_string(updates) + " modules updated");
        i = j;
        continue;
      }
    }
    if (is_warning_run_line(line)) {
      // Runs of three or more warnings are kept in full, not folded: they skip the hash keys and
      // each line ends with a plain line feed. Shorter runs take the normal copy path.
      const size_t j = run_end(lines, i, is_warning_run_line);
      if (j - i >= 3) {
        for (size_t k = i; k < j; ++k) {
          // The first line of the run was already tallied at the top of the loop; counting it
          // again would inflate the summary.
          if (k > i) classifier.classify_warning(lines[k].body);
          out.append(lines[k].body).append("\n");
        }
        i = j;
        continue;
      }
    }
    if (const std::string_view t = utils::trim(line); t.size() >= 15 && t.starts_with("modules by path")) {
      const size_t base = indentation(line);
      // Children are the lines indented deeper than the heading, with a tab counting as one. A
      // blank line or a return to the heading's depth ends the group.
      const size_t j = run_end(lines, i + 1, [&](std::string_view l) {
        return !utils::trim(l).empty() && indentation(l) > base;
      });
      // The count includes the heading: a heading with two children gives 3.
      if (j - i >= 3) {
        emit("[MODULES] " + std::to_string(j - i) + " module groups");
        i = j;
        continue;
      }
    }
    if (is_asset_header(line)) {
      const size_t j = run_end(lines, i + 1, is_asset_row);
      if (j - i >= 3) {
        // The first row counts too: in Vite output it is an asset (a webpack title row has no size).
        double total = 0;
        // A row without a readable size adds 0 but still counts as an item. Rows of 0.46 kB, 143.2
        // kB and 2 MB sum to 2191.66, printed as 2191.7.
        for (size_t k = i; k < j; ++k) total += extract_size_kb(lines[k].body).value_or(0.0);
        char buf[96];
        std::snprintf(buf, sizeof buf, "[FRONTEND_ASSETS: %zu items, %.1f KiB total]", j - i, total);
        emit(buf);
        i = j;
        continue;
      }
    }
    if (is_transform_line(line)) {
      const size_t j = run_end(lines, i, is_transform_line);
      if (j - i >= 3) {
        emit("[MODULES] " + std::to_string(j - i) + " modules transformed");
        i = j;
        continue;
      }
    }
    if (is_built_module_line(line)) {
      const size_t j = run_end(lines, i, is_built_module_line);
      // Needs five lines, where the other counted runs need two or three. Four built-module lines
      // are copied one by one.
      if (j - i >= 5) {
        emit("[MODULES] " + std::to_string(j - i) + " modules built");
        i = j;
        continue;
      }
    }
    append_with_hash_keys(out, line, dict);
    out.append(lines[i].end);
    ++i;
  }
  // Runs after the walk, when the tally is complete, and before the ending is trimmed, because it
  // adds a line feed too.
  if (auto summary = classifier.generate_summary()) emit(*summary);
  // Folded lines end with a line feed; the text keeps its own final-line-feed state.
  if (utils::text_ending(lines).empty() && !out.empty() && out.back() == '\n') {
    // Also covers a dropped last line: "a\r\nTime: 5ms" leaves "a\r\n" in `out`, and both end
    // bytes must go because the input had no final line end.
    out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
  }
  return out;
}

pd::Detection WebpackVitePlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.view();
  // The signs and "dist/" in any ASCII case first: one pass over the text, which each exact search needs.
  static const infra_tools_common::AsciiWords any_case = {"VITE v", "ready in", "computing gzip size", "Hash: ",
                                                          "Version: webpack", "Child mini-css-extract-plugin", "dist/"};
  // This is only a filter. "HASH: " passes it but fails the exact searches below, so the result is
  // still negative.
  if (!any_case.found_in(text)) return {false, 0.0f};
  if (contains_any(text, {"VITE v", "ready in", "computing gzip size", "Hash: ", "Version: webpack",
                          "Child mini-css-extract-plugin"})) {
    return {true, 0.9f};
  }
  // The extension may stand anywhere in the text, not only in the "dist/" path, hence the lower
  // confidence.
  if (contains(text, "dist/") && contains_any(text, {".js", ".css", ".map"})) return {true, 0.7f};
  return {false, 0.0f};
}

// Each positive answer of detect requires one of these seven strings, so a new sign there needs an
// entry here as well.
std::vector<pd::DetectLiteral> WebpackVitePlugin::detect_literals() const {
  return {{"VITE v", false}, {"ready in", false}, {"computing gzip size", false}, {"Hash: ", false},
          {"Version: webpack", false}, {"Child mini-css-extract-plugin", false}, {"dist/", false}};
}

pd::CompressOutcome WebpackVitePlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                                core::dedup_engine::DedupEngine&, utils::Arena&) const {
  const std::string_view text = slice.view();
  // A short text skips the walk entirely and so adds no keys. For longer ones the walk fills
  // `dict` before the guard compares the two texts.
  std::string result =
      text.size() < kMinCompressBytes ? std::string(text) : utils::roi::prefer_non_expanding(text, rewrite_bundler_log(text, dict));
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(std::move(result)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string WebpackVitePlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

std::string WebpackVitePlugin::normalize(std::string_view text) const {
  return TIME_RE().replace_all(HASH_RE().replace_all(text, "[HASH]"), "[TIME]");
}

}  // namespace ql::plugins::webpack_vite_plugin
